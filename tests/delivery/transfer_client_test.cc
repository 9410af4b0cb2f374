#include "delivery/transfer_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/metric_value.h"
#include "log/logger.h"
#include "testutil/loopback_listener.h"
#include "testutil/temp_dir.h"
#include "testutil/test_rpc_server.h"

namespace k3::delivery {
namespace {

using discovery::CreationMeter;
using discovery::GrpcCache;
using discovery::NameContainer;
using discovery::NameNodeContent;
using nlohmann::json;

constexpr const char* kAgentIp = "10.1.2.3";
// The two tokens differ from each other, so a test can tell which one went out, and from the other
// text used here, so a search of the logs finds them just when a token was written.
constexpr const char* kAgentToken = "agentTok42";
constexpr const char* kPushToken = "pushSecret9";

// Canonical lower-case version-4 UUID text: 8-4-4-4-12 hexadecimal digits, version nibble 4,
// variant 8, 9, a or b.
bool IsSessionId(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = s[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (hyphen ? c != '-' : !hex) return false;
  }
  // Index 14 opens the third group (8 + 1 + 4 + 1) and index 19 the fourth (14 + 4 + 1): the
  // version and variant digits.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// Resumes one character after the last hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Thread-safe: shared by the test thread and the server's threads under mu_.
class Recorder {
 public:
  grpc::Status Update(const kestrel3::TransferRequest& req, kestrel3::TransferResponse* resp) {
    std::lock_guard lock(mu_);
    // Copied, so that the record does not depend on the lifetime of the call's own request.
    updates_.push_back(req);
    *resp = answer_;
    // Must follow the assignment above, which replaces the whole message and would wipe an id set
    // earlier.
    resp->set_sessionid(req.sessionid());
    return grpc::Status::OK;
  }
  grpc::Status StringUpdate(const kestrel3::TransferStringRequest& req,
                            kestrel3::TransferStringResponse* resp) {
    std::lock_guard lock(mu_);
    string_updates_.push_back(req);
    // The total is the number of samples received; what Answer sets is used by Update alone.
    resp->set_total(req.metricvalues_size());
    resp->set_sessionid(req.sessionid());
    return grpc::Status::OK;
  }
  // Holds for all later Update calls until it is set again. Without it the service answers with
  // zero counts.
  void Answer(int64_t total, int64_t invalid, int64_t latency) {
    std::lock_guard lock(mu_);
    answer_.set_total(total);
    answer_.set_invalid(invalid);
    answer_.set_latency(latency);
  }
  // Returns a snapshot copied under the lock; call it again to see requests that arrived later.
  std::vector<kestrel3::TransferRequest> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::vector<kestrel3::TransferStringRequest> StringUpdates() {
    std::lock_guard lock(mu_);
    return string_updates_;
  }

 private:
  std::mutex mu_;
  // Guarded by mu_.
  kestrel3::TransferResponse answer_;
  std::vector<kestrel3::TransferRequest> updates_;
  std::vector<kestrel3::TransferStringRequest> string_updates_;
};

// Thread-safe. A transfer service on 127.0.0.1 that records what it receives.
struct FakeTransfer {
  static testing::TestRpcHandlers HandlersOf(Recorder& r) {
    testing::TestRpcHandlers h;
    h.update = [&r](const auto& req, auto* resp) { return r.Update(req, resp); };
    h.string_update = [&r](const auto& req, auto* resp) { return r.StringUpdate(req, resp); };
    return h;
  }
  std::string addr() const { return server.address(); }

  // Must stay above server, whose handlers keep a reference to it: members are built in this order
  // and destroyed in reverse, so the recorder outlives the server.
  Recorder rec;
  testing::TestRpcServer server{HandlersOf(rec)};
};

// Each sample can be told by its name and value: index 1 is sys.host.m1 with 1.5.
Batch MakeBatch(int n) {
  Batch b;
  for (int i = 0; i < n; ++i) {
    b.push_back(NewMetricValue(fmt::format("sys.host.m{}", i), i + 0.5, "GAUGE", "k=v"));
  }
  return b;
}

// The samples of MakeBatch(n), on a pushed batch's arena.
PushedBatch MakePushed(int n) {
  PushedBatch pushed;
  // Each sample is copied into an element that the request adds, so nothing refers to the
  // temporary batch, which is gone after the loop.
  for (const auto& sample : MakeBatch(n)) *pushed.request().add_metricvalues() = *sample;
  return pushed;
}

// Addresses, taken before and after a call, show whether the batch still holds the same objects in
// the same order, which equal contents would not.
std::vector<const void*> Pointers(const Batch& b) {
  std::vector<const void*> out;
  for (const auto& p : b) out.push_back(p.get());
  return out;
}

// Address, session and token all differ from the agent's own, so a test can tell what the client
// kept from what it filled in.
kestrel3::TransferRequest PushedRequest(int samples) {
  kestrel3::TransferRequest req;
  req.set_ip("10.9.9.9");
  req.set_sessionid("push-1");
  req.set_token(kPushToken);
  for (int i = 0; i < samples; ++i) {
    auto* mv = req.add_metricvalues();
    mv->set_metric(fmt::format("app.m{}", i));
    mv->set_value(i);
  }
  return req;
}

class TransferClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger writes into the directory that Logs reads. DEBUG is needed because Update logs
    // its request and response at that level.
    ASSERT_TRUE(log::TryInitLogger(logs_.path().string(), "t_", ".log", 1, "DEBUG").ok());
    ASSERT_NE(a_.server.port(), 0);
    // With an empty address the client resolves through the name service. Tests that want a fixed
    // address call UseConfig again.
    UseConfig("");
  }

