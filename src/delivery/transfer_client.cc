#include "delivery/transfer_client.h"

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/rpc_json.h"
#include "delivery/session_id.h"
#include "core/rpc_status.h"
#include "kestrel3.grpc.pb.h"
#include "log/logger.h"

namespace k3::delivery {
namespace {

constexpr const char* kNoTransferAddr = "get transfer addr from zk failed";
constexpr const char* kNoGrayAddr = "get UpdateGary addr from zk failed";
constexpr const char* kEmptyToken = "Third part request token is empty";

// Longest deadline we hand to the client; keeps the time arithmetic far from overflow.
constexpr int64_t kMaxTimeoutSeconds = int64_t{10} * 365 * 24 * 3600;

// Sets the per-call deadline: `timeout_s` whole seconds from now (0 or less: already passed).
void SetDeadline(grpc::ClientContext& ctx, int64_t timeout_s) {
  int64_t s = std::clamp<int64_t>(timeout_s, 0, kMaxTimeoutSeconds);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(s));
}

// A client connection for a single call: the transfer service's credentials (plain text unless
// transfer.tls is set), the client's defaults otherwise, created without blocking. Dropping the
// returned pointer closes it.
Result<std::shared_ptr<grpc::Channel>> OneShotConn(
    const std::string& addr, const std::shared_ptr<grpc::ChannelCredentials>& creds) {
  std::shared_ptr<grpc::Channel> ch;
  // An exception from the client library becomes an error result here, so the callers have one
  // kind of failure to handle.
  try {
    ch = grpc::CreateChannel(addr, creds);
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
  if (!ch) return Error{"cannot create a client connection"};
  // A fresh connection is idle; one that is born shut down is the client refusing the target.
  if (ch->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
    return Error{fmt::format("invalid target \"{}\"", addr)};
  }
  return ch;
}

// A deadline of zero seconds or less has passed before the call starts: the call fails without
// being sent (handing it to the client would race the server against the deadline).
grpc::Status PassedDeadline() {
  return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
}

}  // namespace

// Thread-safe: the set is guarded by mu_.
// The contexts of the batch calls in progress, so that a stop can cancel them.
class ActiveCalls {
 public:
  // The set does not own the contexts: whoever adds one must remove it before the context is
  // destroyed.
  void Add(grpc::ClientContext* ctx) {
    std::lock_guard lock(mu_);
    calls_.insert(ctx);
  }
  void Remove(grpc::ClientContext* ctx) {
    std::lock_guard lock(mu_);
    calls_.erase(ctx);
  }
  // The lock is held while cancelling, so a call that is just finishing waits in Remove and its
  // context stays alive until TryCancel has returned.
  void CancelAll() {
    std::lock_guard lock(mu_);
    for (grpc::ClientContext* ctx : calls_) ctx->TryCancel();
  }

 private:
  std::mutex mu_;
  std::set<grpc::ClientContext*> calls_;  // guarded by mu_
};

namespace {

grpc::Status CallUpdate(const std::shared_ptr<grpc::Channel>& ch, int64_t timeout_s,
                        const kestrel3::TransferRequest& req, kestrel3::TransferResponse* resp,
                        ActiveCalls& active) {
  // Returns before a context exists, so a call with no time left is neither registered nor sent.
  if (timeout_s <= 0) return PassedDeadline();
  auto stub = kestrel3::Transfer::NewStub(ch);
  grpc::ClientContext ctx;
  SetDeadline(ctx, timeout_s);
  // Registered only around the blocking call; ctx lives on this stack frame and must be out of the
  // set before the function returns.
  active.Add(&ctx);
  grpc::Status st = stub->Update(&ctx, req, resp);
  active.Remove(&ctx);
  return st;
}

// Thread-compatible: callers must synchronize.
// Lends a batch's samples to a request without copying them and, on destruction, takes them
// back into the same places of the batch, whatever path left the scope.
class LentSamples {
 public:
  LentSamples(Batch& batch, kestrel3::TransferRequest& req) : batch_(batch), req_(req) {
    auto* values = req_.mutable_metricvalues();
    values->Reserve(static_cast<int>(batch_.size()));
    // release() leaves a null pointer in each place of the batch, so its size stays the same but
    // its samples must not be touched while they are lent.
    for (auto& sample : batch_) values->AddAllocated(sample.release());
  }
  ~LentSamples() {
    auto* values = req_.mutable_metricvalues();
    // ReleaseLast gives the samples back from the end, so the batch is refilled backwards: of
    // three samples, the third returns to index 2 first. Neither the batch nor the request's list
    // may change size while the loan lasts.
    for (size_t i = batch_.size(); i-- > 0;) batch_[i].reset(values->ReleaseLast());
  }
  LentSamples(const LentSamples&) = delete;
  LentSamples& operator=(const LentSamples&) = delete;

