#pragma once
// Tag definitions: the named fields users fill in when they create a system. Deleting marks a
// definition deleted; rows are never removed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/dao/zero_if_null.h"
#include "internal/db/database.h"
#include "internal/db/sql.h"
#include "v2/tag_service.pb.h"
#include "v_internal/system_service.pb.h"
#include "v_internal/tags_service.pb.h"

namespace corvik::dao {

inline constexpr int32_t TagStatusOk = 100;
inline constexpr int32_t TagStatusDeleted = -100;

struct TagDO {
  std::string Id;
  ZeroIfNull<std::string> Label;
  ZeroIfNull<std::string> InputType;
  std::optional<std::string> DefaultValue;
  bool Required = false;
  int32_t Status = 0;
  db::Timestamp Created{};
  db::Timestamp Updated{};

  static const db::RowMapper<TagDO>& mapper();
};

using TagProto = ::api::brisel::corvik::internal::Tag;
using TagProtoV2 = ::ai::brisel::corvik::v2::Tag;
using TagFormInputProto = ::api::brisel::corvik::internal::TagFormInput;
using CreateTagRequest = ::api::brisel::corvik::internal::CreateTagRequest;
using UpdateTagRequest = ::api::brisel::corvik::internal::UpdateTagRequest;

class TagDao {
 public:
  explicit TagDao(db::Database& db) : db_(db) {}

  Result<std::string> Create(const CreateTagRequest& request) const;
  // Deleted tags too; a missing row is the no-rows failure.
  Result<TagDO> Get(const std::string& id) const;
  // Ordered by label.
  Result<std::vector<TagDO>> ListAll(bool includeDeleted) const;
  Result<std::vector<TagDO>> ListAllRequired() const;
  // Input type, default value and required flag; label and status are kept.
  Status Update(const UpdateTagRequest& request) const;
  Status DeleteById(const std::string& id) const;

  static TagProto OneToProto(const TagDO& t);
  static TagProtoV2 OneToProtoV2(const TagDO& t);
  static std::vector<TagProtoV2> ListToProtoV2(const std::vector<TagDO>& tags);
  static TagFormInputProto OneToInputProto(const TagDO& t);
  static std::vector<TagFormInputProto> ListToInputProto(const std::vector<TagDO>& tags);

 private:
  db::Database& db_;
};

}  // namespace corvik::dao
