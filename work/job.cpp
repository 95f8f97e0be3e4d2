/*
 * Turns a job record into its stored JSON text and back, and gives handlers typed access to the
 * argument map. serialize writes members in a fixed order and leaves out default values. parse
 * accepts any order, ignores unknown members and reads null as the default, so a record edited by
 * the server-side scripts still reads back. The arg accessors share lookup and record their
 * failures in argError_ instead of returning them. checkin forwards to the attached status writer,
 * and redisKeyUniqueJob builds the marker key from the same JSON encoding of the arguments.
 */
#include "work/job.h"

#include <cmath>

#include <fmt/core.h>

#include "work/observer.h"
#include "work/queue.h"

namespace corvik::work {

// Members at their zero value (empty name, unique false, fails 0, empty error text, failedAt 0)
// are left out; parse reads an absent member as that same value, so a round trip gives the same
// fields.
Result<std::string> Job::serialize() const {
  std::string out;
  out.reserve(128);
  out += '{';
  if (!name.empty()) {
    out += "\"name\":";
    appendJsonString(out, name);
    out += ',';
  }
  out += "\"id\":";
  appendJsonString(out, id);
  out += ",\"t\":";
  out += std::to_string(enqueuedAt);
  out += ",\"args\":";
  if (args) {
    // An argument that appendJson cannot encode ends the call with its error, and the partly built
    // text is dropped.
    if (auto st = appendJson(out, *args); !st) return st.error();
  } else {
    out += "null";
  }
  if (unique) out += ",\"unique\":true";
  if (!uniqueKey.empty()) {
    out += ",\"unique_key\":";
    appendJsonString(out, uniqueKey);
  }
  if (fails != 0) {
    out += ",\"fails\":";
    out += std::to_string(fails);
  }
  if (!lastErr.empty()) {
    out += ",\"err\":";
    appendJsonString(out, lastErr);
  }
  if (failedAt != 0) {
    out += ",\"failed_at\":";
    out += std::to_string(failedAt);
  }
  out += '}';
  return out;
}

namespace {

Failure fieldType(std::string_view field) {
  return fail(fmt::format("json: job field \"{}\" has the wrong type", field),
              ErrorCode::kInvalidArgument);
}

// Whole seconds and counters arrive as doubles; anything not whole does not fit the field.
Result<int64_t> toInt64(const Value& v, std::string_view field) {
  // Null reads as 0, the same as an omitted member.
  if (v.isNull()) return int64_t{0};
  if (v.kind() != Value::Kind::kDouble) return fieldType(field);
  double d = v.asDouble();
  // Rejects fractions and anything outside the int64 range: 3.0 gives 3, while 3.5 and 1e19 fail;
  // the upper bound is exclusive because that value itself is above INT64_MAX.
  if (d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
    return fieldType(field);
  return static_cast<int64_t>(d);
}

Result<std::string> toText(const Value& v, std::string_view field) {
  if (v.isNull()) return std::string();
  if (!v.isString()) return fieldType(field);
  return v.asString();
}

}  // namespace

Result<Job> Job::parse(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return doc.error();
  if (doc->kind() != Value::Kind::kObject) {
    return fail("json: a job text must be an object", ErrorCode::kInvalidArgument);
  }
  Job job;
  // Only the known members are read and any other key is skipped; a member given as null keeps its
  // default.
  for (const auto& [k, v] : doc->asObject()) {
    if (k == "name") {
      auto s = toText(v, k);
      if (!s) return s.error();
      job.name = std::move(*s);
    } else if (k == "id") {
      auto s = toText(v, k);
      if (!s) return s.error();
      job.id = std::move(*s);
    } else if (k == "t") {
      auto n = toInt64(v, k);
      if (!n) return n.error();
      job.enqueuedAt = *n;
    } else if (k == "args") {
      // Only an object, an empty list or null is accepted; a non-empty list or a scalar fails the
      // whole parse.
      if (v.kind() == Value::Kind::kObject) {
        job.args = v.asObject();
      } else if (v.kind() == Value::Kind::kList && v.asList().empty()) {
        // The server-side scripts cannot tell an empty map from an empty list.
        job.args = Q{};
      } else if (!v.isNull()) {
        return fieldType(k);
      }
    } else if (k == "unique") {
      if (v.kind() == Value::Kind::kBool)
        job.unique = v.asBool();
      else if (!v.isNull())
        return fieldType(k);
    } else if (k == "unique_key") {
      auto s = toText(v, k);
      if (!s) return s.error();
      job.uniqueKey = std::move(*s);
    } else if (k == "fails") {
      auto n = toInt64(v, k);
      if (!n) return n.error();
      job.fails = *n;
    } else if (k == "err") {
      auto s = toText(v, k);
      if (!s) return s.error();
      job.lastErr = std::move(*s);
    } else if (k == "failed_at") {
      auto n = toInt64(v, k);
      if (!n) return n.error();
      job.failedAt = *n;
    }
  }
  // The input is kept as given rather than re-serialized, since serialize would put members moved
  // by the scripts back into its own order.
  job.rawJson = std::string(text);
  return job;
}

const Value* Job::lookup(std::string_view key) {
  if (args) {
    // find needs a std::string, so each lookup copies the key; an absent map and an absent key
    // both give null.
    auto it = args->find(std::string(key));
    if (it != args->end()) return &it->second;
  }
  return nullptr;
}

namespace {

Error missingKey(std::string_view type, std::string_view key) {
  return Error(fmt::format("looking for a {} in job.Arg[{}] but key wasn't found", type, key),
               ErrorCode::kInvalidArgument);
}

Error wrongType(std::string_view type, std::string_view key, const Value& v) {
  return Error(fmt::format("looking for a {} in job.Arg[{}] but value wasn't right type: {}({})",
                           type, key, kindName(v), plainText(v)),
               ErrorCode::kInvalidArgument);
}

// 2^53 - 100: the largest whole double the accessor trusts to be the integer that was written.
constexpr double kMaxSafeWholeDouble = 9007199254740892.0;

}  // namespace

std::string Job::argString(std::string_view key) {
  const Value* v = lookup(key);
  if (!v) {
    argError_ = missingKey("string", key);
    return {};
  }
  // Only a string value is accepted; numbers are not turned into text.
  if (v->isString()) return v->asString();
  argError_ = wrongType("string", key, *v);
  return {};
}

int64_t Job::argInt64(std::string_view key) {
  const Value* v = lookup(key);
  if (!v) {
    argError_ = missingKey("int64", key);
    return 0;
  }
  // Examples: 42 stored as a double gives 42; 2^53 as a double fails because it is above
  // kMaxSafeWholeDouble; an unsigned 2^63 fails because it is above INT64_MAX.
  switch (v->kind()) {
    case Value::Kind::kInt: return v->asInt();
    case Value::Kind::kUint:
      if (v->asUint() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v->asUint());
      break;
    case Value::Kind::kDouble: {
      double d = v->asDouble();
      if (d == std::trunc(d) && d >= -kMaxSafeWholeDouble && d <= kMaxSafeWholeDouble) {
        return static_cast<int64_t>(d);
      }
      break;
    }
    default: break;
  }
  // argError_ is only ever set, never cleared, so a later successful call leaves the earlier
  // failure visible.
  argError_ = wrongType("int64", key, *v);
  return 0;
}

double Job::argFloat64(std::string_view key) {
  const Value* v = lookup(key);
  if (!v) {
    argError_ = missingKey("float64", key);
    return 0;
  }
  switch (v->kind()) {
    // Integers convert to double; magnitudes above 2^53 round to the nearest double.
    case Value::Kind::kInt: return static_cast<double>(v->asInt());
    case Value::Kind::kUint: return static_cast<double>(v->asUint());
    case Value::Kind::kDouble: return v->asDouble();
    default: break;
  }
  argError_ = wrongType("float64", key, *v);
  return 0;
}

bool Job::argBool(std::string_view key) {
  const Value* v = lookup(key);
  if (!v) {
    argError_ = missingKey("bool", key);
    return false;
  }
  if (v->kind() == Value::Kind::kBool) return v->asBool();
  argError_ = wrongType("bool", key, *v);
  return false;
}

void Job::checkin(std::string_view message) {
  // With no observer attached the call does nothing; the check-in time is taken by the observer's
  // clock, not here.
  if (observer_) observer_->observeCheckin(name, id, std::string(message));
}

Result<std::string> redisKeyUniqueJob(std::string_view ns, std::string_view jobName,
                                      const std::optional<Q>& args) {
  std::string key = redisNamespacePrefix(ns);
  key += "unique:";
  key += jobName;
  key += ':';
  // Without arguments the key ends at the colon with no line feed, so it never equals the key of a
  // job whose arguments are given, not even an empty map, which adds its JSON text and a line
  // feed.
  if (args) {
    if (auto st = appendJson(key, *args); !st) return st.error();
    key += '\n';
  }
  return key;
}

}  // namespace corvik::work
