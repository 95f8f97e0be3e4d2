/*
 * Fills either package's OperationError from an Error through one template, so both packages
 * follow the same rule for errors that are not base errors.
 */
#include "_proto/operation_error.h"

#include "v2/system_service.pb.h"
#include "v_internal/system_service.pb.h"

namespace corvik::proto {
namespace {

constexpr const char* kNotBaseType = "internal";
constexpr const char* kNotBaseMessage = "Internal error";

template <typename Msg>
Msg convert(const Error& err) {
  Msg out;
  // Only a base error's type and message are copied; any other error gets the fixed pair, so the
  // response never reads as accepted.
  if (err.isBase()) {
    out.set_type(err.type());
    out.set_message(err.message());
  } else {
    out.set_type(kNotBaseType);
    out.set_message(kNotBaseMessage);
  }
  return out;
}

}  // namespace

api::brisel::corvik::internal::OperationError BaseErrorToOperationError(const Error& err) {
  return convert<api::brisel::corvik::internal::OperationError>(err);
}

ai::brisel::corvik::v2::OperationError BaseErrorToOperationErrorV2(const Error& err) {
  return convert<ai::brisel::corvik::v2::OperationError>(err);
}

}  // namespace corvik::proto
