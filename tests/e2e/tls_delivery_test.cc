// TLS to the back end against the real sink executable. First the delivery parts: the receive
// queue, the transfer client over a pool with transfer.tls credentials, and the resend store. A
// sink whose certificate the agent can verify receives the batch; one it cannot verify gets
// nothing, the failure is logged as a certificate problem and the whole batch lands in the
// resend store. Then the real agent executable against a TLS-only sink that requires client
// certificates, found through ZooKeeper as both services.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "delivery/receive_data.h"
#include "delivery/resend_store.h"
#include "delivery/transfer_client.h"
#include "discovery/channel_credentials.h"
#include "discovery/grpc_cache.h"
#include "discovery/name_container.h"
#include "testutil/log_capture.h"
#include "testutil/manual_clock.h"
#include "testutil/subprocess.h"
#include "testutil/temp_dir.h"
#include "testutil/test_certs.h"
#include "testutil/zk_server.h"

namespace k3 {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;

// Checks TLS delivery by counting where samples end up. The first test wires the delivery objects
// together in this process, puts exactly one batch into the receive queue and compares the lines
// in the sink's record with those in the resend directory; the batch must be whole in one place
// and absent from the other. The second test runs the agent as its own process and reads the
// sink's counters over its control port. Both take their certificates from the fixture, which
// makes two unrelated sets, so a trust failure can be produced by choosing the other set.
constexpr int kSamples = 10;  // one batch

// Non-empty lines of a file, or of every file of a directory.
int CountLines(const std::filesystem::path& p) {
  // The error_code overloads report a missing path instead of throwing, which matters because
  // callers poll before the record or the resend directory need exist. A path that is not yet a
  // directory is treated as a single file.
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(p, ec)) {
    for (const auto& e : std::filesystem::directory_iterator(p, ec)) files.push_back(e.path());
  } else {
    files.push_back(p);
  }
  int n = 0;
  for (const auto& f : files) {
    std::istringstream in(ReadFile(f));
    // getline also yields a last line that has no line end yet, so such a line is counted.
    for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
  }
  return n;
}

class TlsDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both sets are written to the same directory; the names a and b tell them apart.
    auto a = testing::MakeCertSet(dir_.path(), "a");
    ASSERT_TRUE(a.ok()) << a.error();
    auto b = testing::MakeCertSet(dir_.path(), "b");
    ASSERT_TRUE(b.ok()) << b.error();
    a_ = *a;
    b_ = *b;
  }

  testing::TempDir dir_;
  testing::CertSet a_;  // the agent trusts this CA
  testing::CertSet b_;  // an unrelated CA
};

