/*
 * Converts text-format query cells into C++ values through readCell overloads, one per target
 * type. Queries, streams and single-statement transactions are wrapped so that each statement is
 * logged at debug level with its arguments passed through argsLogJson and a mask, and each failure
 * is logged as an error. The no-rows error pairs a fixed text with ErrorCode::kNoRows and is
 * recognised by its code.
 */
#include "internal/db/sql.h"

#include <charconv>
#include <cstdlib>
#include <ctime>

#include "internal/corvik_logs/log.h"

namespace corvik::db {
namespace {

constexpr std::string_view kNoRows = "sql: no rows in result set";

template <typename I>
Status readInt(std::string_view text, I& out) {
  // from_chars must consume the whole text, so leading spaces, a '+', trailing characters or a
  // value outside I's range all fail.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) {
    return fail("cannot read \"" + std::string(text) + "\" as an integer");
  }
  return {};
}

}  // namespace

Status readCell(std::string_view text, std::string& out) {
  out.assign(text);
  return {};
}
Status readCell(std::string_view text, int64_t& out) {
  return readInt(text, out);
}
Status readCell(std::string_view text, int32_t& out) {
  return readInt(text, out);
}
Status readCell(std::string_view text, double& out) {
  // The text is copied because strtod needs a NUL-terminated buffer; the end pointer must then
  // reach the copy's end.
  std::string s(text);
  char* end = nullptr;
  out = strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return fail("cannot read \"" + s + "\" as a number");
  return {};
}
Status readCell(std::string_view text, float& out) {
  double d = 0;
  Status st = readCell(text, d);
  // The double is narrowed to float even when reading failed; the returned status tells the caller
  // which case occurred.
  out = static_cast<float>(d);
  return st;
}
Status readCell(std::string_view text, bool& out) {
  // Accepts the server's "t"/"f" and the spelled-out words; anything else, upper case included,
  // fails.
  if (text == "t" || text == "true") {
    out = true;
  } else if (text == "f" || text == "false") {
    out = false;
  } else {
    return fail("cannot read \"" + std::string(text) + "\" as a boolean");
  }
  return {};
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Treating March as the year's first month puts February's leap day at the end, and a 400-year
  // era is 146097 days. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool digits(std::string_view t, size_t pos, size_t n, int& out) {
  // Reads exactly n decimal digits at pos; returns false when the text is too short or holds a
  // non-digit.
  if (pos + n > t.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    out = out * 10 + (t[i] - '0');
  }
  return true;
}

// The server's usual form, parsed without the C library's locale and zone machinery (lists read
// tens of thousands of these); anything else takes the general path.
bool readTimestampFast(std::string_view t, Timestamp& out) {
  int y, mo, d, h, mi, se;
  if (!digits(t, 0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
      !digits(t, 8, 2, d) || t[10] != ' ' || !digits(t, 11, 2, h) || t[13] != ':' ||
      !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, se)) {
    return false;
  }
  // Only field ranges are checked: day 31 passes in any month, and second 60 is accepted and
  // carries into the next minute through the seconds sum.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  size_t p = 19;
  int64_t micros = 0;
  // Only the first six fraction digits count and the rest are dropped; fewer digits are padded, so
  // ".5" becomes 500000 microseconds.
  if (p < t.size() && t[p] == '.') {
    ++p;
    int n = 0;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
      if (n < 6) {
        micros = micros * 10 + (t[p] - '0');
        ++n;
      }
      ++p;
    }
    while (n++ < 6) micros *= 10;
  }
  int64_t offset = 0;
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
    int sign = t[p] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!digits(t, p + 1, 2, oh)) return false;
    p += 3;
    if (p < t.size() && t[p] == ':') {
      if (!digits(t, p + 1, 2, om)) return false;
      p += 3;
      if (p < t.size() && t[p] == ':') {
        if (!digits(t, p + 1, 2, os)) return false;
        p += 3;
      }
    }
    // The offset is added to UTC in the text, so it is subtracted: "12:00:00+02" gives 10:00 UTC,
    // and "+05:30" is 19800 seconds.
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  if (p != t.size()) return false;  // " BC" and other forms
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + se - offset;
  out = Timestamp(std::chrono::seconds(secs)) + std::chrono::microseconds(micros);
  return true;
}

}  // namespace

