#pragma once

// Starting the local HTTP API: the main route table on two listeners (the configured address
// and loopback, same port) and the bare-metal relay on its private address.

#include <string>

#include "core/config.h"
#include "http/route_sources.h"
#include "http/server.h"

namespace k3::http {

inline constexpr char kBareMetalIp[] = "192.168.101.1";

struct StartHttpOptions {
  // The bare-metal listener's address (tests bind the same routes to a loopback address).
  std::string bare_metal_ip = kBareMetalIp;
  // The current configuration record: the listeners' addresses and limits, the admin guard.
  config::ConfigSource config;
};

// Every route of the main listeners, in the order of the route table, the admin routes guarded
// by `config`'s http.admin_loopback_only (admin_guard.h).
std::vector<Route> MainRoutes(const RouteSources& sources,
                              config::ConfigSource config);
// Every route of the bare-metal listener; its profiling routes are guarded the same way.
std::vector<Route> BareMetalListenerRoutes(const RouteSources& sources,
                                           config::ConfigSource config);

// The bytes of request bodies one server holds at once: `http.max_inflight_body_bytes`, or
// 64 MiB when that is not positive.
size_t InflightBodyBytes(const config::AgentConfig& cfg);

// With `http.enabled` false returns at once, serving nothing. A route table naming a method and
// path twice ends the process with status 1 after the console line. Otherwise opens the listeners
// "<ip>:<port>" and "127.0.0.1:<port>" (either failing ends the process with status 1 after the
// console line) and the bare-metal listener (a failure is logged and ignored), and returns;
// the listeners serve for the life of the process, as must `sources`, `clock` (the time stamp of
// fault reports) and `loop`, which drives every listener.
void StartHttp(const RouteSources& sources, NetLoop& loop, Clock& clock,
               const StartHttpOptions& options);

}  // namespace k3::http
