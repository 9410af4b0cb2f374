// Admin routes on the network listener and on the loopback listener, with the key on and off,
// through a real HTTP client.

#include "http/admin_guard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "core/config.h"
#include "http/server.h"
#include "http/start_http.h"
#include "testutil/log_capture.h"
#include "route_sources_for_test.h"

namespace k3::http {
namespace {

constexpr char kZk[] = "127.0.0.1:2181";

// The flag says that the route is an admin one; whether it is refused also depends on the key and
// the listener.
struct Case {
  const char* method;
  const char* target;
  bool admin;
};

// /api/reload is asked only where it must be refused: allowed, it would load a file.
const Case kCases[] = {
    {"GET", "/api/config", true},
    {"GET", "/debug/zk?addr=127.0.0.9:2181", true},
    {"GET", "/debug/transfer?addr=/elsewhere", true},
    {"GET", "/debug/pprof/", true},
    {"GET", "/debug/pprof/cmdline", true},
    {"POST", "/debug/pprof/symbol", true},
    {"GET", "/api/status", true},
    {"GET", "/", true},
    {"GET", "/api/version", false},
    {"GET", "/api", false},
    {"GET", "/api/collect", false},
    {"GET", "/api/cache?type=x", false},
};

class AdminGuardTest : public ::testing::Test {
 protected:
  // Replaces the process-wide configuration, so it also undoes what an allowed /debug/zk or
  // /debug/transfer request changed in the previous round.
  void Publish(bool admin_loopback_only) {
    auto cfg = std::make_shared<config::AgentConfig>();
    cfg->SetIp("127.0.0.2");
    cfg->SetZk(kZk);
    cfg->SetTransferNs("/kestrel3/transfer");
    cfg->http.enabled = true;
    cfg->http.admin_loopback_only = admin_loopback_only;
    config::PublishConfig(cfg);
  }
  testing::LogCapture logs_;
};

TEST_F(AdminGuardTest, RouteByListenerByKey) {
  NetLoop loop(kNetThreadName);
  // The routes get the function config::Config and not a snapshot, so a later Publish takes effect
  // on the running server.
  HttpServer server(MainRoutes(SourcesForTest(), config::Config), loop, SystemClock());
  int network_port = 0;
  int loopback_port = 0;
  // Port 0 lets the system choose, and the chosen port is written back. Both addresses are in the
  // loopback range, so it is the ListenerKind given here, not the address, that separates the two.
  ASSERT_TRUE(server.Listen("127.0.0.2", 0, &network_port, ListenerKind::kNetwork).ok());
  ASSERT_TRUE(server.Listen("127.0.0.1", 0, &loopback_port, ListenerKind::kLoopback).ok());

  // Two key settings, two listeners and twelve routes make 48 requests. Refusals are expected in
  // one round, key on and network listener, for its eight admin routes.
  for (bool key : {true, false}) {
    for (bool loopback : {false, true}) {
      Publish(key);
      httplib::Client http(loopback ? "127.0.0.1" : "127.0.0.2",
                           loopback ? loopback_port : network_port);
      for (const Case& c : kCases) {
        SCOPED_TRACE(fmt::format("key={} loopback={} {} {}", key, loopback, c.method, c.target));
        auto r = std::string(c.method) == "GET" ? http.Get(c.target)
                                                : http.Post(c.target, "0x1", "text/plain");
        // This fails when no HTTP answer came back; a 403 is still an answer and passes.
        ASSERT_TRUE(r);
        const bool refused = c.admin && key && !loopback;
        EXPECT_EQ(r->status, refused ? 403 : 200) << r->body;
        if (refused) {
          EXPECT_EQ(r->body, kAdminRefusedBody);
          EXPECT_EQ(config::Config()->Zk(), kZk);
          EXPECT_EQ(config::Config()->TransferNs(), "/kestrel3/transfer");
        }
      }
    }
  }

  // The reload route is refused like the others, and each refusal is one warning line naming
  // the route and the peer.
  Publish(true);
  // The loop ended with the key off, so it had to be published again as on before this request.
  httplib::Client network("127.0.0.2", network_port);
  auto reload = network.Get("/api/reload");
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 403);
  const std::string text = logs_.Text();
  // The peer is matched by its first three octets, since the client's source address is left to
  // the system.
  EXPECT_NE(text.find("[WARN][http][admin] refused GET /api/reload from 127.0.0."),
            std::string::npos)
      << text;
  // This refusal comes from the loop above. The request had ?addr=..., but the logged route stops
  // at the path.
  EXPECT_NE(text.find("[WARN][http][admin] refused GET /debug/zk from 127.0.0."),
            std::string::npos)
      << text;
  server.Stop();
}

TEST(AdminPathTest, WhatCountsAsAdmin) {
  // "/" counts as itself and not as a prefix, otherwise the whole second list would be admin. The
  // pprof rule covers the path and what lies below it, but ends at a slash: /debug/pprof/heap
  // matches and /debug/pprofx does not.
  for (const char* p : {"/api/reload", "/api/config", "/api/status", "/", "/debug/zk",
                        "/debug/transfer", "/debug/pprof", "/debug/pprof/", "/debug/pprof/heap"}) {
    EXPECT_TRUE(IsAdminPath(p)) << p;
  }
  for (const char* p : {"/api", "/api/update", "/api/upload", "/api/stats", "/api/metrics",
                        "/api/cache", "/api/version", "/api/collect", "/host", "/upload",
                        "/debug/pprofx"}) {
    EXPECT_FALSE(IsAdminPath(p)) << p;
  }
}

}  // namespace
}  // namespace k3::http