// "2024-05-01 12:00:00[.ffffff][+zz[:zz]]"; a value without zone is UTC.
Status readCell(std::string_view text, Timestamp& out) {
  if (readTimestampFast(text, out)) return {};
  std::string s(text);
  struct tm tm {};
  // On this path strptime reads the date and time fields, and the fraction and zone are read by
  // hand. timegm treats the fields as UTC, so the offset is subtracted afterwards.
  const char* p = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!p) return fail("cannot read \"" + s + "\" as a timestamp");
  int64_t micros = 0;
  if (*p == '.') {
    ++p;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      if (digits < 6) {
        micros = micros * 10 + (*p - '0');
        ++digits;
      }
      ++p;
    }
    while (digits++ < 6) micros *= 10;
  }
  int64_t offset = 0;
  if (*p == '+' || *p == '-') {
    int sign = *p == '-' ? -1 : 1;
    ++p;
    int hh = 0, mm = 0;
    // Only the hours are required; minutes are read when a colon follows them.
    if (sscanf(p, "%2d:%2d", &hh, &mm) < 1) return fail("cannot read zone of \"" + s + "\"");
    offset = sign * (hh * 3600 + mm * 60);
  }
  time_t secs = timegm(&tm) - offset;
  out = Timestamp(std::chrono::seconds(secs)) + std::chrono::microseconds(micros);
  return {};
}

Status readCell(std::string_view text, std::vector<std::string>& out) {
  out.clear();
  // Only a braced literal is accepted; "{}" gives an empty vector.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    return fail("cannot read \"" + std::string(text) + "\" as an array");
  }
  std::string_view body = text.substr(1, text.size() - 2);
  size_t i = 0;
  while (i < body.size()) {
    std::string item;
    // Quoted items may hold commas and backslash-escaped characters: {a,"b,c"} gives "a" and
    // "b,c".
    if (body[i] == '"') {
      ++i;
      while (i < body.size() && body[i] != '"') {
        if (body[i] == '\\' && i + 1 < body.size()) ++i;
        item += body[i++];
      }
      ++i;  // closing quote
    } else {
      while (i < body.size() && body[i] != ',') item += body[i++];
    }
    out.push_back(std::move(item));
    if (i < body.size() && body[i] == ',') ++i;
  }
  return {};
}

Error noRowsError() {
  return Error(std::string(kNoRows), ErrorCode::kNoRows);
}
bool isNoRows(const Error& e) {
  return e.is(ErrorCode::kNoRows);
}

namespace detail {

void logStatement(std::string_view message, std::string_view sql, const Args& args,
                  const Args& mask) {
  log::debug().str("query", sql).json("args", argsLogJson(args, mask)).msg(message);
}

void logFailure(std::string_view message, const Error& e) {
  log::error().err(e).msg(message);
}

Result<Rows> runLogged(Tx& tx, std::string_view message, std::string_view sql, const Args& args,
                       const Args& mask) {
  logStatement(message, sql, args, mask);
  auto rows = tx.run(sql, args);
  if (!rows.ok()) logFailure("Query Error", rows.error());
  return rows;
}

Result<Rows> queryLogged(Database& db, std::string_view sql, const Args& args, const Args& mask) {
  logStatement("SQL", sql, args, mask);
  auto rows = db.run(sql, args);
  if (!rows.ok()) logFailure("Query Error", rows.error());
  return rows;
}

Result<Rows> queryLogged(Tx& tx, std::string_view sql, const Args& args, const Args& mask) {
  return runLogged(tx, "SQL", sql, args, mask);
}

namespace {
template <typename H>
Status streamOn(H& handle, std::string_view sql, const Args& args, const Args& mask,
                const RowSink& each) {
  logStatement("SQL", sql, args, mask);
  bool sinkFailed = false;
  // Failures returned by the sink are flagged, so only failures of the query itself are logged as
  // query errors; the status is returned either way.
  Status st = handle.stream(sql, args, [&](const Rows& rows) {
    Status taken = each(rows);
    if (!taken.ok()) sinkFailed = true;
    return taken;
  });
  if (!st.ok() && !sinkFailed) logFailure("Query Error", st.error());
  return st;
}
}  // namespace

Status streamLogged(Database& db, std::string_view sql, const Args& args, const Args& mask,
                    const RowSink& each) {
  return streamOn(db, sql, args, mask, each);
}

Status streamLogged(Tx& tx, std::string_view sql, const Args& args, const Args& mask,
                    const RowSink& each) {
  return streamOn(tx, sql, args, mask, each);
}

}  // namespace detail

Status execInTransaction(Tx& tx, std::string_view sql, const Args& args, const Args& mask) {
  auto rows = detail::runLogged(tx, "Query", sql, args, mask);
  if (!rows.ok()) return rows.error();
  return {};
}

Status execWithTransaction(Database& db, std::string_view sql, const Args& args, const Args& mask) {
  auto tx = db.begin();
  // A failed begin is logged here because no logged query has run yet.
  if (!tx.ok()) {
    detail::logFailure("Query Error", tx.error());
    return tx.error();
  }
  Status st = execInTransaction(*tx, sql, args, mask);
  // A failed statement was already logged by runLogged, so it is only rolled back, and the
  // rollback's status is ignored.
  if (!st.ok()) {
    (void)tx->rollback();
    return st;
  }
  Status committed = tx->commit();
  // A failed commit is logged and returned.
  if (!committed.ok()) {
    detail::logFailure("Query Error", committed.error());
    return committed;
  }
  return {};
}

}  // namespace corvik::db