 private:
  Batch& batch_;
  kestrel3::TransferRequest& req_;
};

// Thread-safe: refers to atomic cells only.
// The three statistics cells of one kind of successful call.
struct SuccessCells {
  std::atomic<int64_t>& num;
  std::atomic<int64_t>& current_latency;
  std::atomic<int64_t>& max_latency;
};

// Counts samples rather than calls: a successful batch of 200 adds 200 to num. The cells are
// updated one by one, so a reader may see the new count beside the old latency.
void RecordSuccess(const SuccessCells& cells, int64_t samples, int64_t latency) {
  cells.num.fetch_add(samples, std::memory_order_relaxed);
  cells.current_latency.store(latency, std::memory_order_relaxed);
  RaiseMax(cells.max_latency, latency);
}

std::string ResponseText(const kestrel3::TransferResponse& resp) {
  return json::Write(rpcjson::TransferResponseJson(resp));
}

}  // namespace

TransferClient::TransferClient(discovery::NameContainer& names, discovery::GrpcCache& pool,
                               ConfigSource config, DeliveryStats& stats, Clock& clock)
    : names_(names),
      pool_(pool),
      config_(std::move(config)),
      stats_(stats),
      calls_(std::make_shared<ActiveCalls>()),
      transfer_calls_(clock),
      gray_calls_(clock) {}

// Reaches only the calls registered at this moment; nothing is remembered, so a call started
// afterwards runs normally.
void TransferClient::CancelCalls() { calls_->CancelAll(); }

// Never returns null: without a source, or when the source gives nothing, a default configuration
// stands in. Each operation asks once and keeps the pointer, so its address, token and timeout
// come from the same snapshot.
std::shared_ptr<config::AgentConfig> TransferClient::currentConfig() const {
  auto cfg = config_ ? config_() : nullptr;
  return cfg ? cfg : std::make_shared<config::AgentConfig>();
}

Result<std::pair<std::string, discovery::TakeScope>> TransferClient::chooseTransfer(
    const config::AgentConfig& cfg, const std::set<std::string>& failed) const {
  if (!cfg.transfer.addr.empty()) {
    return std::pair<std::string, discovery::TakeScope>{cfg.transfer.addr,
                                                        {{cfg.transfer.addr}, std::nullopt}};
  }
  auto chosen = pool_.Choose(discovery::kTransferNs, failed);
  if (!chosen) {
    log::ERRORF("{}", chosen.error());
    return Error{kNoTransferAddr};
  }
  return chosen;
}

Result<std::string> TransferClient::transferAddr(const config::AgentConfig& cfg) const {
  auto chosen = chooseTransfer(cfg, {});
  if (!chosen) return Error{chosen.error()};
  return std::move(chosen->first);
}

Result<std::string> TransferClient::grayAddr() const {
  auto inst = names_.GetInstance(discovery::kTransferGray);
  if (!inst) return Error{kNoGrayAddr};
  return fmt::format("{}:{}", inst->ip, inst->port);
}

// One Update call, from the connection taken for it to its answer.
struct TransferClient::UpdateCall {
  Clock::time_point started;
  discovery::GrpcConn conn;
  std::string addr;  // the instance the connection goes to
  bool chosen = false;  // the instance was chosen from the name service's list
  int64_t timeout_s = 0;
  kestrel3::TransferRequest own;      // the request of a waiting call (its samples lent)
  std::optional<PushedBatch> pushed;  // the request of an asynchronous call, on its arena
  kestrel3::TransferResponse resp;
  grpc::ClientContext ctx;
  std::unique_ptr<kestrel3::Transfer::Stub> stub;  // of an asynchronous call

