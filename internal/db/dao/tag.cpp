/*
 * Maps rows of the `tags` table to `TagDO` and back out to three API message types, and runs that
 * table's statements through the shared `db_` handle. Create, Update and DeleteById each run as
 * their own transaction, while the reads run directly on the handle. Deleting never removes a row:
 * it sets the status to `TagStatusDeleted`, and the list queries filter on that status. The
 * converters are static and need no database, so callers can read rows with one method and shape
 * them with another.
 */
#include "internal/db/dao/tag.h"

#include "internal/db/dao/unix_time.h"

namespace corvik::dao {

namespace {
// Works for any message type with these setters, so the internal and v2 tag messages share one
// body.
template <typename Proto>
Proto tagProto(const TagDO& t) {
  Proto p;
  p.set_id(t.Id);
  p.set_label(t.Label.value);
  p.set_input_type(t.InputType.value);
  // A NULL default value is sent as the empty string, so the message cannot tell NULL apart from
  // "".
  p.set_default_value(t.DefaultValue.value_or(""));
  p.set_required(t.Required);
  p.set_status(t.Status);
  // Times are rounded down to whole Unix seconds, so 12.9 s after the epoch is sent as 12.
  p.set_created(unixSeconds(t.Created));
  p.set_updated(unixSeconds(t.Updated));
  return p;
}
}  // namespace

// Built once on the first call and then reused; the strings are the column names that `SELECT *`
// returns, each bound to the member it fills.
const db::RowMapper<TagDO>& TagDO::mapper() {
  static const auto m = db::RowMapper<TagDO>()
                            .field("id", &TagDO::Id)
                            .field("label", &TagDO::Label)
                            .field("input_type", &TagDO::InputType)
                            .field("default_value", &TagDO::DefaultValue)
                            .field("required", &TagDO::Required)
                            .field("status", &TagDO::Status)
                            .field("created_at", &TagDO::Created)
                            .field("updated_at", &TagDO::Updated);
  return m;
}

// Status and the created and updated times are not in the insert, so they come from the table's
// own column defaults; `RETURNING id` fills `ids` with the new row's id.
Result<std::string> TagDao::Create(const CreateTagRequest& request) const {
  std::vector<std::string> ids;
  Status st = db::insertWithTransaction(
      db_, ids,
      "INSERT INTO tags(label, input_type, default_value, required) VALUES($1, $2, $3, $4) "
      "RETURNING id;",
      {request.label(), request.input_type(), request.default_value(), request.required()});
  if (!st.ok()) return st.error();
  // A statement that succeeds but returns no row is still a failure, so callers never receive an
  // empty id.
  if (ids.empty()) return fail("insert did not return 1 row as expected");
  return ids.front();
}

Result<TagDO> TagDao::Get(const std::string& id) const {
  TagDO t;
  Status st = db::get(db_, t, "SELECT * FROM tags WHERE id = $1 LIMIT 1;", {id});
  if (!st.ok()) return st.error();
  return t;
}

Result<std::vector<TagDO>> TagDao::ListAll(bool includeDeleted) const {
  std::vector<TagDO> out;
  // Without deleted rows the filter is `status != deleted`, so every other status passes,
  // including `TagStatusOk` and the member default 0.
  Status st = includeDeleted
                  ? db::select(db_, out, "SELECT * FROM tags ORDER BY label;", {})
                  : db::select(db_, out, "SELECT * FROM tags WHERE status != $1 ORDER BY label;",
                               {TagStatusDeleted});
  if (!st.ok()) return st.error();
  return out;
}

Result<std::vector<TagDO>> TagDao::ListAllRequired() const {
  std::vector<TagDO> out;
  // Marked-deleted definitions are left out even when they are flagged required.
  Status st = db::select(
      db_, out, "SELECT * FROM tags WHERE status != $1 AND required = TRUE ORDER BY label;",
      {TagStatusDeleted});
  if (!st.ok()) return st.error();
  return out;
}

Status TagDao::Update(const UpdateTagRequest& request) const {
  return db::execWithTransaction(
      db_,
      "UPDATE tags SET input_type = $1, default_value = $2, required = $3, "
      "updated_at = now_utc() WHERE id = $4",
      {request.input_type(), request.default_value(), request.required(), request.id()});
}

Status TagDao::DeleteById(const std::string& id) const {
  // Soft delete: the row stays and still answers `Get`, and `ListAll(true)` still returns it.
  return db::execWithTransaction(
      db_, "UPDATE tags SET status = $1, updated_at = now_utc() WHERE id = $2",
      {TagStatusDeleted, id});
}

TagProto TagDao::OneToProto(const TagDO& t) {
  return tagProto<TagProto>(t);
}
TagProtoV2 TagDao::OneToProtoV2(const TagDO& t) {
  return tagProto<TagProtoV2>(t);
}

std::vector<TagProtoV2> TagDao::ListToProtoV2(const std::vector<TagDO>& tags) {
  std::vector<TagProtoV2> out;
  for (const auto& t : tags) out.push_back(OneToProtoV2(t));
  return out;
}

// Carries only what a form needs to render the field, leaving out status and times; a NULL default
// again becomes "".
TagFormInputProto TagDao::OneToInputProto(const TagDO& t) {
  TagFormInputProto p;
  p.set_id(t.Id);
  p.set_label(t.Label.value);
  p.set_input_type(t.InputType.value);
  p.set_default_value(t.DefaultValue.value_or(""));
  p.set_required(t.Required);
  return p;
}

std::vector<TagFormInputProto> TagDao::ListToInputProto(const std::vector<TagDO>& tags) {
  std::vector<TagFormInputProto> out;
  for (const auto& t : tags) out.push_back(OneToInputProto(t));
  return out;
}

}  // namespace corvik::dao
