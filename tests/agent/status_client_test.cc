// agent -status against what may answer on the port: the agent (healthy or not), nothing, an
// HTTP server that is not the agent, and a TCP server that speaks no HTTP.

#include "agent/status_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "http/server.h"
#include "http/status_routes.h"
#include "testutil/loopback_listener.h"
#include "testutil/status_rig.h"

namespace k3::agent {
namespace {

// Serves `routes` on 127.0.0.1 and returns the port.
int Serve(http::HttpServer& server) {
  int port = 0;
  EXPECT_TRUE(server.Listen("127.0.0.1", 0, &port, http::ListenerKind::kLoopback).ok());
  return port;
}

TEST(StatusClientTest, AgentAnswersExitFollowsHealth) {
  // The agent's own routes over real objects; without a ZooKeeper session it is degraded.
  testing::StatusRig rig;
  const status::StatusSources sources = rig.Sources();
  http::NetLoop loop(http::kNetThreadName);
  http::HttpServer agent(http::StatusRoutes(sources), loop, SystemClock());
  const StatusOutcome degraded = RunStatusClient(Serve(agent), /*colour=*/false);
  EXPECT_EQ(degraded.exit_status, 1) << degraded.output;
  EXPECT_EQ(degraded.output.rfind("health: degraded\n  - zookeeper: no session", 0), 0u)
      << degraded.output;
  EXPECT_NE(degraded.output.find("\nservices\n  transfer "), std::string::npos);
  agent.Stop();

  http::HttpServer healthy({{"GET", "/api/status", [](const http::Request&) {
                               return http::Response::Json(
                                   200, R"({"health":{"reasons":[],"state":"ok"},"version":"2.4.3"})");
                             }}},
                           loop, SystemClock());
  const StatusOutcome ok = RunStatusClient(Serve(healthy), /*colour=*/false);
  EXPECT_EQ(ok.exit_status, 0) << ok.output;
  EXPECT_EQ(ok.output.rfind("health: ok\n", 0), 0u) << ok.output;
  healthy.Stop();
}

TEST(StatusClientTest, NoAgentAnswersExitTwo) {
  // Nothing listens.
  int closed = 0;
  {
    testing::LoopbackListener l;
    closed = l.port();
  }
  StatusOutcome out = RunStatusClient(closed, false);
  EXPECT_EQ(out.exit_status, 2);
  EXPECT_EQ(out.output.rfind(fmt::format("agent not running or not reachable on 127.0.0.1:{}: ",
                                         closed),
                             0),
            0u)
      << out.output;

  // An HTTP server that is not the agent.
  http::NetLoop loop(http::kNetThreadName);
  http::HttpServer other({{"GET", "/", [](const http::Request&) {
                             return http::Response::Text(200, "hello");
                           }},
                          {"GET", "/api/status", [](const http::Request&) {
                             return http::Response::Json(200, R"({"status":"fine"})");
                           }}},
                         loop, SystemClock());
  const int other_port = Serve(other);
  out = RunStatusClient(other_port, false);
  EXPECT_EQ(out.exit_status, 2);
  EXPECT_EQ(out.output.rfind("something else answers on 127.0.0.1:", 0), 0u) << out.output;
  other.Stop();
  http::HttpServer missing({}, loop, SystemClock());
  out = RunStatusClient(Serve(missing), false);
  EXPECT_EQ(out.exit_status, 2);
  EXPECT_NE(out.output.find("HTTP status 404"), std::string::npos) << out.output;
  missing.Stop();

  // A TCP server that answers garbage and closes.
  testing::LoopbackListener garbage;
  std::thread server([fd = garbage.fd()] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[512];
    (void)::recv(c, buf, sizeof buf, 0);
    const char reply[] = "\x01\x02 not http at all\r\n\r\n";
    (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(c);
  });
  out = RunStatusClient(garbage.port(), false);
  server.join();
  EXPECT_EQ(out.exit_status, 2);
  EXPECT_EQ(out.output.rfind(fmt::format("agent not running or not reachable on 127.0.0.1:{}",
                                         garbage.port()),
                             0),
            0u)
      << out.output;

  EXPECT_EQ(RunStatusClient(0, false).exit_status, 2);
}

}  // namespace
}  // namespace k3::agent
