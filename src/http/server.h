#pragma once

// The HTTP server behind the local API: one route table served on one or more listeners.
//
// Network input and output are event-driven: one epoll thread drives every listener of every
// server given the same network loop (net_loop.h; the agent has one), so neither a listener nor an idle keep-alive connection
// costs a thread. A request is read whole, body included, on the network thread; then the
// connection is suspended and the handler runs on a pool of worker threads shared by all
// listeners of the server, because handlers may block for many seconds. When the handler
// returns, the connection is resumed and the answer sent. A route with a deferred handler
// (http_types.h) frees its worker as soon as the handler has started its work: the answer
// comes later from whichever thread finishes it (a forwarding call's completion), and only
// then is the connection resumed.
//
// Common behaviour of every listener:
// - routes match on the method and the exact path; anything else answers 404 with the text
//   "404 page not found";
// - a path that differs from a route of the same method only by a trailing slash is
//   redirected to the route (301 for GET, 307 for other methods, query kept);
// - a handler that throws answers 500 with an empty body, and a report of the request and the
//   fault goes to standard error; the server goes on;
// - no access log is written.
//
// Every listener is bounded (ServerOptions): the request head, the body, idle time and the
// number of connections, so that a network-reachable listener cannot be made to hold
// unbounded memory or sockets.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/clock.h"
#include "http/http_types.h"
#include "http/net_loop.h"

namespace k3::http {

namespace detail {
class ServerCore;
}  // namespace detail

// What a listener is, as far as the routes care.
enum class ListenerKind {
  kNetwork,   // reachable from other hosts (the configured address, the bare-metal address)
  kLoopback,  // 127.0.0.1: only processes of this host reach it
};

struct ServerOptions {
  // Request line plus headers. This is the per-connection memory of the HTTP library, which
  // also holds its own bookkeeping, so a head somewhat smaller than this is refused too
  // (status 431). Browsers and tools send a few KiB at most.
  size_t max_head_bytes = 64 * 1024;
  // Request body; larger bodies answer 413. The biggest legitimate bodies are metric batches
  // pushed by local programs, a few MiB at most.
  size_t max_body_bytes = 32 * 1024 * 1024;
  // Request bodies held at once across every connection of this server, from the moment a
  // request announces its length until its answer is queued. A request that would go over
  // answers 503 and its connection is closed.
  size_t max_inflight_body_bytes = 64 * 1024 * 1024;
  // Seconds without any traffic after which a connection is closed (0: never). Applies to
  // idle keep-alive connections and to clients that stall while sending a request; not to a
  // request whose handler is running.
  int idle_timeout_seconds = 120;
  // Connections open at once per listener; further ones are accepted and closed at once. With
  // the head limit this bounds what idle or slow clients can make a listener hold.
  int max_connections = 1024;
  // Worker threads running handlers, shared by every listener of the server: at most
  // `workers` run, `keep_workers` are kept however idle, and the others start when a request
  // finds every worker busy and end after `worker_idle` without one (base/elastic_pool.h).
  int workers = 16;
  int keep_workers = 1;
  std::chrono::milliseconds worker_idle{60'000};
  // The workers' thread name (thread_name.h: at most 15 bytes are kept).
  std::string worker_name = "k3-http-work";
};

// Thread-safe. The route table is fixed at construction; listeners are added by Listen() and
// removed only by Stop().
class HttpServer {
 public:
  // `loop` drives the listeners; `clock` gives the time stamp of fault reports. Both must
  // outlive the server.
  HttpServer(std::vector<Route> routes, NetLoop& loop, Clock& clock, ServerOptions options = {});
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens a listener on `ip` (an IPv4 or IPv6 literal; empty = every IPv4 address) and `port`
  // (0 = chosen by the system; the bound port is stored in `*bound_port` when given) and
  // serves the route table on it until Stop(). Returns at once; serving runs on the network
  // thread and the server's workers. May be called several times for different addresses. A failure is returned as
  // text like "listen tcp 1.2.3.4:80: bind: cannot assign requested address". `kind` is handed
  // to the handlers in Request::listener; it is what the caller says, not derived from `ip`.
  Status Listen(const std::string& ip, int port, int* bound_port = nullptr,
                ListenerKind kind = ListenerKind::kNetwork);

  // Closes every listener and connection after the running and queued handlers have
  // finished and every deferred answer has come; later Listen() calls fail. For tests, and for a server none of whose listeners
  // could start: the agent serves until the process ends.
  void Stop();

  // Requests whose handler answered but whose client had left (or reset the connection)
  // before the answer was written whole: the handler's worker and the connection were freed
  // all the same.
  uint64_t AnswersLost() const;

 private:
  std::unique_ptr<detail::ServerCore> core_;
};

}  // namespace k3::http
