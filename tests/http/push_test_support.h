#pragma once

// Shared by the push and bare-metal tests: a real transfer client wired to in-process sinks
// (the transfer service and the gray transfer service) on 127.0.0.1, a fixed configuration,
// a fake forwarder for decision tables, and the log reader.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "delivery/delivery_stats.h"
#include "delivery/transfer_client.h"
#include "discovery/grpc_cache.h"
#include "discovery/name_container.h"
#include "http/push_forwarder.h"
#include "log/logger.h"
#include "sink/sink_service.h"
#include "testutil/temp_dir.h"

namespace k3::http::testsupport {

inline constexpr char kAgentIp[] = "10.2.3.4";
inline constexpr char kAgentToken[] = "agentTok42";

// Thread-compatible: used by one test thread.
// Two sinks, a name cache that knows the gray one, and a transfer client over them.
class SinkBackend {
 public:
  SinkBackend() {
    for (auto* s : {&main_, &gray_}) {
      Status st = s->Start();
      EXPECT_TRUE(st.ok()) << st.error();
    }
    discovery::NameNodeContent n;
    n.set_ip(gray_.ip());
    n.set_port(static_cast<uint32_t>(gray_.port()));
    names_.SetNameBatch(discovery::kTransferGray, {"transfergray-0001"}, {n});
    UseConfig(/*gray=*/false);
  }

  // The transfer service at the main sink; `gray` names the gray service (or leaves it unset).
  void UseConfig(bool gray) {
    auto cfg = config::ParseConfig(fmt::format(
        R"({{"ip":"{}","transfer":{{"addr":"{}","gray":"{}","timeout":5,"token":"{}"}}}})",
        kAgentIp, main_.address(), gray ? "transfergray" : "", kAgentToken));
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    std::lock_guard lock(mu_);
    cfg_ = *cfg;
  }
  std::shared_ptr<config::AgentConfig> Config() {
    std::lock_guard lock(mu_);
    return cfg_;
  }
  config::ConfigSource Source() {
    return [this] { return Config(); };
  }

  sink::SinkService& main() { return main_; }
  sink::SinkService& gray() { return gray_; }
  delivery::TransferClient& client() { return client_; }
  TransferForwarder& forwarder() { return forwarder_; }

 private:
  sink::SinkService main_{sink::SinkServiceOptions{}};
  sink::SinkService gray_{sink::SinkServiceOptions{}};
  discovery::NameContainer names_{SystemRandom()};
  std::atomic<int64_t> created_{0};
  discovery::GrpcCache pool_{names_, discovery::CreationMeter{&created_, nullptr}, SystemClock(),
                             SystemRandom(), [] { return std::string(kAgentIp); }};
  delivery::DeliveryStats stats_;
  std::mutex mu_;
  std::shared_ptr<config::AgentConfig> cfg_;  // guarded by mu_
  delivery::TransferClient client_{names_, pool_, [this] { return Config(); }, stats_,
                                   SystemClock()};
  TransferForwarder forwarder_{client_};
};

// Thread-compatible: used by one test thread.
// Records every forwarding call as a short word ("U3/0" = Update of 3 samples, attempt 0;
// "G3" = UpdateGray of 3; "S1" = StringUpdate of 1; "T2" / "TG2" = the pushed-batch calls)
// and fails the calls named in `fail`.
class FakeForwarder final : public PushForwarder {
 public:
  Status Update(delivery::Batch& batch, int attempt) override {
    return note(fmt::format("U{}/{}", batch.size(), attempt), "U");
  }
  Status UpdateGray(delivery::Batch& batch) override {
    return note(fmt::format("G{}", batch.size()), "G");
  }
  Status StringUpdate(delivery::StringValues values) override {
    strings.push_back(values);
    return note(fmt::format("S{}", values.size()), "S");
  }
  delivery::UploadResult ThirdPartUpload(kestrel3::TransferRequest& req, int) override {
    delivery::UploadResult r;
    r.record = {{"Total", req.metricvalues_size()}, {"Message", "main"}, {"RetCode", 110108}};
    r.status = note(fmt::format("T{}", req.metricvalues_size()), "T");
    if (r.status.ok()) r.record.erase("RetCode");
    return r;
  }
  delivery::UploadResult ThirdPartGrayUpload(kestrel3::TransferRequest& req, int) override {
    delivery::UploadResult r;
    r.record = {{"Total", req.metricvalues_size()}, {"Message", "gray"}};
    r.status = note(fmt::format("TG{}", req.metricvalues_size()), "TG");
    return r;
  }

  std::string fail;  // e.g. "G": the calls of that kind fail with the error "<kind> down"
  std::vector<std::string> calls;
  std::vector<delivery::StringValues> strings;

 private:
  Status note(std::string word, const std::string& kind) {
    calls.push_back(std::move(word));
    if (fail == kind) return Error{kind + " down"};
    return Status::Ok();
  }
};

inline std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Thread-compatible: used by one test thread.
// A logger writing into a temporary directory for the test's lifetime.
class TestLog {
 public:
  TestLog() {
    Status s = log::TryInitLogger(dir_.path().string(), "t_", ".log", 1, "DEBUG");
    EXPECT_TRUE(s.ok()) << s.error();
  }
  std::string Text() const {
    log::Flush();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      all += testing::ReadFile(e.path());
    }
    return all;
  }

 private:
  testing::TempDir dir_;
};

}  // namespace k3::http::testsupport