  // Replaces the config instead of editing it. The client's lambda returns cfg_ as it stands when
  // called, so the new values hold without building a new client. cfg_ has no lock: change it
  // between calls, not during one.
  void UseConfig(const std::string& addr, int64_t timeout = 5) {
    auto cfg = config::ParseConfig(
        fmt::format(R"({{"ip":"{}","transfer":{{"addr":"{}","timeout":{},"token":"{}"}}}})",
                    kAgentIp, addr, timeout, kAgentToken));
    // A fatal failure here leaves this helper only; the calling test goes on with the config it
    // had before.
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    cfg_ = *cfg;
  }

  void Register(const std::string& short_name, const std::string& ip, int port) {
    NameNodeContent n;
    n.set_ip(ip);
    n.set_port(static_cast<uint32_t>(port));
    names_.SetNameBatch(short_name, {short_name + "-0001"}, {n});
  }
  void Register(const std::string& short_name, const FakeTransfer& t) {
    Register(short_name, t.server.ip(), t.server.port());
  }
  // Lists the instances at `addrs` ("127.0.0.1:port") under the transfer service.
  void List(const std::vector<std::string>& addrs) {
    std::vector<std::string> full;
    std::vector<NameNodeContent> contents;
    for (const auto& addr : addrs) {
      NameNodeContent n;
      n.set_ip(addr.substr(0, addr.find(':')));
      n.set_port(static_cast<uint32_t>(std::stoi(addr.substr(addr.find(':') + 1))));
      full.push_back("/t/" + addr);
      contents.push_back(n);
    }
    names_.SetNameBatch(discovery::kTransferNs, full, contents);
  }

  // Flushes first, so that lines still buffered are seen too. The files are joined in no set
  // order: search the result for single lines, not for an order across files. It holds everything
  // logged since the test began.
  std::string Logs() {
    log::Flush();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logs_.path())) {
      all += testing::ReadFile(e.path());
    }
    return all;
  }

  testing::TempDir logs_;
  FakeTransfer a_;
  std::shared_ptr<config::AgentConfig> cfg_;
  NameContainer names_{SystemRandom()};
  prometheus::Registry registry_;
  // The pool's meter feeds both this count and gauge_. A value that stays at 1 after a second call
  // shows that the connection was reused.
  std::atomic<int64_t> created_{0};
  // A plain pointer to a gauge registered in registry_, which is declared earlier and so is still
  // there while the pool is being destroyed.
  prometheus::Gauge* gauge_ =
      discovery::RegisterCreateGauge(registry_, "transfer", "TransferCreate");
  GrpcCache pool_{names_, CreationMeter{&created_, gauge_}, SystemClock(), SystemRandom(),
                  [] { return std::string(kAgentIp); }};
  DeliveryStats stats_;
  // Declared last, so it is destroyed before the pool, names, stats and config that it was built
  // on.
  TransferClient client_{names_, pool_, [this] { return cfg_; }, stats_, SystemClock()};
};

TEST_F(TransferClientTest, EmptyUpdateSucceedsWithoutResolvingOrTouchingThePool) {
  Batch empty;
  // No address is configured or registered at this point, so resolving would fail: success shows
  // that an empty batch returns before that step.
  EXPECT_TRUE(client_.Update(empty, 0).ok());
  EXPECT_TRUE(pool_.GetConnNums().empty());
  EXPECT_EQ(created_.load(), 0);
  EXPECT_EQ(a_.server.calls().update.load(), 0);
  EXPECT_EQ(Logs().find("[grpc][Update]"), std::string::npos);
}

