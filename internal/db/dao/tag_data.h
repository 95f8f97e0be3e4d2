#pragma once
// The tag values a user gave when creating a system, stored per system in `tag_data` and shown
// with the system.

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/db/database.h"
#include "internal/db/sql.h"
#include "v2/system_service.pb.h"

namespace corvik::dao {

struct TagDataDO {
  std::string Id;
  std::string TagId;
  std::string SystemId;
  std::string Label;
  std::optional<std::string> Value;
  db::Timestamp Created{};
  db::Timestamp Updated{};

  static const db::RowMapper<TagDataDO>& mapper();
};

using TagValueProto = ::ai::brisel::corvik::v2::TagValue;
using TagDataProto = ::ai::brisel::corvik::v2::TagData;

class TagDataDao {
 public:
  explicit TagDataDao(db::Database& db) : db_(db) {}

  // One insert per value, in order, inside the caller's transaction; stops at the first failure
  // and leaves commit or rollback to the caller.
  Status CreateAllInTransaction(db::Tx& tx, const std::string& systemId,
                                const std::vector<TagDataProto>& tags) const;
  // The system's values with their definitions' labels, in no particular order; a definition
  // marked deleted still lends its label.
  Result<std::vector<TagDataDO>> FindAllForSystemId(const std::string& systemId) const;
  Result<std::vector<TagDataDO>> FindAllForSystemId(db::Tx& tx, const std::string& systemId) const;
  // The values of every system that `systemsQuery` (a statement giving system ids, with `args`)
  // yields, in one statement, grouped by system id; in `tx`, so that it sees the list's snapshot.
  Result<std::unordered_map<std::string, std::vector<TagDataDO>>> FindAllForSystemsOf(
      db::Tx& tx, const std::string& systemsQuery, const db::Args& args) const;
  // The same statement, each value handed to `each` as it arrives.
  Status EachForSystemsOf(db::Tx& tx, const std::string& systemsQuery, const db::Args& args,
                          const std::function<Status(TagDataDO&)>& each) const;

  static TagValueProto OneToValueProto(const TagDataDO& tag);
  static std::vector<TagValueProto> ListToValueProto(const std::vector<TagDataDO>& tags);

 private:
  db::Database& db_;
};

}  // namespace corvik::dao