TEST_F(TlsDeliveryTest, VerifiedSinkReceivesTheBatchAnyOtherRefusesAndTheBatchIsStored) {
  // Each refusal has one cause. In the second case the sink demands no client certificate, so only
  // the agent's check of the server can fail; in the third the server certificate comes from the
  // trusted CA, so only the absent client certificate is left.
  struct Case {
    const char* name;
    std::vector<std::string> sink_tls;  // the sink's flags
    bool client_cert;                   // the agent presents a.client_cert
    bool delivered;
    const char* log_text;  // also in the log when not delivered
  } cases[] = {
      {"sink from the trusted CA, client certificates required",
       {"--tls-cert", a_.server_cert, "--tls-key", a_.server_key, "--tls-client-ca", a_.ca},
       true,
       true,
       ""},
      {"sink certificate from another CA",
       {"--tls-cert", b_.server_cert, "--tls-key", b_.server_key},
       true,
       false,
       "certificate verify failed"},
      {"sink requires a client certificate the agent does not have",
       {"--tls-cert", a_.server_cert, "--tls-key", a_.server_key, "--tls-client-ca", a_.ca},
       false,
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture and a fresh directory for each case keep log text and line counts of an
    // earlier case from satisfying a later one.
    testing::LogCapture logs;
    testing::TempDir run;
    const std::filesystem::path record = run.path() / "sink.jsonl";
    std::vector<std::string> argv = {K3_SINK_BIN, "--port",       "0", "--control-port", "0",
                                     "--record",  record.string()};
    argv.insert(argv.end(), c.sink_tls.begin(), c.sink_tls.end());
    testing::Subprocess sink(argv);
    ASSERT_TRUE(sink.WaitForStdout("\n", 20s)) << sink.Stderr();
    int port = 0;
    ASSERT_EQ(std::sscanf(sink.Stdout().c_str(), "sink listening on 127.0.0.1:%d", &port), 1);

    auto cfg = std::make_shared<config::AgentConfig>();
    cfg->SetIp("127.0.0.1");
    cfg->transfer.enabled = true;
    // The sink's address is set directly, so this test needs no ZooKeeper.
    cfg->transfer.addr = "127.0.0.1:" + std::to_string(port);
    cfg->transfer.timeout = 5;
    cfg->transfer.tls.ca = a_.ca;
    if (c.client_cert) {
      cfg->transfer.tls.cert = a_.client_cert;
      cfg->transfer.tls.key = a_.client_key;
    }
    // The batch size equals the number of samples put below, so the tenth sample completes the
    // batch.
    cfg->package.size = kSamples;
    cfg->package.frequency = 3600;  // the full batch is sent, never a partial one
    cfg->resend.enabled = true;
    cfg->resend.splittime = 3600;
    cfg->resend.retentiontime = 3600;
    cfg->resend.datadir = (run.path() / "resend").string();
    // The lambda holds its own shared_ptr, so every caller gets this same object, and it lives as
    // long as the lambda does.
    config::ConfigSource source = [cfg] { return cfg; };

    // Loading must succeed in all three cases, so that a later refusal comes from the connection
    // and not from unreadable certificate files.
    auto creds = discovery::ChannelCredentials("transfer.tls", cfg->transfer.tls);
    ASSERT_TRUE(creds.ok()) << creds.error();
    discovery::NameContainer names(SystemRandom());
    discovery::GrpcCache pool(names, discovery::CreationMeter{}, SystemClock(), SystemRandom(),
                              [] { return std::string("127.0.0.1"); });
    // The credentials are in place before the first Put, since the client draws its channels from
    // this pool.
    pool.SetCredentials(*creds);
    delivery::DeliveryStats stats;
    delivery::TransferClient client(names, pool, source, stats, SystemClock());

    testing::ManualClock clock;   // the flush task never ticks
    testing::FakeRandom no_wait;  // retries follow at once
    delivery::ResendStore store(
        client, clock, no_wait,
        [cfg] {
          return delivery::ResendSettings{cfg->resend.splittime, cfg->resend.retentiontime,
                                          cfg->resend.datadir};
        },
        stats);
    // Declared after the client, store, stats and clock it is given, so it is destroyed before
    // them.
    delivery::ReceiveData receive(
        kSamples, client,
        store, stats, clock, no_wait, source, [](std::string_view) {});
    receive.StartConsumer(kSamples);
    receive.StartFlushTicks(cfg->package.frequency);
    for (int i = 0; i < kSamples; ++i) {
      // The seq tag differs for each sample, from seq=0 to seq=9, so no two samples in the batch
      // are identical.
      auto s = NewMetricValue("tls.sample", i, "gauge", "seq=" + std::to_string(i));
      s->set_endpoint("127.0.0.1");
      ASSERT_TRUE(receive.Put(std::move(s)));
    }

    const std::filesystem::path resend = cfg->resend.datadir;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polling both places lets one loop serve both outcomes: it ends once either holds ten lines.
    // On a timeout it simply falls through, and the counts below report what is missing. The
    // deadline uses the real steady clock because the manual one does not advance by itself.
    while (std::chrono::steady_clock::now() < deadline && CountLines(record) < kSamples &&
           CountLines(resend) < kSamples) {
      std::this_thread::sleep_for(50ms);
    }
    // The flush task waits on the manual clock, so the clock is released before Stop. The receiver
    // is stopped ahead of the store because it hands failed batches to it.
    clock.Release();
    receive.Stop();
    store.Stop();

    // Together the two counts also rule out a split or doubled batch: delivered means 10 and 0,
    // refused means 0 and 10.
    EXPECT_EQ(CountLines(record), c.delivered ? kSamples : 0);
    EXPECT_EQ(CountLines(resend), c.delivered ? 0 : kSamples);
    if (!c.delivered) {
      const std::string text = logs.Text();
      // Both refusals must surface as the gRPC code Unavailable; the reason, where the case names
      // one, is looked for separately.
      const std::string line = "[grpc][Update] sender to transfer: " + cfg->transfer.addr +
                               " failed: rpc error: code = Unavailable desc = ";
      EXPECT_NE(text.find(line), std::string::npos) << text;
      EXPECT_NE(text.find(c.log_text), std::string::npos) << text;
    }
    sink.Signal(SIGTERM);
    EXPECT_EQ(sink.Wait(20s), 0);
  }
}

TEST_F(TlsDeliveryTest, AgentReachesBothServicesOverTlsWithItsClientCertificate) {
  testing::ZkServer zk;
  Status zk_started = zk.Start();
  ASSERT_TRUE(zk_started.ok()) << zk_started.error();
  // One sink process stands for both services, so the transfer and heartbeat channels meet the
  // same client certificate requirement.
  testing::Subprocess sink({K3_SINK_BIN, "--port", "0", "--control-port", "0", "--tls-cert",
                            a_.server_cert, "--tls-key", a_.server_key, "--tls-client-ca", a_.ca,
                            "--zk", zk.ConnStr(), "--register", "/kestrel3/transfer", "--register",
                            "/kestrel3/heartbeat"});
  ASSERT_TRUE(sink.WaitForStdout("\n", 20s)) << sink.Stderr();
  int port = 0, control_port = 0;
  // Both numbers must parse, hence the 2. The control port is needed here because the counters are
  // read through it, over plain HTTP.
  ASSERT_EQ(
      std::sscanf(sink.Stdout().c_str(), "sink listening on 127.0.0.1:%d control 127.0.0.1:%d",
                  &port, &control_port),
      2);

  // Doubled braces are fmt escapes and come out as single ones. The finished object is inserted
  // into both the heartbeat and the transfer section, so both use the same three files.
  const std::string tls = fmt::format(R"({{"ca": "{}", "cert": "{}", "key": "{}"}})", a_.ca,
                                      a_.client_cert, a_.client_key);
  // With a package size of 1 a single load sample already fills a batch, so the test need not wait
  // for more to gather.
  const std::string cfg =
      dir_.Write("cfg.json", fmt::format(R"({{
    "ip": "127.0.0.1", "zk": "{zk}",
    "heartbeat": {{"ns": "/kestrel3/heartbeat", "timeout": 5, "alive_interval": 1, "tls": {tls}}},
    "transfer": {{"ns": "/kestrel3/transfer", "enabled": true, "timeout": 5, "tls": {tls}}},
    "interval": {{"load": 1}},
    "log": {{"logdir": "{logdir}", "logprefix": "agent_", "logsuffix": ".log", "logsize": 10,
             "loglevel": "INFO"}},
    "package": {{"size": 1, "frequency": 1, "queuelen": 1000}}
  }})",
                                         fmt::arg("zk", zk.ConnStr()), fmt::arg("tls", tls),
                                         fmt::arg("logdir", (dir_.path() / "log").string())));
  testing::Subprocess agent({K3_AGENT_BIN, "-c", cfg}, dir_.path().string());

  // Batches, a version report and a liveness signal, each only possible over a verified TLS
  // channel with the client certificate.
  httplib::Client control("127.0.0.1", control_port);
  json::Json stats;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // All three counters must be at least 1 in the same reply. After 60 s the loop leaves anyway, so
  // that the separate expectations below show which counter stayed behind.
  for (;;) {
    auto res = control.Get("/stats");
    ASSERT_TRUE(res && res->status == 200);
    auto doc = json::Parse(res->body);
    ASSERT_TRUE(doc.ok()) << res->body;
    stats = *doc;
    if ((stats["samples"] >= 1 && stats["versionReports"] >= 1 && stats["heartbeats"] >= 1) ||
        std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(stats["samples"], 1) << stats.dump() << agent.Stderr();
  EXPECT_GE(stats["versionReports"], 1) << stats.dump();
  EXPECT_GE(stats["heartbeats"], 1) << stats.dump();
  // The counters show that calls arrived; this line shows that the heartbeat settings were read as
  // verified TLS with exactly these CA and client certificate paths.
  EXPECT_NE(agent.Stderr().find("[INFO][config][LoadTls] heartbeat.tls: TLS, server verified "
                                "against " +
                                a_.ca + ", client certificate " + a_.client_cert),
            std::string::npos)
      << agent.Stderr();

  // The agent is stopped while its sink is still running, so its shutdown does not face a vanished
  // back end.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0);
  sink.Signal(SIGTERM);
  EXPECT_EQ(sink.Wait(20s), 0);
}

}  // namespace
}  // namespace k3