TEST_F(TransferClientTest, UpdateLendsTheSamplesAndLogsOnlyTheMaskedRequest) {
  UseConfig(a_.addr());
  // Total, Invalid and latency are three different numbers, so a mix-up of fields would show in
  // the counters or in the logged response.
  a_.rec.Answer(3, 1, 40);
  Batch batch = MakeBatch(3);
  const auto before = Pointers(batch);

  ASSERT_TRUE(client_.Update(batch, 0).ok());
  EXPECT_EQ(Pointers(batch), before);  // the very same sample objects, in their places
  // A sample is read as well, because a pointer to a freed object would still compare equal to the
  // old address.
  EXPECT_EQ(batch[2]->metric(), "sys.host.m2");

  auto got = a_.rec.Updates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip(), kAgentIp);
  EXPECT_EQ(got[0].token(), kAgentToken);
  EXPECT_TRUE(IsSessionId(got[0].sessionid())) << got[0].sessionid();
  ASSERT_EQ(got[0].metricvalues_size(), 3);
  EXPECT_EQ(got[0].metricvalues(1).metric(), "sys.host.m1");
  EXPECT_DOUBLE_EQ(got[0].metricvalues(1).value(), 1.5);

  // The service's Invalid count does not fail the batch; all samples count as delivered.
  EXPECT_EQ(stats_.TransferSuccessNum.load(), 3);
  EXPECT_EQ(stats_.TransferCurrentLatency.load(), 40);
  EXPECT_EQ(created_.load(), 1);
  EXPECT_EQ(gauge_->Value(), 1);

  // A retry goes over the pooled connection, with a new session and without the request line.
  ASSERT_TRUE(client_.Update(batch, 1).ok());
  EXPECT_EQ(created_.load(), 1);
  got = a_.rec.Updates();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(IsSessionId(got[1].sessionid()));
  EXPECT_NE(got[1].sessionid(), got[0].sessionid());
  EXPECT_EQ(Pointers(batch), before);

  std::string logs = Logs();
  // Exact counts matter here: of two updates, only attempt 0 logs its request, while both log
  // their response.
  EXPECT_EQ(Count(logs, "[DEBUG][grpc][Update] request to transfer: " + a_.addr() + ",body: "), 1u)
      << logs;
  EXPECT_EQ(Count(logs, "[DEBUG][grpc][Update] response from transfer: " + a_.addr() +
                            ",body: {\"Invalid\":1,\"Latency\":40,\"Message\":\"\""),
            2u)
      << logs;
  // The mask must be present as well as the token absent; absence alone would also hold if no
  // request had been logged.
  EXPECT_NE(logs.find("****"), std::string::npos);
  EXPECT_EQ(logs.find(kAgentToken), std::string::npos);
}

TEST_F(TransferClientTest, FailedUpdatesReturnTheCallErrorAndTheSamples) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort());
  struct Case {
    std::string addr;
    int64_t timeout;
    std::string want;
  };
  for (const Case& c : {Case{closed, 5, "Unavailable"}, Case{a_.addr(), 0, "DeadlineExceeded"}}) {
    SCOPED_TRACE(c.want);
    UseConfig(c.addr, c.timeout);
    Batch batch = MakeBatch(2);
    const auto before = Pointers(batch);
    Status st = client_.Update(batch, 0);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find(c.want), std::string::npos) << st.error();
    EXPECT_EQ(Pointers(batch), before);
    EXPECT_NE(Logs().find("[ERROR][grpc][Update] sender to transfer: " + c.addr +
                          " failed: " + st.error()),
              std::string::npos);
  }
  EXPECT_EQ(a_.server.calls().update.load(), 0);
  EXPECT_EQ(stats_.TransferSuccessNum.load(), 0);

  // A deadline of 0 s fails every call unsent: no instance is blamed for it.
  UseConfig("", 0);
  List({a_.addr()});
  Batch batch = MakeBatch(1);
  EXPECT_FALSE(client_.Update(batch, 0).ok());
  EXPECT_FALSE(pool_.Health().Avoided(a_.addr()));
}

// An asynchronous call answers once, on a gRPC thread, and its client and pool may go as soon
// as the answer is in. A failed call closes its connection in the answer; the channel must
// still not be destroyed on that thread (gRPC then frees its callback queue twice, which the
// sanitizer build reports).
TEST_F(TransferClientTest, AsyncCallsAnswerOnceAndTheirClientMayGoAtOnce) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort());
  // The closed port takes the failing path of the answer and the live server the succeeding one.
  for (const std::string& addr : {closed, a_.addr()}) {
    SCOPED_TRACE(addr);
    UseConfig(addr);
    for (int round = 0; round < 20; ++round) {
      // Pool and client are local to the round and are destroyed right after the answer is
      // checked. The fixture's own would live on to the end of the test and so could not show a
      // use after that point. Twenty rounds give the timing between the threads a chance to vary.
      GrpcCache pool{names_, CreationMeter{&created_, gauge_}, SystemClock(), SystemRandom(),
                     [] { return std::string(kAgentIp); }};
      TransferClient client{names_, pool, [this] { return cfg_; }, stats_, SystemClock()};
      std::promise<Status> answered;
      std::atomic<int> answers{0};
      client.UpdateAsync(MakePushed(2), [&](Status st) {
        // A promise can be set once and throws on a second try, so only the first answer sets it;
        // a second one raises the count instead.
        if (answers.fetch_add(1) == 0) answered.set_value(std::move(st));
      });
      Status st = answered.get_future().get();
      EXPECT_EQ(st.ok(), addr == a_.addr()) << (st.ok() ? "" : st.error());
      EXPECT_EQ(answers.load(), 1);
    }
  }
  // Twenty rounds on the closed port add nothing and twenty on the live server add one each.
  EXPECT_EQ(a_.server.calls().update.load(), 20);
  // The pushed request went out headed, its samples as they were pushed.
  auto got = a_.rec.Updates();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().ip(), kAgentIp);
  EXPECT_TRUE(IsSessionId(got.back().sessionid())) << got.back().sessionid();
  EXPECT_EQ(got.back().token(), kAgentToken);
  ASSERT_EQ(got.back().metricvalues_size(), 2);
  EXPECT_EQ(got.back().metricvalues(1).ShortDebugString(), MakeBatch(2)[1]->ShortDebugString());
}

