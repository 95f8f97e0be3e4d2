/*
 * Maps each code word to its HTTP status through one fixed table, and builds Error values on top
 * of that table. newError checks the code against the table and falls back to an internal error
 * when the code is not in it. internalErrorWith turns any other failure into an internal error
 * tagged with that failure's kind. Metadata sits behind a shared pointer to a constant map, so
 * withMeta copies the map before changing it and every earlier error keeps its own map.
 */
#include "twirp/errors.h"

#include <array>
#include <utility>

namespace corvik::twirp {
namespace {

struct CodeStatus {
  ErrorCode code;
  int status;
};

// No entry has status 0, so 0 can mean "not a code" to the callers below; lookup compares exact
// bytes, so "bad_route" gives 404 but "Bad_Route" gives 0.
constexpr std::array<CodeStatus, 18> kStatuses{{
    {kNoError, 200},
    {kCanceled, 408},
    {kUnknown, 500},
    {kInvalidArgument, 400},
    {kDeadlineExceeded, 408},
    {kNotFound, 404},
    {kBadRoute, 404},
    {kAlreadyExists, 409},
    {kPermissionDenied, 403},
    {kUnauthenticated, 401},
    {kResourceExhausted, 403},
    {kFailedPrecondition, 412},
    {kAborted, 409},
    {kOutOfRange, 400},
    {kUnimplemented, 501},
    {kInternal, 500},
    {kUnavailable, 503},
    {kDataLoss, 500},
}};

}  // namespace

int serverHTTPStatusFromErrorCode(std::string_view code) {
  for (const auto& entry : kStatuses)
    if (entry.code == code) return entry.status;
  return 0;
}

bool isValidErrorCode(std::string_view code) {
  return serverHTTPStatusFromErrorCode(code) != 0;
}

// The default kind is used here, so the "cause" metadata comes from failureKind.
Error::Error(const corvik::Error& failure) : Error(internalErrorWith(failure)) {}

std::string Error::error() const {
  return "twirp error " + code_ + ": " + msg_;
}

std::string Error::meta(std::string_view key) const {
  if (!meta_) return {};
  auto it = meta_->find(std::string(key));
  return it == meta_->end() ? std::string() : it->second;
}

Error Error::withMeta(std::string_view key, std::string_view value) const {
  // The map is copied, so an error that shared the old map is unchanged; withMeta("cause", "x") on
  // an error holding cause=y gives x in the copy while the original still reads y.
  auto copy = meta_ ? std::make_shared<MetaMap>(*meta_) : std::make_shared<MetaMap>();
  (*copy)[std::string(key)] = std::string(value);
  Error out = *this;
  out.meta_ = std::move(copy);
  return out;
}

Error newError(ErrorCode code, std::string msg) {
  if (!isValidErrorCode(code))
    return Error(std::string(kInternal), "invalid error type " + std::string(code));
  return Error(std::string(code), std::move(msg));
}

Error internalError(std::string msg) {
  return newError(kInternal, std::move(msg));
}

Error internalErrorWith(const corvik::Error& failure, std::string_view kind) {
  Error out =
      internalError(failure.text()).withMeta("cause", kind.empty() ? failureKind(failure) : kind);
  // Set on the copy that withMeta returned, after the metadata, using the friend access declared
  // in the class.
  out.cause_ = std::make_shared<const corvik::Error>(failure);
  return out;
}

std::string_view failureKind(const corvik::Error& failure) {
  // Checked before the code, so a base failure reads "baseError" whatever its code is.
  if (failure.isBase()) return "baseError";
  switch (failure.code()) {
    case corvik::ErrorCode::kInvalidArgument: return "invalidArgument";
    case corvik::ErrorCode::kNotFound: return "notFound";
    case corvik::ErrorCode::kNoRows: return "noRows";
    case corvik::ErrorCode::kPermissionDenied: return "permissionDenied";
    case corvik::ErrorCode::kUnauthenticated: return "unauthenticated";
    case corvik::ErrorCode::kAlreadyExists: return "alreadyExists";
    case corvik::ErrorCode::kFailedPrecondition: return "failedPrecondition";
    case corvik::ErrorCode::kUnavailable: return "unavailable";
    case corvik::ErrorCode::kTimeout: return "timeout";
    case corvik::ErrorCode::kInterrupted: return "interrupted";
    case corvik::ErrorCode::kInternal: return "internal";
    default: break;
  }
  // Any code not listed above falls here.
  return "error";
}

}  // namespace corvik::twirp
