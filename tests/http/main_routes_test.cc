// The assembled route tables on real listeners, through a real HTTP client.

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/config.h"
#include "http/server.h"
#include "http/start_http.h"
#include "route_sources_for_test.h"

namespace k3::http {
namespace {

// Publishes the configuration before each test, because the route tables are handed config::Config
// as their source and the /host answer is taken from the address set here.
class MainRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<config::AgentConfig>();
    cfg->SetIp("10.2.3.4");
    cfg->http.enabled = true;
    config::PublishConfig(cfg);
  }
};

TEST_F(MainRoutesTest, MainListenerAnswersTheRouteTable) {
  // Declared before the server, so it is destroyed after it.
  NetLoop loop(kNetThreadName);
  HttpServer server(MainRoutes(SourcesForTest(), config::Config), loop, SystemClock());
  int port = 0;
  // Port 0 lets the system pick a free port, which comes back in port for the client to use.
  ASSERT_TRUE(server.Listen("127.0.0.1", 0, &port).ok());
  httplib::Client http("127.0.0.1", port);

  auto version = http.Get("/api/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->get_header_value("Content-Type"), kJsonType);

  // A known path with the wrong method answers 404, not 405.
  auto wrong_method = http.Post("/api/config", "", "application/json");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 404);
  EXPECT_EQ(wrong_method->body, "404 page not found");

  // The client does not follow redirects by default, so the 301 itself is visible.
  auto slash = http.Get("/api/config/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 301);
  EXPECT_EQ(slash->get_header_value("Location"), "/api/config");

  // An unknown cache type is reported inside a JSON string, quotes included.
  auto cache = http.Get("/api/cache?type=Disk");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->body, R"("No this Map")");

  auto stats = http.Get("/api/stats");
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->body.find(R"("transferconninfo":)"), std::string::npos) << stats->body;

  // An object without a usable value is refused with a plain sentence, not a JSON reply.
  auto update = http.Post("/api/update", "{}", "application/json");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->status, 400);
  EXPECT_EQ(update->body, "value type is not float64 or string");
  server.Stop();
}

TEST_F(MainRoutesTest, BareMetalRoutesServeOnTheAddressGiven) {
  NetLoop loop(kNetThreadName);
  HttpServer server(BareMetalListenerRoutes(SourcesForTest(), config::Config), loop, SystemClock());
  int port = 0;
  ASSERT_TRUE(server.Listen("127.0.0.1", 0, &port).ok());
  httplib::Client http("127.0.0.1", port);
  auto host = http.Get("/host");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->body, R"("10.2.3.4")");
  auto bad = http.Post("/heartbeat", "not json", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find("110102"), std::string::npos) << bad->body;
  // The main table answers this path with 200; a 404 here shows that the two listeners do not
  // share routes.
  auto unknown = http.Get("/api/version");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  server.Stop();
}

}  // namespace
}  // namespace k3::http
