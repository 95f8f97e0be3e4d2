/*
 * Reads and writes the per-system tag values in `tag_data`, and joins each value to its definition
 * in `tags` so it comes back with a label. Writes happen only inside a transaction the caller
 * owns. Reads come in three forms: one system on the plain handle or in a transaction; many
 * systems chosen by a caller's subquery, grouped into a map; or the same many-system rows streamed
 * to a callback. The static converters turn the rows into v2 value messages.
 */
#include "internal/db/dao/tag_data.h"

namespace corvik::dao {

namespace {
// The trailing space lets a WHERE clause be appended directly; this prefix has no placeholders, so
// any `$n` appended after it starts at `$1`.
constexpr const char* kSelectTagData =
    "SELECT tag_data.*, tags.label FROM tag_data INNER JOIN tags ON tag_data.tag = tags.id ";

// The caller's statement is pasted as text inside IN(...), and its placeholders are bound to the
// caller's `args`, for example "SELECT id FROM systems WHERE owner = $1" with one argument.
std::string forSystemsOf(const std::string& systemsQuery) {
  return std::string(kSelectTagData) + "WHERE tag_data.system IN (" + systemsQuery + ")";
}

// A template over the read handle, so one query body serves both the plain database and an open
// transaction.
template <db::ReadHandle H>
Result<std::vector<TagDataDO>> findForSystem(H& handle, const std::string& systemId) {
  std::vector<TagDataDO> out;
  Status st = db::select(handle, out, std::string(kSelectTagData) + "WHERE tag_data.system = $1",
                         {systemId});
  if (!st.ok()) return st.error();
  return out;
}
}  // namespace

const db::RowMapper<TagDataDO>& TagDataDO::mapper() {
  static const auto m = db::RowMapper<TagDataDO>()
                            .field("id", &TagDataDO::Id)
                            .field("tag", &TagDataDO::TagId)
                            .field("system", &TagDataDO::SystemId)
                            .field("label", &TagDataDO::Label)
                            .field("value", &TagDataDO::Value)
                            .field("created_at", &TagDataDO::Created)
                            .field("updated_at", &TagDataDO::Updated);
  return m;
}

Status TagDataDao::CreateAllInTransaction(db::Tx& tx, const std::string& systemId,
                                          const std::vector<TagDataProto>& tags) const {
  // Each value is its own INSERT; `tag_data.id` and the times are not given, so they come from the
  // table's column defaults.
  for (const auto& t : tags) {
    Status st =
        db::execInTransaction(tx, "INSERT INTO tag_data(tag, system, value) VALUES ($1, $2, $3)",
                              {t.tag_id(), systemId, t.value()});
    if (!st.ok()) return st;
  }
  // An empty list inserts nothing and reports success.
  return {};
}

Result<std::vector<TagDataDO>> TagDataDao::FindAllForSystemId(const std::string& systemId) const {
  return findForSystem(db_, systemId);
}

Result<std::vector<TagDataDO>> TagDataDao::FindAllForSystemId(db::Tx& tx,
                                                              const std::string& systemId) const {
  return findForSystem(tx, systemId);
}

Result<std::unordered_map<std::string, std::vector<TagDataDO>>> TagDataDao::FindAllForSystemsOf(
    db::Tx& tx, const std::string& systemsQuery, const db::Args& args) const {
  std::vector<TagDataDO> rows;
  Status st = db::select(tx, rows, forSystemsOf(systemsQuery), args);
  if (!st.ok()) return st.error();
  std::unordered_map<std::string, std::vector<TagDataDO>> out;
  // Rows are moved into buckets keyed by system id, in the order they arrived; a system with no
  // values gets no key at all, not an empty vector.
  for (auto& r : rows) out[r.SystemId].push_back(std::move(r));
  return out;
}

Status TagDataDao::EachForSystemsOf(db::Tx& tx, const std::string& systemsQuery,
                                    const db::Args& args,
                                    const std::function<Status(TagDataDO&)>& each) const {
  // Rows are handed to `each` one at a time instead of being collected, for callers that do not
  // need them all in memory at once.
  return db::selectEach<TagDataDO>(tx, forSystemsOf(systemsQuery), args, each);
}

TagValueProto TagDataDao::OneToValueProto(const TagDataDO& tag) {
  TagValueProto p;
  p.set_tag_id(tag.TagId);
  p.set_system_id(tag.SystemId);
  p.set_label(tag.Label);
  // A NULL value is sent as the empty string.
  p.set_value(tag.Value.value_or(""));
  return p;
}

std::vector<TagValueProto> TagDataDao::ListToValueProto(const std::vector<TagDataDO>& tags) {
  std::vector<TagValueProto> out;
  // Reserving once avoids repeated growth, since the output has exactly one element per input.
  out.reserve(tags.size());
  for (const auto& t : tags) out.push_back(OneToValueProto(t));
  return out;
}

}  // namespace corvik::dao
