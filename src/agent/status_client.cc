/*
 * Asks the agent on the loopback address for its status over HTTP and turns the reply into an exit
 * status and a text. Each failed check returns 2 with its own message, so only a reply that passes
 * them all reaches the summary code.
 */
#include "agent/status_client.h"

#include <httplib.h>

#include <fmt/format.h>

#include "core/json.h"
#include "status/status_summary.h"

namespace k3::agent {

StatusOutcome RunStatusClient(int64_t port, bool colour) {
  const std::string where = fmt::format("127.0.0.1:{}", port);
  // Checked before the cast to int below, which could turn an out-of-range value into a valid
  // port: 4294967376 would become 80.
  if (port <= 0 || port > 65535) {
    return {2, fmt::format("no agent to ask: http.listen_port {} is not a port\n", port)};
  }
  httplib::Client client("127.0.0.1", static_cast<int>(port));
  // Building the record takes about a millisecond; these limits only keep a wedged peer from
  // holding the command.
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(10));
  client.set_write_timeout(std::chrono::seconds(10));
  auto res = client.Get("/api/status");
  if (!res) {
    return {2, fmt::format("agent not running or not reachable on {}: {}\n", where,
                           httplib::to_string(res.error()))};
  }
  if (res->status != 200) {
    return {2, fmt::format("something else answers on {}: HTTP status {} to /api/status, not an "
                           "agent's status record\n",
                           where, res->status)};
  }
  auto record = json::Parse(res->body);
  // Order matters: the record is dereferenced only after ok(), and its keys are looked up only
  // once it is an object.
  if (!record.ok() || !record->is_object() || !record->contains("health") ||
      !record->contains("version")) {
    return {2, fmt::format("something else answers on {}: its answer to /api/status is not an "
                           "agent's status record\n",
                           where)};
  }
  return {status::HealthExitStatus(*record), status::StatusSummary(*record, colour)};
}

}  // namespace k3::agent
