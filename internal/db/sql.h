#pragma once
// The SQL helpers every data-access object, job handler and validation runs its statements
// through. Each logs the statement and its arguments at debug level ("Query" from the statement
// runners and the insert helpers, "SQL" from select/get; fields `query` and `args`), with
// sensitive arguments and mask values shown as "[FILTERED]"; a helper that owns its transaction
// rolls back on failure; every database failure is logged once ("Query Error", or "Cannot commit
// transaction" when insertWithTransaction cannot commit) and returned unchanged.
//
// Rows map onto records by column name: a record type declares its columns with a RowMapper,
//
//   struct TagDO {
//     std::string id; std::string name; int32_t status = 0;
//     static const db::RowMapper<TagDO>& mapper() {
//       static const auto m = db::RowMapper<TagDO>().field("id", &TagDO::id)
//           .field("name", &TagDO::name).field("status", &TagDO::status);
//       return m;
//     }
//   };
//
// and a result column the record has no field for is a failure. Destinations of a single column
// (std::string, int64_t, ...) take the first column of each row.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/db/database.h"

namespace corvik::db {

// ---- Cell conversion ---------------------------------------------------------------------------

Status readCell(std::string_view text, std::string& out);
Status readCell(std::string_view text, int64_t& out);
Status readCell(std::string_view text, int32_t& out);
Status readCell(std::string_view text, double& out);
Status readCell(std::string_view text, float& out);
Status readCell(std::string_view text, bool& out);
Status readCell(std::string_view text, Timestamp& out);
Status readCell(std::string_view text, std::vector<std::string>& out);  // text[] arrays

// The no-rows failure of get().
Error noRowsError();
bool isNoRows(const Error& e);

template <typename T>
Status readNullable(const Rows& rows, int row, int col, T& out) {
  if (rows.isNull(row, col)) {
    if constexpr (requires {
                    out.reset();
                    typename T::value_type;
                  }) {
      out.reset();
      return {};
    } else {
      return fail("cannot read NULL into a non-nullable field (column " +
                  std::string(rows.columnName(col)) + ")");
    }
  } else if constexpr (requires {
                         out.reset();
                         typename T::value_type;
                       }) {
    typename T::value_type v{};
    Status st = readCell(rows.text(row, col), v);
    if (st.ok()) out = std::move(v);
    return st;
  } else {
    return readCell(rows.text(row, col), out);
  }
}

// ---- Records ---------------------------------------------------------------------------------

template <typename T>
class RowMapper {
 public:
  template <typename M>
  RowMapper field(std::string column, M T::*member) && {
    fields_.push_back({std::move(column), [member](const Rows& rows, int row, int col, T& out) {
                         return readNullable(rows, row, col, out.*member);
                       }});
    return std::move(*this);
  }

  struct Field {
    std::string column;
    std::function<Status(const Rows&, int, int, T&)> read;
  };

  // The field of every result column, looked up once per result rather than once per row.
  Result<std::vector<const Field*>> plan(const Rows& rows) const {
    std::vector<const Field*> fields;
    fields.reserve(static_cast<size_t>(rows.columns()));
    for (int col = 0; col < rows.columns(); ++col) {
      std::string_view name = rows.columnName(col);
      const Field* f = find(name);
      if (!f) {
        return fail("missing destination name " + std::string(name) + " in record");
      }
      fields.push_back(f);
    }
    return fields;
  }

  static Status readPlanned(const Rows& rows, int row, const std::vector<const Field*>& fields,
                            T& out) {
    for (size_t col = 0; col < fields.size(); ++col) {
      Status st = fields[col]->read(rows, row, static_cast<int>(col), out);
      if (!st.ok()) return st;
    }
    return {};
  }

  Status read(const Rows& rows, int row, T& out) const {
    auto fields = plan(rows);
    if (!fields.ok()) return fields.error();
    return readPlanned(rows, row, *fields, out);
  }

