#pragma once

// Admin routes answer only on the loopback listener.
//
// The API listens on the host's own address as well as on 127.0.0.1. Reading the configuration
// (its paths and settings), reloading it, repointing the name service or the transfer service
// name and profiling the process are for the host's operator, not for whoever can reach the
// host: `/debug/zk` alone would let a remote caller send every batch, token included, to a
// service of its choosing; the status record and page show the same kind of detail. So while
// `http.admin_loopback_only` is true (the default) these routes answer 403 on every listener
// reachable from the network, with one warning line per refusal naming the route and the peer.
// The decision is made by the listener the request came in on, never by the peer's address. With
// the key false every listener serves them.

#include <string_view>
#include <vector>

#include "core/config.h"
#include "http/http_types.h"

namespace k3::http {

inline constexpr char kAdminRefusedBody[] =
    "forbidden: this route answers only on 127.0.0.1 (http.admin_loopback_only)\n";

// /api/reload, /api/config, /debug/zk, /debug/transfer, everything under /debug/pprof, and the
// agent's status (/api/status and the page at /), which show its addresses, paths and errors.
bool IsAdminPath(std::string_view path);

// `routes` with every admin route wrapped so that it refuses requests from a network listener
// while `config()->http.admin_loopback_only` holds (read at request time, so a reload applies).
std::vector<Route> GuardAdminRoutes(std::vector<Route> routes,
                                    config::ConfigSource config);

}  // namespace k3::http
