#pragma once

// The error text of a failed RPC, the same for every client of the agent:
// "rpc error: code = <CodeName> desc = <the client's description>".

#include <string>

#include <grpcpp/support/status.h>

namespace k3 {

// The status code's name in CamelCase ("DeadlineExceeded", "Unavailable", ...).
const char* CodeName(grpc::StatusCode code);

// The error text of a failed call.
std::string CallError(const grpc::Status& st);

}  // namespace k3