// Both names are registered as well, so the zero calls on ns show that a configured address wins
// over the name service for Update, while UpdateGray goes by its own name whatever is configured.
TEST_F(TransferClientTest, ConfiguredAddressServesUpdateButNeverTheGrayService) {
  FakeTransfer ns;
  FakeTransfer gray;
  UseConfig(a_.addr());
  Register(discovery::kTransferNs, ns);
  Register(discovery::kTransferGray, gray);
  // The service reports a total of 0, yet the gray success counter ends at 2 (two samples, then
  // none): it counts samples sent, not the service's total.
  gray.rec.Answer(0, 0, 7);

  Batch batch = MakeBatch(2);
  const auto before = Pointers(batch);
  ASSERT_TRUE(client_.Update(batch, 0).ok());
  ASSERT_TRUE(client_.UpdateGray(batch).ok());
  EXPECT_EQ(Pointers(batch), before);
  Batch empty;
  ASSERT_TRUE(client_.UpdateGray(empty).ok());  // an empty gray batch is still sent

  EXPECT_EQ(a_.server.calls().update.load(), 1);
  EXPECT_EQ(ns.server.calls().update.load(), 0);
  auto got = gray.rec.Updates();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].metricvalues_size(), 2);
  EXPECT_EQ(got[0].token(), kAgentToken);
  EXPECT_EQ(got[0].ip(), kAgentIp);
  EXPECT_TRUE(IsSessionId(got[0].sessionid()));
  EXPECT_EQ(got[1].metricvalues_size(), 0);
  EXPECT_EQ(stats_.TransferSuccessNumGray.load(), 2);
  EXPECT_EQ(stats_.TransferCurrentLatencyGray.load(), 7);
  // The gray service goes over one-shot connections, never the pool.
  EXPECT_EQ(pool_.GetConnNums(), (std::map<std::string, int64_t>{{a_.addr(), 1}}));

  std::string logs = Logs();
  // The log tag differs from the method's name, so searches must use it exactly as written here.
  // Both calls are logged, the empty one included.
  EXPECT_EQ(Count(logs, "[INFO][grpc][UpdateGary] request to transfer: " + gray.addr()), 2u);
  EXPECT_EQ(Count(logs, "[INFO][grpc][UpdateGary] response from transfer: " + gray.addr()), 2u);
  EXPECT_EQ(logs.find(kAgentToken), std::string::npos);
}

TEST_F(TransferClientTest, UnresolvedAddressFailsWithoutTakingAnIdleConnection) {
  Register(discovery::kTransferNs, a_);
  Batch batch = MakeBatch(1);
  ASSERT_TRUE(client_.Update(batch, 0).ok());
  ASSERT_EQ(pool_.GetConnNums(), (std::map<std::string, int64_t>{{a_.addr(), 1}}));

  // Empties the name while the pool still holds an idle connection to the server. Resolution has
  // to fail on its own and not fall back on that connection.
  names_.SetNameBatch(discovery::kTransferNs, {}, {});
  Status st = client_.Update(batch, 0);
  EXPECT_EQ(st.error(), "get transfer addr from zk failed");
  EXPECT_EQ(pool_.GetConnNums(), (std::map<std::string, int64_t>{{a_.addr(), 1}}));
  // The gray call returns a text of its own, while its log line, checked below, has the same
  // wording as the other two.
  EXPECT_EQ(client_.UpdateGray(batch).error(), "get UpdateGary addr from zk failed");
  EXPECT_EQ(client_.StringUpdate({}).error(), "get transfer addr from zk failed");
  // The one call is the update made before the name was emptied.
  EXPECT_EQ(a_.server.calls().update.load(), 1);

  std::string logs = Logs();
  EXPECT_NE(logs.find("[ERROR][grpc][Update] get transfer addr from zk failed:"),
            std::string::npos);
  EXPECT_NE(logs.find("[ERROR][grpc][UpdateGary] get transfer addr from zk failed:"),
            std::string::npos);
  EXPECT_NE(logs.find("[ERROR][grpc][StringUpdate] get transfer addr from zk failed:"),
            std::string::npos);
}

