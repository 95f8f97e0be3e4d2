#pragma once
// RPC errors of both interfaces: a code word, a message for the caller and optional text metadata.
//
//   return twirp::newError(twirp::kNotFound, "Cannot find system with ID " + id);
//   return twirp::internalErrorWith(dbResult.error());   // or just `return dbResult.error();`
//
// An Error never changes once built: withMeta() gives a new error with a copied map, so one error
// may be read from any number of threads. Errors made from another failure (internalErrorWith)
// keep that failure as their cause and name its kind under the metadata key "cause".

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/corvik_errors/result.h"

namespace corvik::twirp {

// A code word. Exactly the words below are valid; any other word, also one of these in another
// letter case, is invalid (HTTP status 0).
using ErrorCode = std::string_view;

inline constexpr ErrorCode kNoError = "";
inline constexpr ErrorCode kCanceled = "canceled";
inline constexpr ErrorCode kUnknown = "unknown";
inline constexpr ErrorCode kInvalidArgument = "invalid_argument";
inline constexpr ErrorCode kDeadlineExceeded = "deadline_exceeded";
inline constexpr ErrorCode kNotFound = "not_found";
inline constexpr ErrorCode kBadRoute = "bad_route";
inline constexpr ErrorCode kAlreadyExists = "already_exists";
inline constexpr ErrorCode kPermissionDenied = "permission_denied";
inline constexpr ErrorCode kUnauthenticated = "unauthenticated";
inline constexpr ErrorCode kResourceExhausted = "resource_exhausted";
inline constexpr ErrorCode kFailedPrecondition = "failed_precondition";
inline constexpr ErrorCode kAborted = "aborted";
inline constexpr ErrorCode kOutOfRange = "out_of_range";
inline constexpr ErrorCode kUnimplemented = "unimplemented";
inline constexpr ErrorCode kInternal = "internal";
inline constexpr ErrorCode kUnavailable = "unavailable";
inline constexpr ErrorCode kDataLoss = "data_loss";

// The HTTP status that answers an error of this code, or 0 for an invalid code.
int serverHTTPStatusFromErrorCode(std::string_view code);
// True for the seventeen code words and the empty (no error) word.
bool isValidErrorCode(std::string_view code);

using MetaMap = std::map<std::string, std::string>;

class Error {
 public:
  // Any other failure becomes an "internal" error (see internalErrorWith), so services can return
  // a data-access failure as it is.
  Error(const corvik::Error& failure);  // NOLINT(google-explicit-constructor): by design

  const std::string& code() const { return code_; }
  // "twirp error <code>: <msg>", the text of the error as an ordinary failure.
  std::string error() const;
  // The value under `key`, or empty text.
  std::string meta(std::string_view key) const;
  // Every metadata pair; null when the error never had metadata.
  const MetaMap* metaMap() const { return meta_.get(); }
  const std::string& msg() const { return msg_; }
  // A new error with this one's metadata plus key=value (replacing an earlier value of the key).
  Error withMeta(std::string_view key, std::string_view value) const;
  // The failure this error was made from; null for errors built from a code and a message.
  const corvik::Error* cause() const { return cause_.get(); }

 private:
  friend Error newError(ErrorCode code, std::string msg);
  friend Error internalErrorWith(const corvik::Error& failure, std::string_view kind);
  Error(std::string code, std::string msg) : code_(std::move(code)), msg_(std::move(msg)) {}

  std::string code_;
  std::string msg_;
  std::shared_ptr<const MetaMap> meta_;
  std::shared_ptr<const corvik::Error> cause_;
};

// An error with this code and message. An invalid code gives "internal" with the message
// "invalid error type <code>" instead (the given message is dropped).
Error newError(ErrorCode code, std::string msg);
// newError(kInternal, msg).
Error internalError(std::string msg);
// An "internal" error with the failure's text as message, the metadata "cause" naming the
// failure's kind, and the failure kept as cause(). `kind` defaults to failureKind(failure).
Error internalErrorWith(const corvik::Error& failure, std::string_view kind = {});

// The stable short name of a failure's kind, written under "cause": "baseError" for typed
// service failures, otherwise a word for its code ("noRows", "unavailable", "error", ...).
std::string_view failureKind(const corvik::Error& failure);

// The kind of the transport's own reading, decoding and encoding failures.
inline constexpr std::string_view kWrappedErrorKind = "wrappedError";

}  // namespace corvik::twirp
