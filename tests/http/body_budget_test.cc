// Many big pushed bodies at once against the main route table, through a real HTTP client:
// the server holds at most its budget of bodies, refuses the rest with 503, answers every
// held one at once (a body of '[' is refused by the nesting check before any tree is built),
// and keeps answering query routes meanwhile.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "http/server.h"
#include "http/start_http.h"
#include "testutil/log_capture.h"
#include "route_sources_for_test.h"

namespace k3::http {
namespace {

// Resident size of this process in KiB.
long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(BodyBudgetTest, SixteenBodiesOf32MiBAtOnce) {
  // A refused client writes on after the server closed; that must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  testing::LogCapture logs;
  auto cfg = std::make_shared<config::AgentConfig>();
  cfg->SetIp("127.0.0.2");
  cfg->http.enabled = true;
  config::PublishConfig(cfg);

  ServerOptions options;  // the shipped limits: 32 MiB bodies, 64 MiB held at once
  options.workers = 8;
  NetLoop loop(kNetThreadName);
  HttpServer server(MainRoutes(SourcesForTest(), config::Config), loop, SystemClock(), options);
  int port = 0;
  ASSERT_TRUE(server.Listen("127.0.0.1", 0, &port, ListenerKind::kLoopback).ok());

  constexpr size_t kBody = size_t{32} << 20;
  const std::string chunk(size_t{1} << 20, '[');
  std::atomic<bool> done{false};
  std::atomic<long> peak{RssKiB()};
  const long before = peak.load();
  std::thread sampler([&] {
    while (!done.load()) {
      long now = RssKiB();
      long seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::vector<std::future<int>> pushes;
  for (int i = 0; i < 16; ++i) {
    pushes.push_back(std::async(std::launch::async, [&] {
      httplib::Client http("127.0.0.1", port);
      http.set_read_timeout(30, 0);
      http.set_write_timeout(30, 0);
      auto r = http.Post(
          "/api/update", kBody,
          [&](size_t offset, size_t length, httplib::DataSink& sink) {
            (void)offset;
            sink.write(chunk.data(), std::min(length, chunk.size()));
            return true;
          },
          "application/json");
      // A refused client may see the connection closed while it is still sending.
      return r ? r->status : 0;
    }));
  }
  // Query routes answer all the while.
  int versions = 0;
  for (auto& p : pushes) {
    while (p.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      auto v = httplib::Client("127.0.0.1", port).Get("/api/version");
      ASSERT_TRUE(v);
      EXPECT_EQ(v->status, 200);
      ++versions;
    }
  }
  int parsed = 0;
  int refused = 0;
  for (auto& p : pushes) {
    const int status = p.get();
    if (status == 400) ++parsed;
    if (status == 503 || status == 0) ++refused;
  }
  done = true;
  sampler.join();
  EXPECT_GE(parsed, 1);
  EXPECT_EQ(parsed + refused, 16);
  const long grown_mib = (peak.load() - before) / 1024;
  std::printf("bodies parsed %d, refused %d, version answers %d, RSS +%ld MiB\n", parsed, refused,
              versions, grown_mib);
#if !defined(__SANITIZE_ADDRESS__)
  // Unbounded, this was 16 bodies and their parses: several GB. The budget holds two bodies.
  EXPECT_LT(grown_mib, 300);
#endif
  EXPECT_NE(logs.Text().find("JSON nested deeper than 64 levels"), std::string::npos);
  server.Stop();
}

}  // namespace
}  // namespace k3::http