// An instance that accepts connections and never answers (a stopped process): the attempt on
// it ends at the deadline, and the send's next attempt goes to another instance over a new
// connection, never over the one that hung. New sends pass over the hung instance too.
TEST_F(TransferClientTest, AttemptAfterATimeOutGoesToAnotherInstance) {
  testing::LoopbackListener frozen;
  const std::string frozen_addr = "127.0.0.1:" + std::to_string(frozen.port());
  UseConfig("", /*timeout=*/1);
  List({frozen_addr});  // the agent's connection goes to the frozen instance first
  SendTrail trail;
  Batch batch = MakeBatch(2);
  Status st = client_.UpdateAttempt(batch, 0, trail);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("DeadlineExceeded"), std::string::npos) << st.error();
  EXPECT_EQ(trail.failed, (std::set<std::string>{frozen_addr}));
  EXPECT_TRUE(pool_.Health().Avoided(frozen_addr));
  // The hung connection was closed, not given back.
  EXPECT_EQ(pool_.GetConnNums(), (std::map<std::string, int64_t>{{frozen_addr, 0}}));

  List({frozen_addr, a_.addr()});
  ASSERT_TRUE(client_.UpdateAttempt(batch, 1, trail).ok());
  for (int i = 0; i < 5; ++i) {
    Batch next = MakeBatch(1);
    ASSERT_TRUE(client_.Update(next, 0).ok());  // a new send: the avoided instance is passed over
  }
  EXPECT_EQ(a_.server.calls().update.load(), 6);
  EXPECT_NE(Logs().find("[WARN][grpc][Update] transfer instance " + frozen_addr +
                        " passed over for "),
            std::string::npos);

  // Alone on the list, the avoided instance is still tried rather than nothing.
  List({frozen_addr});
  SendTrail again;
  EXPECT_FALSE(client_.UpdateAttempt(batch, 0, again).ok());
  EXPECT_EQ(again.failed, (std::set<std::string>{frozen_addr}));
}

// A connection to an instance the name service no longer lists never carries a new call.
TEST_F(TransferClientTest, IdleConnectionToAnInstanceThatLeftIsNeverUsed) {
  FakeTransfer b;
  List({a_.addr()});
  Batch batch = MakeBatch(1);
  ASSERT_TRUE(client_.Update(batch, 0).ok());
  ASSERT_EQ(pool_.GetConnNums(), (std::map<std::string, int64_t>{{a_.addr(), 1}}));

  List({b.addr()});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_.Update(batch, 0).ok());
  EXPECT_EQ(a_.server.calls().update.load(), 1);
  EXPECT_EQ(b.server.calls().update.load(), 3);
  EXPECT_EQ(pool_.GetConnNums(), (std::map<std::string, int64_t>{{b.addr(), 1}}));
}

