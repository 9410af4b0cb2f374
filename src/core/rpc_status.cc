/*
 * Turns a gRPC status into the error text that callers report, using a fixed table of code names.
 */
#include "core/rpc_status.h"

#include <fmt/format.h>

namespace k3 {

// The returned names are string literals, so the pointer stays valid and must not be freed.
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      // Spelled with one "l", unlike the enum constant.
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // A status can carry a number outside the enum, which is reported like UNKNOWN.
    default:
      return "Unknown";
  }
}

// The error text of a failed call: its status code and the client's description.
std::string CallError(const grpc::Status& st) {
  // DEADLINE_EXCEEDED with the message "too slow" gives "rpc error: code = DeadlineExceeded desc =
  // too slow". The status is not checked for failure first.
  return fmt::format("rpc error: code = {} desc = {}", CodeName(st.error_code()),
                     st.error_message());
}

}  // namespace k3
