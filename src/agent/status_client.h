#pragma once

// The one-shot status mode (-status): asks the running agent on 127.0.0.1 for its status record
// and prints a summary.

#include <cstdint>
#include <string>

namespace k3::agent {

// Thread-compatible: callers must synchronize.
struct StatusOutcome {
  // 0 healthy, 1 degraded or down, 2 no agent answers (nothing listens, the connection fails, or
  // something else answers on the port).
  int exit_status = 2;
  std::string output;  // what is printed on standard output
};

// GET http://127.0.0.1:<port>/api/status; `colour` adds terminal colours to the summary.
StatusOutcome RunStatusClient(int64_t port, bool colour);

}  // namespace k3::agent