TEST_F(TransferClientTest, StringUpdateSendsTextSamplesAndCountsNothing) {
  UseConfig(a_.addr());
  StringValues values;
  auto* v = values.Add();
  v->set_metric("app.text");
  v->set_value("up");
  // The values are moved in and not read again here; unlike Update, this call does not leave the
  // samples with the caller.
  ASSERT_TRUE(client_.StringUpdate(std::move(values)).ok());

  auto got = a_.rec.StringUpdates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip(), kAgentIp);
  EXPECT_EQ(got[0].token(), kAgentToken);
  EXPECT_TRUE(IsSessionId(got[0].sessionid()));
  ASSERT_EQ(got[0].metricvalues_size(), 1);
  EXPECT_EQ(got[0].metricvalues(0).value(), "up");
  // The answer's total was 1, but text samples do not go into the success counter.
  EXPECT_EQ(stats_.TransferSuccessNum.load(), 0);

  std::string logs = Logs();
  // The whole body is compared, with keys in alphabetical order. It closes right after the session
  // id: here the token is left out and not masked, so no "****" is expected.
  EXPECT_NE(logs.find("[INFO][grpc][StringUpdate] request to transfer: " + a_.addr() +
                      ",body: {\"ip\":\"10.1.2.3\",\"metricvalues\":[{\"endpoint\":\"\","
                      "\"metric\":\"app.text\",\"tags\":\"\",\"timestamp\":0,\"value\":\"up\"}],"
                      "\"sessionid\":\"" +
                      got[0].sessionid() + "\"}"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("[INFO][grpc][StringUpdate] response from transfer: " + a_.addr() +
                      ",body: {\"Invalid\":0,\"Latency\":0,\"Message\":\"\",\"SessionId\":\"" +
                      got[0].sessionid() + "\",\"Total\":1}"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find(kAgentToken), std::string::npos);
}

TEST_F(TransferClientTest, LatencyCountersKeepTheLargestLatencySeen) {
  UseConfig(a_.addr());
  // One server stands behind both the configured address and the gray name, so a single Answer
  // sets the latency for all four calls.
  Register(discovery::kTransferGray, a_);
  // Holds references to the counters, so the values read after the calls are the current ones.
  struct Op {
    const char* name;
    std::function<void()> call;
    std::atomic<int64_t>& num;
    std::atomic<int64_t>& current;
    std::atomic<int64_t>& max;
  };
  Batch batch = MakeBatch(2);
  // Each entry has three counters of its own, so every operation starts from zero although all of
  // them run in the same fixture.
  Op ops[] = {
      {"Update", [&] { ASSERT_TRUE(client_.Update(batch, 0).ok()); }, stats_.TransferSuccessNum,
       stats_.TransferCurrentLatency, stats_.TransferMaxLatency},
      {"UpdateGray", [&] { ASSERT_TRUE(client_.UpdateGray(batch).ok()); },
       stats_.TransferSuccessNumGray, stats_.TransferCurrentLatencyGray,
       stats_.TransferMaxLatencyGray},
      {"ThirdPartUpload",
       [&] {
         // An upload may fill in fields of the request it is given, so each call gets a new one.
         auto req = PushedRequest(2);
         ASSERT_TRUE(client_.ThirdPartUpload(req, 0).status.ok());
       },
       stats_.ThirdPartSuccessNum, stats_.ThirdPartCurrentLatency, stats_.ThirdPartMaxLatency},
      {"ThirdPartGrayUpload",
       [&] {
         auto req = PushedRequest(2);
         ASSERT_TRUE(client_.ThirdPartGrayUpload(req, 0).status.ok());
       },
       stats_.ThirdPartGraySuccessNum, stats_.ThirdPartGrayCurrentLatency,
       stats_.ThirdPartGrayMaxLatency},
  };
  for (Op& op : ops) {
    SCOPED_TRACE(op.name);
    // The latency falls on purpose: the current value follows to 20 while the maximum stays at 50.
    // A rising pair would leave both counters equal and prove nothing.
    for (int64_t latency : {50, 20}) {
      a_.rec.Answer(2, 0, latency);
      op.call();
    }
    // Two calls of two samples each.
    EXPECT_EQ(op.num.load(), 4);
    EXPECT_EQ(op.current.load(), 20);
    EXPECT_EQ(op.max.load(), 50);
  }
}

TEST_F(TransferClientTest, PushedRequestIsFilledInAndItsTokenNeverLogged) {
  UseConfig(a_.addr());
  a_.rec.Answer(5, 0, 1);
  kestrel3::TransferRequest req = PushedRequest(5);
  // With address and session cleared the client has to supply both. The token stays, and must go
  // out as the pusher's and not be replaced by the agent's.
  req.clear_ip();
  req.clear_sessionid();
  UploadResult r = client_.ThirdPartUpload(req, 0);
  ASSERT_TRUE(r.status.ok()) << r.status.error();
  // The record shows the empty session id as it was pushed, although the service received a
  // generated one.
  EXPECT_EQ(r.record, (json{{"Total", 5}, {"Valid", 5}, {"SessionId", ""}}));

  auto got = a_.rec.Updates();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ip(), kAgentIp);
  EXPECT_TRUE(IsSessionId(got[0].sessionid()));
  EXPECT_EQ(got[0].token(), kPushToken);

  // A retry keeps what was filled in and sends the request again without logging it.
  ASSERT_TRUE(client_.ThirdPartUpload(req, 1).status.ok());
  got = a_.rec.Updates();
  ASSERT_EQ(got.size(), 2u);
  // Differs from Update, which makes a new session for a retry: the first upload wrote the id into
  // req, and the second finds it there and keeps it.
  EXPECT_EQ(got[1].sessionid(), got[0].sessionid());

  std::string logs = Logs();
  EXPECT_EQ(Count(logs, "[INFO][grpc][ThirdPartUpdate] request to transfer: " + a_.addr()), 1u);
  EXPECT_EQ(Count(logs, "[INFO][grpc][ThirdPartUpdate] response from transfer: " + a_.addr()), 2u);
  EXPECT_NE(logs.find("****"), std::string::npos);
  EXPECT_EQ(logs.find(kPushToken), std::string::npos);
}

// One row gives the service's answer to five pushed samples and the result expected from it. Some
// rows answer with a total of 7, which tells the number sent from the number reported.
struct AnswerCase {
  const char* name;
  bool gray;
  int64_t answer_total;
  int64_t answer_invalid;
  const char* want_error;  // empty: success
  // Compared as a whole, so a missing or an extra key fails the case.
  json want_record;
};

