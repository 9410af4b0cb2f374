#include "agent/upload_client.h"

#include <httplib.h>

#include <fmt/format.h>

namespace k3::agent {

UploadOutcome RunUploadClient(const std::string& data, int64_t port) {
  if (data.size() < 32) return {1, fmt::format("invalid input {}\n", data)};
  std::string url = fmt::format("http://127.0.0.1:{}/api/update", port);
  httplib::Client client("127.0.0.1", static_cast<int>(port));
  // The local agent answers within its own transfer deadline; the generous limits only keep a
  // wedged peer from holding this one-shot command forever.
  client.set_connection_timeout(std::chrono::seconds(30));
  client.set_read_timeout(std::chrono::minutes(10));
  client.set_write_timeout(std::chrono::minutes(10));
  auto res = client.Post("/api/update", data, "application/json");
  if (!res) {
    return {1, fmt::format("error: Post \"{}\": {}\n", url, httplib::to_string(res.error()))};
  }
  if (res->status == 200) return {0, "success\n"};
  return {1, fmt::format("error: {}\n", res->body)};
}

}  // namespace k3::agent