  // Code that fills, logs or sends the request goes through req(), which makes it independent of
  // whether the samples are lent or sit on the pushed batch's arena.
  kestrel3::TransferRequest& req() { return pushed ? pushed->request() : own; }
  const kestrel3::TransferRequest& req() const { return pushed ? pushed->request() : own; }
};

// The callback of an asynchronous call uses this object, so each `done` must have been called
// before the client is destroyed.
TransferClient::~TransferClient() { dropAnsweredCalls(); }

void TransferClient::dropAnsweredCalls() {
  std::vector<std::unique_ptr<UpdateCall>> released;
  {
    // Only the swap happens under the lock; the calls are destroyed when `released` goes out of
    // scope, so a callback that wants to park its call is not held up by their destructors.
    std::lock_guard<std::mutex> lock(released_mu_);
    released.swap(released_);
  }
}

Result<std::unique_ptr<TransferClient::UpdateCall>> TransferClient::startUpdate(
    std::optional<PushedBatch> pushed, SendTrail* trail) {
  dropAnsweredCalls();
  auto call = std::make_unique<UpdateCall>();
  call->pushed = std::move(pushed);
  call->started = transfer_calls_.Start();
  auto cfg = currentConfig();
  auto chosen = chooseTransfer(*cfg, trail != nullptr ? trail->failed : std::set<std::string>());
  if (!chosen) {
    log::ERRORF("[grpc][Update] get transfer addr from zk failed:");
    transfer_calls_.Failure(call->started, "", kNoTransferAddr);
    return Error{kNoTransferAddr};
  }
  const std::string& resolved = chosen->first;
  call->chosen = cfg->transfer.addr.empty();
  auto taken = pool_.GetOneConn(resolved, chosen->second);
  if (!taken) {
    log::ERRORF("[grpc][Update] connect to transfer failed, add:{}, error:{}", resolved,
                taken.error());
    transfer_calls_.Failure(call->started, resolved, taken.error());
    if (trail != nullptr) trail->failed.insert(resolved);
    return Error{taken.error()};
  }
  call->conn = std::move(taken->conn);
  call->addr = taken->created ? resolved : taken->found_addr;
  if (taken->created) pool_.CountCreated();
  call->timeout_s = cfg->transfer.timeout;
  kestrel3::TransferRequest& req = call->req();
  req.set_ip(cfg->Ip());
  req.set_sessionid(NewSessionId());
  req.set_token(cfg->transfer.token);
  return call;
}

void TransferClient::logUpdateRequest(const UpdateCall& call, int attempt) const {
  // The level is tested first because the body text is built from the whole request. Retries of
  // the same batch are not logged again.
  if (attempt == 0 && log::CurrentLevel() <= log::kDebug) {
    log::DEBUGF("[grpc][Update] request to transfer: {},body: {}", call.addr,
                log::Shorten(rpcjson::ShortText(call.req())));
  }
}

Status TransferClient::finishUpdate(UpdateCall& call, const grpc::Status& st, size_t samples,
                                    SendTrail* trail) {
  if (!st.ok()) {
    std::string err = CallError(st);
    log::ERRORF("[grpc][Update] sender to transfer: {} failed: {}", call.addr, err);
    if (trail != nullptr) trail->failed.insert(call.addr);
    // A deadline of 0 s fails the call before it is sent: that says nothing of the instance.
    if (call.timeout_s > 0 && discovery::InstanceFault(st.error_code())) {
      // The connection may be what hangs: the next call to the instance opens a fresh one.
      call.conn.Discard();
      if (call.chosen) {
        const auto pause = pool_.Health().Failed(call.addr);
        log::WARNF("[grpc][Update] transfer instance {} passed over for {} ms after a failed call",
                   call.addr, pause.count());
      }
    } else {
      call.conn.Close();
    }
    transfer_calls_.Failure(call.started, call.addr, err);
    return Error{std::move(err)};
  }
  if (call.chosen && pool_.Health().Answered(call.addr)) {
    log::INFOF("[grpc][Update] transfer instance {} answers again", call.addr);
  }
  transfer_calls_.Success(call.started, call.addr, static_cast<int64_t>(samples));
  RecordSuccess(
      {stats_.TransferSuccessNum, stats_.TransferCurrentLatency, stats_.TransferMaxLatency},
      static_cast<int64_t>(samples), call.resp.latency());
  if (log::CurrentLevel() <= log::kDebug) {
    log::DEBUGF("[grpc][Update] response from transfer: {},body: {}", call.addr,
                ResponseText(call.resp));
  }
  call.conn.Close();
  return Status::Ok();
}

Status TransferClient::Update(Batch& batch, int attempt) {
  SendTrail trail;
  return UpdateAttempt(batch, attempt, trail);
}

Status TransferClient::UpdateAttempt(Batch& batch, int attempt, SendTrail& trail) {
  if (batch.empty()) return Status::Ok();
  auto call = startUpdate(std::nullopt, &trail);
  if (!call) return Error{call.error()};
  UpdateCall& c = **call;
  grpc::Status st;
  {
    LentSamples lent(batch, c.own);
    logUpdateRequest(c, attempt);
    st = CallUpdate(c.conn.C(), c.timeout_s, c.own, &c.resp, *calls_);
  }
  return finishUpdate(c, st, batch.size(), &trail);
}

void TransferClient::UpdateAsync(PushedBatch pushed, std::function<void(Status)> done) {
  if (pushed.empty()) return done(Status::Ok());
  const size_t samples = pushed.size();
  auto started = startUpdate(std::move(pushed), nullptr);
  if (!started) return done(Error{started.error()});
  std::unique_ptr<UpdateCall> call = std::move(*started);
  logUpdateRequest(*call, 0);
  if (call->timeout_s <= 0) return done(finishUpdate(*call, PassedDeadline(), samples, nullptr));

  call->stub = kestrel3::Transfer::NewStub(call->conn.C());
  SetDeadline(call->ctx, call->timeout_s);
  calls_->Add(&call->ctx);
  // The call owns itself until its answer: gRPC runs the callback once, on one of its threads
  // (or on this one, before Update returns).
  UpdateCall* raw = call.release();
  raw->stub->async()->Update(&raw->ctx, &raw->req(), &raw->resp,
                             [this, raw, samples, done = std::move(done)](grpc::Status st) {
                               std::unique_ptr<UpdateCall> owned(raw);
                               calls_->Remove(&owned->ctx);
                               Status outcome = finishUpdate(*owned, st, samples, nullptr);
                               owned->pushed.reset();  // the samples need not wait
                               {
                                 std::lock_guard<std::mutex> lock(released_mu_);
                                 released_.push_back(std::move(owned));
                               }
                               done(std::move(outcome));
                             });
}

Status TransferClient::UpdateGray(Batch& batch) {
  const Clock::time_point started = gray_calls_.Start();
  auto cfg = currentConfig();
  auto addr = grayAddr();
  if (!addr) {
    log::ERRORF("[grpc][UpdateGary] get transfer addr from zk failed:");
    gray_calls_.Failure(started, "", addr.error());
    return Error{addr.error()};
  }
  // The connection belongs to this call alone and closes when `ch` goes out of scope, on the error
  // paths as well.
  auto ch = OneShotConn(*addr, pool_.Credentials());
  if (!ch) {
    log::ERRORF("[grpc][UpdateGary] connection to transfer {} failed: {}", *addr, ch.error());
    gray_calls_.Failure(started, *addr, ch.error());
    return Error{ch.error()};
  }

  kestrel3::TransferRequest req;
  req.set_ip(cfg->Ip());
  req.set_sessionid(NewSessionId());
  req.set_token(cfg->transfer.token);
  kestrel3::TransferResponse resp;
  grpc::Status st;
  {
    // As in Update, the loan ends before the status is looked at, so the caller has its samples
    // back on failure, and batch.size() below is still the number sent.
    LentSamples lent(batch, req);
    if (log::CurrentLevel() <= log::kInfo) {
      log::INFOF("[grpc][UpdateGary] request to transfer: {},body: {}", *addr,
                 log::Shorten(rpcjson::ShortText(req)));
    }
    st = CallUpdate(*ch, cfg->transfer.timeout, req, &resp, *calls_);
  }
  if (!st.ok()) {
    std::string err = CallError(st);
    log::ERRORF("[grpc][UpdateGary] sender to transfer: {} failed: {}", *addr, err);
    gray_calls_.Failure(started, *addr, err);
    return Error{std::move(err)};
  }
  gray_calls_.Success(started, *addr, static_cast<int64_t>(batch.size()));
  RecordSuccess({stats_.TransferSuccessNumGray, stats_.TransferCurrentLatencyGray,
                 stats_.TransferMaxLatencyGray},
                static_cast<int64_t>(batch.size()), resp.latency());
  if (log::CurrentLevel() <= log::kInfo) {
    log::INFOF("[grpc][UpdateGary] response from transfer: {},body: {}", *addr, ResponseText(resp));
  }
  return Status::Ok();
}

// Takes the values by value and swaps them into the request, so a caller that wants to retry must
// keep its own copy. The context is not registered with calls_: CancelCalls does not reach this
// call, and its deadline is what limits it.
Status TransferClient::StringUpdate(StringValues values) {
  auto cfg = currentConfig();
  auto addr = transferAddr(*cfg);
  if (!addr) {
    log::ERRORF("[grpc][StringUpdate] get transfer addr from zk failed:");
    return Error{kNoTransferAddr};
  }
  auto ch = OneShotConn(*addr, pool_.Credentials());
  if (!ch) {
    log::ERRORF("[grpc][StringUpdate] connection to transfer {} failed: {}", *addr, ch.error());
    return Error{ch.error()};
  }

  kestrel3::TransferStringRequest req;
  req.set_ip(cfg->Ip());
  req.set_sessionid(NewSessionId());
  req.set_token(cfg->transfer.token);
  req.mutable_metricvalues()->Swap(&values);
  if (log::CurrentLevel() <= log::kInfo) {
    log::INFOF("[grpc][StringUpdate] request to transfer: {},body: {}", *addr,
               log::Shorten(json::Write(rpcjson::TransferStringRequestJson(req))));
  }

  auto stub = kestrel3::Transfer::NewStub(*ch);
  grpc::ClientContext ctx;
  SetDeadline(ctx, cfg->transfer.timeout);
  kestrel3::TransferStringResponse resp;
  grpc::Status st = cfg->transfer.timeout <= 0 ? PassedDeadline()
                                               : stub->StringUpdate(&ctx, req, &resp);
  if (!st.ok()) {
    std::string err = CallError(st);
    log::ERRORF("[grpc][StringUpdate] sender to transfer: {} failed: {}", *addr, err);
    return Error{std::move(err)};
  }
  if (log::CurrentLevel() <= log::kInfo) {
    log::INFOF("[grpc][StringUpdate] response from transfer: {},body: {}", *addr,
               json::Write(rpcjson::TransferStringResponseJson(resp)));
  }
  return Status::Ok();
}

UploadResult TransferClient::ThirdPartUpload(kestrel3::TransferRequest& req, int attempt) {
  return thirdPart(req, attempt, /*gray=*/false);
}

UploadResult TransferClient::ThirdPartGrayUpload(kestrel3::TransferRequest& req, int attempt) {
  return thirdPart(req, attempt, /*gray=*/true);
}

// Both pushed-request operations. The gray one differs in its log location, its record keys
// (no "RetCode", "SessionID", "Invalid" instead of "Valid" at first), its address, its
// statistics and the Total it reports when every sample was rejected.
UploadResult TransferClient::thirdPart(kestrel3::TransferRequest& req, int attempt, bool gray) {
  const char* tag = gray ? "[grpc][ThirdPartGaryUpload]" : "[grpc][ThirdPartUpdate]";
  const int64_t total = req.metricvalues_size();
  UploadResult out;
  auto& rec = out.record;
  rec["Total"] = total;
  if (gray) {
    rec["Invalid"] = 0;
    rec["SessionID"] = req.sessionid();
  } else {
    rec["Valid"] = 0;
    rec["SessionId"] = req.sessionid();
  }
  // Moves `out` into the result, so its return value must be returned at once and `out` not used
  // afterwards. The return code is ignored for the gray service, whose record has none.
  auto fail = [&](std::string message, int ret_code, std::string error) {
    rec["Message"] = std::move(message);
    if (!gray) rec["RetCode"] = ret_code;
    out.status = Error{std::move(error)};
    return std::move(out);
  };

  // Nothing to send ends the upload before any lookup, with the status left as it was constructed;
  // the gray record then holds only its initial entries.
  if (total == 0) {
    if (!gray) {
      rec["Message"] = "empty point";
      rec["RetCode"] = kRetEmptyPoint;
    }
    return out;
  }

  auto cfg = currentConfig();
  auto addr = gray ? grayAddr() : transferAddr(*cfg);
  if (!addr) {
    if (gray) {
      log::ERRORF("[grpc][ThirdPartGaryUpload] get transfer addr from zk failed");
    } else {
      log::ERRORF("[grpc][ThirdPartUpdate] get transfer addr from zk failed:");
    }
    // For the gray service the record's message and the status differ: the record carries the
    // plain service's text, the status its own.
    return fail(kNoTransferAddr, kRetNoTransferAddr, gray ? kNoGrayAddr : kNoTransferAddr);
  }
  auto ch = OneShotConn(*addr, pool_.Credentials());
  if (!ch) {
    log::ERRORF("{} connection to transfer {} failed: {}", tag, *addr, ch.error());
    return fail(ch.error(), kRetConnectFailed, ch.error());
  }

  // Only missing fields are filled in, and in the caller's request itself, so another attempt with
  // the same request keeps the session id generated here. The token is not filled from the
  // configuration: the sender has to bring one.
  if (req.ip().empty()) req.set_ip(cfg->Ip());
  if (req.sessionid().empty()) req.set_sessionid(NewSessionId());
  if (req.token().empty()) {
    log::ERRORF("{} {}", tag, kEmptyToken);
    return fail(kEmptyToken, kRetEmptyToken, kEmptyToken);
  }

  if (attempt == 0 && log::CurrentLevel() <= log::kInfo) {
    log::INFOF("{} request to transfer: {},body: {}", tag, *addr,
               log::Shorten(rpcjson::ShortText(req)));
  }
  kestrel3::TransferResponse resp;
  // No loan is needed here, because the samples already belong to the request and stay in it for
  // another attempt.
  grpc::Status st = CallUpdate(*ch, cfg->transfer.timeout, req, &resp, *calls_);
  if (!st.ok()) {
    std::string err = CallError(st);
    log::ERRORF("{} sender to transfer: {} failed: {}", tag, *addr, err);
    return fail(err, kRetCallFailed, err);
  }

  // An answered call counts all samples sent, including those the service rejected; the rejected
  // ones have a cell of their own.
  if (gray) {
    RecordSuccess({stats_.ThirdPartGraySuccessNum, stats_.ThirdPartGrayCurrentLatency,
                   stats_.ThirdPartGrayMaxLatency},
                  total, resp.latency());
  } else {
    RecordSuccess(
        {stats_.ThirdPartSuccessNum, stats_.ThirdPartCurrentLatency, stats_.ThirdPartMaxLatency},
        total, resp.latency());
  }
  if (log::CurrentLevel() <= log::kInfo) {
    log::INFOF("{} response from transfer: {},body: {}", tag, *addr, ResponseText(resp));
  }

  // Three outcomes for 5 samples: 0 invalid gives Valid 5; 2 invalid gives Valid 3 with a message
  // and no error; 5 invalid fails with kRetAllInvalid. The invalid cell is overwritten rather than
  // added to, and keeps its old value when nothing was rejected.
  const int64_t invalid = resp.invalid();
  if (invalid < 1) {
    rec["Valid"] = total;
    return out;
  }
  (gray ? stats_.ThirdPartGrayInvalidPoints : stats_.ThirdPartInvalidPoints)
      .store(invalid, std::memory_order_relaxed);
  rec["Invalid"] = invalid;
  if (invalid == total) {
    // The plain service's record reports what was sent; the gray one what the service counted.
    std::string msg =
        fmt::format("points total:{},invalid num:{}", gray ? resp.total() : total, invalid);
    return fail(msg, kRetAllInvalid, msg);
  }
  rec["Valid"] = total - invalid;
  rec["Message"] = fmt::format("points total:{},invalid num:{}", resp.total(), invalid);
  return out;
}

}  // namespace k3::delivery
