/*
 * Runs one gRPC server for both services, through handler objects that reach back into the owning
 * SinkService. Each call passes through Admit first, which counts it, applies the delay and may
 * refuse it; after that the handler updates counters, copies lists or records samples. mu_ guards
 * settings, lists and counters, and start_mu_ serialises Start and Shutdown. Start takes mu_ while
 * holding start_mu_, so taking them in the reverse order could deadlock. Apply changes behaviour
 * while calls are running.
 */
#include "sink/sink_service.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>

#include "kestrel3.grpc.pb.h"
#include "sink/sleep_slices.h"

namespace k3::sink {

// Both batch calls share one template, which works because the two request types and the two
// response types offer the same accessors.
class SinkService::TransferHandler final : public kestrel3::Transfer::Service {
 public:
  explicit TransferHandler(SinkService& sink) : sink_(sink) {}

  grpc::Status Update(grpc::ServerContext*, const kestrel3::TransferRequest* req,
                      kestrel3::TransferResponse* resp) override {
    return Accept("Update", *req, resp);
  }
  grpc::Status StringUpdate(grpc::ServerContext*, const kestrel3::TransferStringRequest* req,
                            kestrel3::TransferStringResponse* resp) override {
    return Accept("StringUpdate", *req, resp);
  }

 private:
  // A refused batch never reaches the recorder. When recording fails, the call was already counted
  // by Admit, so Refuse adds only the refusal and the batch and sample counters stay as they were.
  template <typename Req, typename Resp>
  grpc::Status Accept(const char* method, const Req& req, Resp* resp) {
    grpc::Status admitted = sink_.Admit(method, true, &req.token());
    if (!admitted.ok()) return admitted;
    // Written before it is counted: once the counters show a batch, the file holds it.
    if (Status s = sink_.recorder_.Record(req); !s.ok()) {
      sink_.Refuse(method);
      return grpc::Status(grpc::StatusCode::INTERNAL, s.error());
    }
    const int64_t total = req.metricvalues_size();
    // Taken after recording, so that a slow write does not hold up other calls or Stats.
    std::lock_guard lock(sink_.mu_);
    sink_.stats_.batches++;
    sink_.stats_.samples += total;
    resp->set_total(total);
    // The rejected count is capped at the batch size: with invalid at 5, a batch of 3 reports 3
    // and a batch of 8 reports 5. It only shapes the answer; the samples counter still grows by
    // the full total.
    resp->set_invalid(std::min(sink_.settings_.invalid, total));
    resp->set_latency(sink_.settings_.latency);
    resp->set_message("ok");
    resp->set_sessionid(req.sessionid());
    return grpc::Status::OK;
  }

  SinkService& sink_;
};

// These calls hand Admit no token, so the token setting does not affect them, and they count as
// non-transfer calls for the fail scope.
class SinkService::HeartBeaterHandler final : public kestrel3::HeartBeater::Service {
 public:
  explicit HeartBeaterHandler(SinkService& sink) : sink_(sink) {}

  grpc::Status HeartbeatAlive(grpc::ServerContext*, const kestrel3::HeartbeatAliveRequest* req,
                              kestrel3::HeartbeatAliveResponse* resp) override {
    grpc::Status admitted = sink_.Admit("HeartbeatAlive", false, nullptr);
    if (!admitted.ok()) return admitted;
    std::lock_guard lock(sink_.mu_);
    sink_.stats_.heartbeats++;
    sink_.stats_.last_heartbeat_count = req->count();
    sink_.stats_.last_heartbeat_ip = req->ip();
    resp->set_ip(req->ip());
    resp->set_count(req->count());
    resp->set_timestamp(req->timestamp());
    return grpc::Status::OK;
  }

