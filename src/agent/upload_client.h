#pragma once

// The one-shot upload mode (-u): posts a JSON document to the local agent's /api/update.

#include <string>

namespace k3::agent {

struct UploadOutcome {
  int exit_status;     // 0 on HTTP 200, else 1
  std::string output;  // what is printed on standard output (with its line end)
};

// Posts `data` to http://127.0.0.1:<port>/api/update. Texts shorter than 32 bytes are refused
// without any network activity.
UploadOutcome RunUploadClient(const std::string& data, int64_t port);

}  // namespace k3::agent