 private:
  const Field* find(std::string_view name) const {
    for (const auto& f : fields_)
      if (f.column == name) return &f;
    return nullptr;
  }
  std::vector<Field> fields_;
};

template <typename T>
concept MappedRecord = requires {
  T::mapper();
};

template <typename T>
Status readRow(const Rows& rows, int row, T& out) {
  if constexpr (MappedRecord<T>) {
    return T::mapper().read(rows, row, out);
  } else {
    if (rows.columns() < 1) return fail("result has no column");
    return readNullable(rows, row, 0, out);
  }
}

template <typename T>
Status readAll(const Rows& rows, std::vector<T>& dest) {
  dest.reserve(dest.size() + static_cast<size_t>(rows.size()));
  if constexpr (MappedRecord<T>) {
    if (rows.size() == 0) return {};
    auto fields = T::mapper().plan(rows);
    if (!fields.ok()) return fields.error();
    for (int r = 0; r < rows.size(); ++r) {
      T item{};
      Status st = T::mapper().readPlanned(rows, r, *fields, item);
      if (!st.ok()) return st;
      dest.push_back(std::move(item));
    }
    return {};
  }
  for (int r = 0; r < rows.size(); ++r) {
    T item{};
    Status st = readRow(rows, r, item);
    if (!st.ok()) return st;
    dest.push_back(std::move(item));
  }
  return {};
}

// ---- Helpers ---------------------------------------------------------------------------------

namespace detail {
void logStatement(std::string_view message, std::string_view sql, const Args& args,
                  const Args& mask);
void logFailure(std::string_view message, const Error& e);
Result<Rows> runLogged(Tx& tx, std::string_view message, std::string_view sql, const Args& args,
                       const Args& mask);
Result<Rows> queryLogged(Database& db, std::string_view sql, const Args& args, const Args& mask);
Result<Rows> queryLogged(Tx& tx, std::string_view sql, const Args& args, const Args& mask);
// Logs as queryLogged does; a failure of `each` is returned unlogged.
Status streamLogged(Database& db, std::string_view sql, const Args& args, const Args& mask,
                    const RowSink& each);
Status streamLogged(Tx& tx, std::string_view sql, const Args& args, const Args& mask,
                    const RowSink& each);
}  // namespace detail

// Where a read runs: on the shared handle (a pooled session of its own) or in the caller's
// transaction, whose session and snapshot it then shares.
template <typename H>
concept ReadHandle = std::same_as<H, Database> || std::same_as<H, Tx>;

// ExecWithTransaction / ExecWithTransactionFilterValues: one statement in a transaction of its own.
Status execWithTransaction(Database& db, std::string_view sql, const Args& args,
                           const Args& mask = {});
// ExecInTransaction / ExecInTransactionFilterValues: one statement in the caller's transaction,
// which the caller commits or rolls back.
Status execInTransaction(Tx& tx, std::string_view sql, const Args& args, const Args& mask = {});

// InsertInTransaction: a row-returning statement (INSERT ... RETURNING) in the caller's
// transaction; every row is appended to dest.
template <typename T>
Status insertInTransaction(Tx& tx, std::vector<T>& dest, std::string_view sql, const Args& args,
                           const Args& mask = {}) {
  auto rows = detail::runLogged(tx, "Query", sql, args, mask);
  if (!rows.ok()) return rows.error();
  Status st = readAll(*rows, dest);
  if (!st.ok()) detail::logFailure("Query Error", st.error());
  return st;
}

// InsertWithTransaction: the same in a transaction of its own.
template <typename T>
Status insertWithTransaction(Database& db, std::vector<T>& dest, std::string_view sql,
                             const Args& args, const Args& mask = {}) {
  auto tx = db.begin();
  if (!tx.ok()) {
    detail::logFailure("Query Error", tx.error());
    return tx.error();
  }
  std::vector<T> rows;
  Status st = insertInTransaction(*tx, rows, sql, args, mask);
  if (!st.ok()) {
    (void)tx->rollback();
    return st;
  }
  Status committed = tx->commit();
  if (!committed.ok()) {
    detail::logFailure("Cannot commit transaction", committed.error());
    return committed;
  }
  for (auto& r : rows) dest.push_back(std::move(r));
  return {};
}

// Select: every row into dest; no rows is no failure.
template <typename T, ReadHandle H>
Status select(H& db, std::vector<T>& dest, std::string_view sql, const Args& args,
              const Args& mask = {}) {
  auto rows = detail::queryLogged(db, sql, args, mask);
  if (!rows.ok()) return rows.error();
  Status st = readAll(*rows, dest);
  if (!st.ok()) detail::logFailure("Query Error", st.error());
  return st;
}

// SelectEach: each row read into a record of its own and handed to `each` (Status(T&)) as it
// arrives, in order, so that a long list is never held whole, neither as rows nor as records; no
// rows is no failure. A failure of `each` stops the handing and is returned as it is, unlogged;
// rows already handed stay handed.
template <typename T, ReadHandle H, typename F>
Status selectEach(H& db, std::string_view sql, const Args& args, F&& each, const Args& mask = {}) {
  using Fields = std::vector<const typename RowMapper<T>::Field*>;
  std::optional<Result<Fields>> fields;
  bool unreadable = false;
  auto sink = [&](const Rows& rows) -> Status {
    for (int r = 0; r < rows.size(); ++r) {
      T item{};
      Status st;
      if constexpr (MappedRecord<T>) {
        // Every row of a result has the same columns.
        if (!fields) fields = T::mapper().plan(rows);
        st = fields->ok() ? T::mapper().readPlanned(rows, r, **fields, item) : fields->error();
      } else {
        st = readRow(rows, r, item);
      }
      if (!st.ok()) {
        unreadable = true;
        return st;
      }
      if (Status handed = each(item); !handed.ok()) return handed;
    }
    return {};
  };
  Status st = detail::streamLogged(db, sql, args, mask, sink);
  if (unreadable) detail::logFailure("Query Error", st.error());
  return st;
}

// Get: the first row into dest; no rows is the no-rows failure.
template <typename T, ReadHandle H>
Status get(H& db, T& dest, std::string_view sql, const Args& args, const Args& mask = {}) {
  auto rows = detail::queryLogged(db, sql, args, mask);
  if (!rows.ok()) return rows.error();
  if (rows->size() == 0) {
    Error e = noRowsError();
    detail::logFailure("Query Error", e);
    return e;
  }
  Status st = readRow(*rows, 0, dest);
  if (!st.ok()) detail::logFailure("Query Error", st.error());
  return st;
}

}  // namespace corvik::db