  grpc::Status ReportVersion(grpc::ServerContext*, const kestrel3::ReportVersionRequest* req,
                             kestrel3::ReportVersionResponse* resp) override {
    grpc::Status admitted = sink_.Admit("ReportVersion", false, nullptr);
    if (!admitted.ok()) return admitted;
    std::lock_guard lock(sink_.mu_);
    sink_.stats_.version_reports++;
    sink_.stats_.last_version = req->version();
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

  grpc::Status KernelLogConf(grpc::ServerContext*, const kestrel3::KernelLogConfRequest* req,
                             kestrel3::KernelLogConfResponse* resp) override {
    grpc::Status admitted = sink_.Admit("KernelLogConf", false, nullptr);
    if (!admitted.ok()) return admitted;
    std::lock_guard lock(sink_.mu_);
    *resp->mutable_klogconfs() = sink_.lists_.klog.klogconfs();
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

  grpc::Status MonitorItems(grpc::ServerContext*, const kestrel3::MonitorItemsRequest* req,
                            kestrel3::MonitorItemsResponse* resp) override {
    grpc::Status admitted = sink_.Admit("MonitorItems", false, nullptr);
    if (!admitted.ok()) return admitted;
    // One lock spans the three copies, so an answer cannot mix lists from before and after a
    // reload.
    std::lock_guard lock(sink_.mu_);
    *resp->mutable_monitoritems() = sink_.lists_.monitor.monitoritems();
    *resp->mutable_monitorprocesses() = sink_.lists_.monitor.monitorprocesses();
    *resp->mutable_monitorports() = sink_.lists_.monitor.monitorports();
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }

 private:
  SinkService& sink_;
};

// options_ is declared before settings_, so it is already filled when settings_ copies its
// starting values from it. The handlers only store the reference here, as the object is still
// being built.
SinkService::SinkService(SinkServiceOptions options, Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      transfer_(std::make_unique<TransferHandler>(*this)),
      heartbeater_(std::make_unique<HeartBeaterHandler>(*this)),
      settings_(options_.settings) {}

SinkService::~SinkService() { Shutdown(); }

// Everything that can fail comes before started_ is set, so a failed Start may be tried again.
// After a success started_ stays true, even past Shutdown, so a second Start is refused.
Status SinkService::Start() {
  std::lock_guard start_lock(start_mu_);
  if (started_) return Error{"sink already started"};
  if (!options_.settings.lists_path.empty()) {
    auto lists = LoadSinkLists(options_.settings.lists_path);
    if (!lists.ok()) return Error{lists.error()};
    SetLists(std::move(*lists));
  }
  auto creds = SinkServerCredentials(options_.tls);
  if (!creds.ok()) return Error{creds.error()};
  if (!options_.record_path.empty()) {
    if (Status s = recorder_.Open(options_.record_path); !s.ok()) return s;
  }
  const std::string listen = fmt::format("{}:{}", options_.ip, options_.port);
  // Receives the port really bound, which matters when the configured port is 0; it stays 0 if
  // binding failed.
  int selected = 0;
  grpc::ServerBuilder builder;
  // Two sinks must never share a port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(listen, *creds, &selected);
  builder.RegisterService(transfer_.get());
  builder.RegisterService(heartbeater_.get());
  // The synchronous server keeps at most two threads polling for calls by default: under many
  // calls at once it then starts and ends a thread for nearly every call (hundreds a second
  // with 50 calls in flight), which costs more than the call. Threads that finish a call go
  // back to polling up to this many; idle ones above one still end after a while.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 64);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || selected == 0) return Error{fmt::format("cannot listen on {}", listen)};
  server_ = std::move(server);
  port_ = selected;
  started_ = true;
  return {};
}

// stopping_ is set before the server is told to stop, so calls sleeping in Admit wake within one
// slice and can finish inside the one second deadline; calls still running then are cancelled.
// Wait must return before the server is destroyed. A repeated call finds server_ empty and
// returns.
void SinkService::Shutdown() {
  stopping_ = true;
  std::lock_guard start_lock(start_mu_);
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  server_.reset();
}

std::string SinkService::address() const { return fmt::format("{}:{}", options_.ip, port()); }

SinkStats SinkService::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

std::vector<RecordedSample> SinkService::Samples() const { return recorder_.Samples(); }

SinkSettings SinkService::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

SinkLists SinkService::Lists() const {
  std::lock_guard lock(mu_);
  return lists_;
}

void SinkService::SetLists(SinkLists lists) {
  std::lock_guard lock(mu_);
  lists_ = std::move(lists);
}

// File loading comes first and without mu_, so a bad file leaves everything untouched and slow
// reading does not block calls. Settings, lists and counters then change under a single lock.
Status SinkService::Apply(const ControlRequest& req) {
  std::optional<SinkLists> lists;
  if (req.lists_path || req.reload_lists) {
    // A plain reload uses the path now in force. A newly named path is stored by
    // ApplyControlRequest below, so later reloads follow it.
    std::string path = req.lists_path ? *req.lists_path : Settings().lists_path;
    if (path.empty()) return Error{"no lists file to load"};
    auto loaded = LoadSinkLists(path);
    if (!loaded.ok()) return Error{loaded.error()};
    lists = std::move(*loaded);
  }
  if (req.reset_stats) recorder_.Clear();
  std::lock_guard lock(mu_);
  ApplyControlRequest(req, &settings_);
  if (lists) lists_ = std::move(*lists);
  if (req.reset_stats) stats_ = SinkStats();
  return {};
}

// The verdict is reached under mu_, but the sleep happens after releasing it; otherwise one
// delayed call would stall all others. Refused calls wait the delay too.
grpc::Status SinkService::Admit(const char* method, bool transfer, const std::string* token) {
  int64_t delay_ms = 0;
  bool fail = false;
  bool token_ok = true;
  {
    std::lock_guard lock(mu_);
    stats_.calls[method]++;
    const SinkSettings& s = settings_;
    // The comparison covers both narrow scopes: with kHeartbeat and a transfer call it is false ==
    // true, so out of scope; with a heartbeat call it is false == false, so in scope.
    bool in_scope =
        s.fail_scope == FailScope::kAll || (s.fail_scope == FailScope::kTransfer) == transfer;
    if (in_scope && s.fail_all) {
      fail = true;
    } else if (in_scope && s.fail_next > 0) {
      settings_.fail_next--;
      fail = true;
    }
    if (token && !s.token.empty() && *token != s.token) token_ok = false;
    delay_ms = s.delay_ms;
    // Counted once even when both reasons apply; UNAVAILABLE is then the status returned.
    if (fail || !token_ok) stats_.refused[method]++;
  }
  SleepInSlices(clock_, std::chrono::milliseconds(delay_ms), stopping_);
  if (fail) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "sink: failing on request");
  if (!token_ok) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "sink: token mismatch");
  return grpc::Status::OK;
}

void SinkService::Refuse(const char* method) {
  std::lock_guard lock(mu_);
  stats_.refused[method]++;
}

}  // namespace k3::sink
