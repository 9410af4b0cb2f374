// The status page in a real browser: the real agent against a real ZooKeeper and the real sink,
// its page at http://127.0.0.1:<port>/ rendered by headless Chromium, the rendered DOM checked
// for every section and for values the agent reports, and a screenshot saved
// (<build>/status-page.png; docs/status-page.png is a copy). agent -status asks the same agent.
// Skipped when Chromium is not installed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/json.h"
#include "testutil/eventually.h"
#include "testutil/loopback_listener.h"
#include "testutil/subprocess.h"
#include "testutil/temp_dir.h"
#include "testutil/zk_server.h"

namespace k3 {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Runs one agent and compares the ways its state can be seen from outside. A status document is
// polled over HTTP until it shows a delivery, and that last snapshot is the reference for what
// follows: its health state, service instance and resend directory must reappear in the DOM, and
// its health state decides the exit status and first line expected from the command line. The
// order matters: the sink must be registered in ZooKeeper before the agent looks for it, and the
// agent must have delivered before the browser opens the page.
std::string FindChromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    // X_OK asks for execute permission, so a file that exists but cannot be run is passed over.
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

TEST(StatusPageBrowserTest, PageRendersHealthServicesBacklogAndCharts) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed (apt-get install chromium, or "
                    "scripts/install-deps.sh): the status page is not checked in a browser";
  }
  // Locals are destroyed in reverse order, so the agent and sink objects go before the ZooKeeper
  // server and the directory they use.
  testing::TempDir dir;
  testing::ZkServer zk;
  Status zk_started = zk.Start();
  ASSERT_TRUE(zk_started.ok()) << zk_started.error();
  const std::string record = (dir.path() / "sink.jsonl").string();
  // Port 0 lets the system choose; the agent learns the address through the two registered paths,
  // so the test never parses it.
  testing::Subprocess sink({K3_SINK_BIN, "--port", "0", "--control-port", "0", "--record", record,
                            "--zk", zk.ConnStr(), "--register", "/kestrel3/transfer",
                            "--register", "/kestrel3/heartbeat"});
  ASSERT_TRUE(sink.WaitForStdout("\n", 20s)) << sink.Stderr();

  int http_port = 0;
  {
    // The inner scope ends the probe's life before the agent starts, leaving the port for the
    // agent to bind.
    testing::LoopbackListener probe;
    http_port = probe.port();
  }
  const std::string cfg = dir.Write("cfg.json", fmt::format(R"({{
    "ip": "127.0.0.2", "zk": "{zk}",
    "heartbeat": {{"ns": "/kestrel3/heartbeat", "enabled": true, "timeout": 5,
                   "alive_interval": 2}},
    "transfer": {{"ns": "/kestrel3/transfer", "enabled": true, "interval": 2, "timeout": 5}},
    "interval": {{"cpu": 2, "net": 2, "mem": 2, "load": 2, "diskio": 2, "agent": 2}},
    "log": {{"logdir": "{logdir}", "logprefix": "agent_", "logsuffix": ".log", "logsize": 10,
             "logtotalsize": 100, "loglevel": "INFO"}},
    "http": {{"enabled": true, "listen_port": {http}}},
    "package": {{"size": 200, "frequency": 1, "queuelen": 10000}},
    "resend": {{"enabled": true, "splittime": 60, "retentiontime": 3600, "datadir": "{resend}"}}
  }})",
                                                            fmt::arg("zk", zk.ConnStr()),
                                                            fmt::arg("http", http_port),
                                                            fmt::arg("logdir", (dir.path() / "log").string()),
                                                            fmt::arg("resend", (dir.path() / "resend").string())));
  testing::Subprocess agent({K3_AGENT_BIN, "-c", cfg}, dir.path().string());
  ASSERT_TRUE(agent.WaitForStdout("[main] start agent success\n", 60s))
      << agent.Stdout() << agent.Stderr();

  // Wait until the agent has delivered and its one-second loop has a few busy points.
  httplib::Client api("127.0.0.1", http_port);
  // Declared outside the lambda so that the last parsed document survives the polling, both for
  // the comparisons below and for the failure message.
  json::Json status;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = api.Get("/api/status");
        if (!r || r->status != 200) return false;
        auto doc = json::Parse(r->body);
        if (!doc.ok()) return false;
        status = *doc;
        // The delivered count is read only once last_success is a number, because && stops at the
        // first false operand.
        return status["services"]["transfer"]["last_success"].is_number() &&
               status["per_minute"]["delivered"].back().get<int64_t>() > 0;
      },
      120s))
      << status.dump();

  // The rendered DOM.
  const std::string url = fmt::format("http://127.0.0.1:{}/", http_port);
  // Shared by both browser runs. The profile lives in the temporary directory, so a user's own
  // Chromium profile is neither read nor changed.
  const std::vector<std::string> flags = {chromium, "--headless", "--no-sandbox", "--disable-gpu",
                                          "--no-first-run", "--user-data-dir=" + (dir.path() / "chromium").string()};
  std::vector<std::string> dump = flags;
  dump.insert(dump.end(), {"--dump-dom", url});
  testing::Subprocess browser(dump);
  ASSERT_EQ(browser.Wait(120s), 0) << browser.Stderr();
  const std::string dom = browser.Stdout();
  for (const char* part : {"id=\"health\"", "id=\"health-state\"", "id=\"services\"",
                           "id=\"resend\"", "id=\"busy\"", "id=\"throughput\"", "CPU busy",
                           "Disk busy", "<svg", "<polyline", "produced / delivered / stored"}) {
    EXPECT_NE(dom.find(part), std::string::npos) << part << "\n" << dom;
  }
  const std::string state = status["health"]["state"].get<std::string>();
  // The text is matched from the end of the tag to the next one: for state ok the page must
  // contain id="health-state">ok<, so a longer word starting with ok would not pass.
  EXPECT_NE(dom.find(fmt::format("id=\"health-state\">{}<", state)), std::string::npos) << dom;
  EXPECT_NE(dom.find(status["services"]["transfer"]["instance"].get<std::string>()),
            std::string::npos)
      << dom;
  EXPECT_NE(dom.find(status["resend"]["transfer"]["dir"].get<std::string>()), std::string::npos);

  // The picture, for the README.
  const std::filesystem::path shot = std::filesystem::path(K3_BINARY_DIR) / "status-page.png";
  // A picture left by an earlier run would otherwise satisfy the size check below; removing a file
  // that does not exist is no error.
  std::filesystem::remove(shot);
  std::vector<std::string> picture = flags;
  picture.insert(picture.end(), {"--screenshot=" + shot.string(), "--window-size=1280,1400",
                                 "--hide-scrollbars", url});
  testing::Subprocess camera(picture, dir.path().string());
  ASSERT_EQ(camera.Wait(120s), 0) << camera.Stderr();
  // If no picture was written, file_size throws and the test fails as well.
  EXPECT_GT(std::filesystem::file_size(shot), 10'000u);

  // agent -status asks the same agent.
  testing::Subprocess ask({K3_AGENT_BIN, "-status", "-c", cfg});
  const int exit_status = ask.Wait(60s);
  // Only the state ok maps to exit status 0; any other state must give 1.
  EXPECT_EQ(exit_status, state == "ok" ? 0 : 1) << ask.Stdout();
  // rfind with position 0 can match only at the very start, so the health line must come first in
  // the output.
  EXPECT_EQ(ask.Stdout().rfind("health: " + state + "\n", 0), 0u) << ask.Stdout();
  EXPECT_EQ(ask.Stdout().find("\033["), std::string::npos);  // not a terminal: no colour
}

}  // namespace
}  // namespace k3