class TransferClientAnswerTest : public TransferClientTest,
                                 public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(TransferClientAnswerTest, RecordReflectsRejectedSamples) {
  const AnswerCase& c = GetParam();
  UseConfig(a_.addr());
  Register(discovery::kTransferGray, a_);
  a_.rec.Answer(c.answer_total, c.answer_invalid, 3);
  kestrel3::TransferRequest req = PushedRequest(5);
  UploadResult r = c.gray ? client_.ThirdPartGrayUpload(req, 0) : client_.ThirdPartUpload(req, 0);
  EXPECT_EQ(r.status.error(), c.want_error);
  EXPECT_EQ(r.status.ok(), std::string(c.want_error).empty());
  EXPECT_EQ(r.record, c.want_record) << r.record.dump();
  // One call even when every sample is rejected: the upload does not send again by itself.
  EXPECT_EQ(a_.server.calls().update.load(), 1);
  const auto& invalid_points =
      c.gray ? stats_.ThirdPartGrayInvalidPoints : stats_.ThirdPartInvalidPoints;
  EXPECT_EQ(invalid_points.load(), c.answer_invalid);
  // Stays at 5 even when all five samples are rejected; the rejections go into the invalid counter
  // above.
  EXPECT_EQ((c.gray ? stats_.ThirdPartGraySuccessNum : stats_.ThirdPartSuccessNum).load(), 5);
}

