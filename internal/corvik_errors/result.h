#pragma once
// Failures are values. `Error` carries a protocol-neutral code, the text shown to whoever reads
// the failure, an optional cause and, for the typed failures that services hand to their callers
// (`BaseError`), a `type` and a user-facing `message`. `Result<T>` is a small stand-in for
// std::expected, which GCC 12 lacks.

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvik {

enum class ErrorCode {
  kUnknown,
  kInvalidArgument,
  kNotFound,
  kNoRows,  // a query that had to give one row gave none
  kPermissionDenied,
  kUnauthenticated,
  kAlreadyExists,
  kFailedPrecondition,
  kUnavailable,
  kTimeout,
  kInterrupted,  // the interrupt signal arrived while an external program ran
  kInternal,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorCode code = ErrorCode::kUnknown)
      : text_(std::move(text)), code_(code) {}

  // A failure that adds context in front of its cause: "context: cause". The code is the cause's
  // unless one is given.
  static Error wrap(std::string_view context, const Error& cause,
                    std::optional<ErrorCode> code = std::nullopt) {
    Error e(std::string(context) + ": " + cause.text(), code.value_or(cause.code()));
    e.cause_ = std::make_shared<Error>(cause);
    e.type_ = cause.type_;
    e.message_ = cause.message_;
    return e;
  }

  // BaseError: a typed failure whose text is its cause's text.
  static Error base(std::string type, std::string message, const Error& cause) {
    Error e(cause.text(), cause.code());
    e.cause_ = std::make_shared<Error>(cause);
    e.type_ = std::move(type);
    e.message_ = std::move(message);
    return e;
  }

  const std::string& text() const { return text_; }
  ErrorCode code() const { return code_; }
  const Error* cause() const { return cause_.get(); }
  bool isBase() const { return !type_.empty(); }
  // `Type` and `Message` of a BaseError; empty otherwise.
  const std::string& type() const { return type_; }
  const std::string& message() const { return message_; }

  bool is(ErrorCode c) const { return code_ == c; }

 private:
  std::string text_;
  ErrorCode code_ = ErrorCode::kUnknown;
  std::shared_ptr<const Error> cause_;
  std::string type_;
  std::string message_;
};

// "precondition_failed" with the message as both the user text and the cause's text.
inline Error newPreconditionFailedError(std::string message) {
  return Error::base("precondition_failed", message,
                     Error(message, ErrorCode::kFailedPrecondition));
}

// Tag type so that `return fail(...)` converts to any Result<T>.
struct Failure {
  Error error;
};
inline Failure fail(Error e) {
  return Failure{std::move(e)};
}
inline Failure fail(std::string text, ErrorCode code = ErrorCode::kUnknown) {
  return Failure{Error(std::move(text), code)};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.error)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}          // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T valueOr(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure f) : err_(std::move(f.error)) {}  // NOLINT
  Result(Error e) : err_(std::move(e)) {}          // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *err_;
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace corvik
