#pragma once
// BaseError -> OperationError of either RPC package. A refusal travels inside a successful
// response as the operation error's `type` and `message`; an accepted operation answers an
// operation error with both empty.
//
// The message types are only declared here so that this header stays light; a caller that uses
// the result includes the generated header of its package ("v2/system_service.pb.h" or
// "v_internal/system_service.pb.h").

#include "internal/corvik_errors/result.h"

namespace ai::brisel::corvik::v2 {
class OperationError;
}
namespace api::brisel::corvik::internal {
class OperationError;
}

namespace corvik::proto {

// The error's Type and Message, copied. An error that is not a BaseError has neither, and copying
// that would read as "accepted" on the client; it gives type "internal" with the message
// "Internal error" instead (its own text may carry internals and is not copied).
api::brisel::corvik::internal::OperationError BaseErrorToOperationError(const Error& err);
ai::brisel::corvik::v2::OperationError BaseErrorToOperationErrorV2(const Error& err);

}  // namespace corvik::proto