// An upload fails when the invalid count reaches the number sent. With 5 sent, total 7 and 2
// invalid, Valid is 5 - 2 = 3 and the message quotes the service's 7. With 5 invalid, the plain
// upload quotes the 5 it sent and adds a RetCode, while the gray one quotes 7 and has neither
// Valid nor RetCode. The key is SessionId in plain records and SessionID in gray ones, and only
// the gray record keeps Invalid when it is 0.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, TransferClientAnswerTest,
    ::testing::Values(
        AnswerCase{
            "AllValid", false, 5, 0, "", {{"Total", 5}, {"Valid", 5}, {"SessionId", "push-1"}}},
        AnswerCase{"SomeRejected",
                   false,
                   5,
                   2,
                   "",
                   {{"Total", 5},
                    {"Valid", 3},
                    {"Invalid", 2},
                    {"SessionId", "push-1"},
                    {"Message", "points total:5,invalid num:2"}}},
        AnswerCase{"SomeRejectedServiceTotal",
                   false,
                   7,
                   2,
                   "",
                   {{"Total", 5},
                    {"Valid", 3},
                    {"Invalid", 2},
                    {"SessionId", "push-1"},
                    {"Message", "points total:7,invalid num:2"}}},
        AnswerCase{"AllRejectedReportsSamplesSent",
                   false,
                   7,
                   5,
                   "points total:5,invalid num:5",
                   {{"Total", 5},
                    {"Valid", 0},
                    {"Invalid", 5},
                    {"SessionId", "push-1"},
                    {"Message", "points total:5,invalid num:5"},
                    {"RetCode", 110109}}},
        AnswerCase{"GrayAllValid",
                   true,
                   5,
                   0,
                   "",
                   {{"Total", 5}, {"Valid", 5}, {"Invalid", 0}, {"SessionID", "push-1"}}},
        AnswerCase{"GraySomeRejected",
                   true,
                   7,
                   2,
                   "",
                   {{"Total", 5},
                    {"Valid", 3},
                    {"Invalid", 2},
                    {"SessionID", "push-1"},
                    {"Message", "points total:7,invalid num:2"}}},
        AnswerCase{"GrayAllRejectedReportsServiceTotal",
                   true,
                   7,
                   5,
                   "points total:7,invalid num:5",
                   {{"Total", 5},
                    {"Invalid", 5},
                    {"SessionID", "push-1"},
                    {"Message", "points total:7,invalid num:5"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first two values concern the request itself, the last two the address it would go to.
enum class Setup { kEmpty, kNoToken, kNoAddress, kClosedPort };

struct RefusalCase {
  const char* name;
  bool gray;
  Setup setup;
  const char* want_error;  // a prefix of the error; empty: success
  json want_record;        // "Message" is compared as a prefix
};

class TransferClientRefusalTest : public TransferClientTest,
                                  public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TransferClientRefusalTest, NothingIsDeliveredAndTheRecordSaysWhy) {
  const RefusalCase& c = GetParam();
  // All setups but kEmpty push three samples, the Total in their records.
  kestrel3::TransferRequest req = PushedRequest(c.setup == Setup::kEmpty ? 0 : 3);
  switch (c.setup) {
    case Setup::kEmpty:
    // Both setups leave the service reachable by plain and gray uploads, so zero calls below mean
    // that the client itself held the request back.
    case Setup::kNoToken:
      UseConfig(a_.addr());
      Register(discovery::kTransferGray, a_);
      if (c.setup == Setup::kNoToken) req.clear_token();
      break;
    case Setup::kNoAddress:
      break;  // no configured address and an empty name service
    case Setup::kClosedPort: {
      // The port is picked once and used for both the configured address and the gray name, so
      // either kind of upload meets the same closed port.
      int port = testing::ClosedLoopbackPort();
      UseConfig("127.0.0.1:" + std::to_string(port));
      Register(discovery::kTransferGray, "127.0.0.1", port);
      break;
    }
  }
  UploadResult r = c.gray ? client_.ThirdPartGrayUpload(req, 0) : client_.ThirdPartUpload(req, 0);
  // Searching backwards from position 0 matches at the start only, which makes this a prefix test.
  // An empty prefix fits any text, so for successes the next check decides.
  EXPECT_EQ(r.status.error().rfind(c.want_error, 0), 0u) << r.status.error();
  EXPECT_EQ(r.status.ok(), std::string(c.want_error).empty());

  json record = r.record;
  json want = c.want_record;
  // A failed call's message goes on with detail that the table does not fix, so its start is
  // compared here. The key is then dropped from both sides, and the rest must match exactly.
  if (want.contains("Message")) {
    ASSERT_TRUE(record.contains("Message")) << record.dump();
    std::string msg = record["Message"];
    EXPECT_EQ(msg.rfind(want["Message"].get<std::string>(), 0), 0u) << msg;
    record.erase("Message");
    want.erase("Message");
  }
  EXPECT_EQ(record, want) << r.record.dump();
  EXPECT_EQ(a_.server.calls().update.load(), 0);
  EXPECT_EQ(stats_.ThirdPartSuccessNum.load() + stats_.ThirdPartGraySuccessNum.load(), 0);

  if (c.setup == Setup::kNoToken) {
    // The two uploads log under tags that differ from their method names.
    const char* tag = c.gray ? "[ThirdPartGaryUpload]" : "[ThirdPartUpdate]";
    EXPECT_NE(Logs().find(fmt::format("[ERROR][grpc]{} Third part request token is empty", tag)),
              std::string::npos);
  }
}

// An empty push is not an error: the status is ok and nothing is sent, unlike an empty UpdateGray
// batch. Its plain record still has a message and a RetCode, its gray record neither. In the other
// rows too, plain records have Valid 0 and a RetCode, gray ones Invalid 0 and no RetCode.
// GrayNoAddress expects one text in the status and another in the record, so a change to one must
// not be carried over to the other.
INSTANTIATE_TEST_SUITE_P(
    Refusals, TransferClientRefusalTest,
    ::testing::Values(RefusalCase{"Empty",
                                  false,
                                  Setup::kEmpty,
                                  "",
                                  {{"Total", 0},
                                   {"Valid", 0},
                                   {"SessionId", "push-1"},
                                   {"Message", "empty point"},
                                   {"RetCode", 110104}}},
                      RefusalCase{"GrayEmpty",
                                  true,
                                  Setup::kEmpty,
                                  "",
                                  {{"Total", 0}, {"Invalid", 0}, {"SessionID", "push-1"}}},
                      RefusalCase{"NoAddress",
                                  false,
                                  Setup::kNoAddress,
                                  "get transfer addr from zk failed",
                                  {{"Total", 3},
                                   {"Valid", 0},
                                   {"SessionId", "push-1"},
                                   {"Message", "get transfer addr from zk failed"},
                                   {"RetCode", 110105}}},
                      RefusalCase{"GrayNoAddress",
                                  true,
                                  Setup::kNoAddress,
                                  "get UpdateGary addr from zk failed",
                                  {{"Total", 3},
                                   {"Invalid", 0},
                                   {"SessionID", "push-1"},
                                   {"Message", "get transfer addr from zk failed"}}},
                      RefusalCase{"NoToken",
                                  false,
                                  Setup::kNoToken,
                                  "Third part request token is empty",
                                  {{"Total", 3},
                                   {"Valid", 0},
                                   {"SessionId", "push-1"},
                                   {"Message", "Third part request token is empty"},
                                   {"RetCode", 110107}}},
                      RefusalCase{"GrayNoToken",
                                  true,
                                  Setup::kNoToken,
                                  "Third part request token is empty",
                                  {{"Total", 3},
                                   {"Invalid", 0},
                                   {"SessionID", "push-1"},
                                   {"Message", "Third part request token is empty"}}},
                      RefusalCase{"CallFails",
                                  false,
                                  Setup::kClosedPort,
                                  "rpc error: code = Unavailable",
                                  {{"Total", 3},
                                   {"Valid", 0},
                                   {"SessionId", "push-1"},
                                   {"Message", "rpc error: code = Unavailable"},
                                   {"RetCode", 110108}}},
                      RefusalCase{"GrayCallFails",
                                  true,
                                  Setup::kClosedPort,
                                  "rpc error: code = Unavailable",
                                  {{"Total", 3},
                                   {"Invalid", 0},
                                   {"SessionID", "push-1"},
                                   {"Message", "rpc error: code = Unavailable"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace k3::delivery
