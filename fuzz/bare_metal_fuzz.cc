// Fuzzes the bare-metal listener's POST routes with the body they receive from the companion
// system. The first byte picks the route by its value modulo 4 (the seeds use the digits: "0"
// /upload, "1" /heartbeat, "2" /process, "3" /klog), the rest is the body. Every answer must be
// a result record (a JSON object with a numeric "RetCode") with status 200 exactly when
// "RetCode" is 0, or the 503 of a busy decoder; what /upload forwards always travels under the
// agent's name with every sample passing the bare-metal rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/json.h"
#include "http/bare_metal.h"
#include "http/push_upload.h"
#include "quiet_log.h"

namespace {

constexpr char kIp[] = "127.0.0.2";

k3::http::BareMetalDeps MakeDeps() {
  static k3::http::PushCounters counters;
  auto cfg = std::make_shared<k3::config::AgentConfig>();
  cfg->SetIp(kIp);
  k3::http::BareMetalDeps d{.counters = counters};
  d.config = [cfg] { return cfg; };
  d.third_part_upload = [](kestrel3::TransferRequest& req, int) {
    if (req.ip() != std::string(kIp) + k3::http::kMiniHostSuffix) std::abort();
    for (const auto& mv : req.metricvalues()) {
      if (mv.metric().empty() || mv.endpoint().empty() || mv.timestamp() < 1 ||
          mv.endpoint().find_first_of("\n|") != std::string::npos) {
        std::abort();
      }
    }
    k3::delivery::UploadResult r;
    r.record = k3::http::ResultRecord(k3::http::kMsgOk, k3::http::kRetOk);
    return r;
  };
  d.heartbeat_alive = [](int64_t count, const std::string&)
      -> k3::Result<kestrel3::HeartbeatAliveResponse> {
    kestrel3::HeartbeatAliveResponse r;
    r.set_count(count);
    return r;
  };
  d.mine_plugins = [](const std::string&) -> k3::Result<kestrel3::MonitorItemsResponse> {
    kestrel3::MonitorItemsResponse r;
    r.add_monitorports(22);
    r.add_monitorprocesses()->set_processname("sshd");
    return r;
  };
  d.kernel_log_keywords = [](const std::string&) -> k3::Result<kestrel3::KernelLogConfResponse> {
    kestrel3::KernelLogConfResponse r;
    r.add_klogconfs()->set_name("I/O error");
    return r;
  };
  return d;
}

void CheckAnswer(const k3::http::Response& resp) {
  if (resp.status == 503) return;  // another large body was being decoded
  auto parsed = k3::json::Parse(resp.body);
  if (!parsed.ok() || !parsed->is_object()) std::abort();
  auto code = parsed->find("RetCode");
  if (code == parsed->end() || !code->is_number_integer()) std::abort();
  if ((resp.status == 200) != (code->get<int64_t>() == k3::http::kRetOk)) std::abort();
  if (resp.status != 200 && resp.status != 400) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  k3::fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const k3::http::BareMetalDeps deps = MakeDeps();
  if (size == 0) return 0;
  k3::http::Request req;
  req.method = "POST";
  req.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      req.path = "/upload";
      CheckAnswer(k3::http::Upload4MiniHost(req, deps));
      break;
    case 1:
      req.path = "/heartbeat";
      CheckAnswer(k3::http::Heartbeat4MiniHost(req, deps));
      break;
    case 2:
      req.path = "/process";
      CheckAnswer(k3::http::ProcessCollectTask4MiniHost(req, deps));
      break;
    default:
      req.path = "/klog";
      CheckAnswer(k3::http::KLogConfMiniHost(req, deps));
      break;
  }
  return 0;
}
