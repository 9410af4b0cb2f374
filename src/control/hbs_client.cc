/*
 * Turns each public method into one blocking gRPC call that runs through the same steps. A method
 * stamps the start, takes a connection through takeConn, reads the timeout, fills its request and
 * hands a lambda to CallHbs, which builds the stub and the deadline. The outcome goes into calls_
 * before the connection is closed, and the caller gets either the response or the error text. The
 * methods share the pool, the creation meter and calls_; requests and responses live on the
 * caller's stack, so calls running at the same time don't mix.
 */
#include "control/hbs_client.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/json.h"
#include "core/rpc_json.h"
#include "delivery/session_id.h"
#include "kestrel3.grpc.pb.h"
#include "core/rpc_status.h"
#include "log/logger.h"

namespace k3::control {
namespace {

// Longest deadline we hand to the client; keeps the time arithmetic far from overflow.
constexpr int64_t kMaxTimeoutSeconds = int64_t{10} * 365 * 24 * 3600;

// Makes one unary call over `conn` under a deadline of `timeout_s` seconds. `invoke` receives
// the stub and the context. A deadline of zero seconds or less has passed before the call
// starts: the call fails without being sent (handing it to the client would race the server
// against the deadline).
template <typename Invoke>
grpc::Status CallHbs(const discovery::GrpcConn& conn, int64_t timeout_s, Invoke invoke) {
  if (timeout_s <= 0) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  }
  // The stub and the context are locals, which works because `invoke` makes a synchronous call and
  // returns only when it has ended. gRPC doesn't allow a ClientContext to be used for a second
  // call, so a new one is made here each time.
  auto stub = kestrel3::HeartBeater::NewStub(conn.C());
  grpc::ClientContext ctx;
  // The deadline runs on the system clock, not on the client's injected clock. A timeout of
  // 400000000 seconds is cut to 315360000, so the sum still fits a time point that counts
  // nanoseconds in 64 bits.
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::seconds(std::min(timeout_s, kMaxTimeoutSeconds)));
  return invoke(*stub, &ctx);
}

std::string AsJson(const google::protobuf::Message& msg) {
  return json::Write(rpcjson::MessageToJson(msg));
}

}  // namespace

// calls_ is built on the same clock that nowSeconds reads, so recorded latencies and request
// timestamps share one time source.
HbsClient::HbsClient(discovery::GrpcCache& pool, config::ConfigSource config,
                     discovery::CreationMeter meter, Clock& clock)
    : pool_(pool), config_(std::move(config)), meter_(meter), clock_(clock), calls_(clock) {}

// An empty source and a missing record both give 0, which CallHbs answers with DEADLINE_EXCEEDED.
// Without a configuration nothing is therefore sent, though a connection is still taken and the
// failure recorded.
int64_t HbsClient::timeoutSeconds() const {
  auto cfg = config_ ? config_() : nullptr;
  return cfg ? cfg->heartbeat.timeout : 0;
}

// The cast drops the fraction: 1700000000.9 seconds becomes 1700000000.
int64_t HbsClient::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

// On failure the log line and the calls_ entry are both made here, so callers just pass the error
// on; recording it again would count one call twice.
Result<discovery::TakenConn> HbsClient::takeConn(const char* tag, Clock::time_point started) {
  auto taken = pool_.GetOneHbsConn();
  if (!taken) {
    log::ERRORF("{} connect to hbs failed: {}", tag, taken.error());
    // The instance is empty because no connection, and so no address, was obtained.
    calls_.Failure(started, "", taken.error());
    return Error{taken.error()};
  }
  if (taken->created && meter_.counter != nullptr) {
    // fetch_add returns the value before the increment, hence the + 1: a counter at 4 becomes 5
    // and the gauge is set to 5. Using this result avoids a second read that could already include
    // another thread's increment.
    const int64_t n = meter_.counter->fetch_add(1) + 1;
    if (meter_.gauge != nullptr) meter_.gauge->Set(static_cast<double>(n));
  }
  return taken;
}

Result<kestrel3::HeartbeatAliveResponse> HbsClient::MineHeartbeatAlive(int64_t count,
                                                                       const std::string& ip) {
  const Clock::time_point started = calls_.Start();
  auto taken = takeConn("[grpc][MineHeartbeatAlive]", started);
  if (!taken) return Error{taken.error()};
  // `conn` refers into `taken`, which must stay in scope until Close has been called.
  discovery::GrpcConn& conn = taken->conn;
  // The address is copied up front because the outcome record and the log lines below need it
  // whether or not the call succeeds.
  const std::string addr = conn.addr();
  const int64_t timeout = timeoutSeconds();

  kestrel3::HeartbeatAliveRequest req;
  req.set_ip(ip);
  req.set_sessionid(delivery::NewSessionId());
  req.set_timestamp(nowSeconds());
  req.set_count(count);
  // The level is tested first so that the request is turned into JSON only when the line will be
  // logged.
  if (log::CurrentLevel() <= log::kDebug) {
    log::DEBUGF("[grpc][MineHeartbeatAlive] request to hbs {},body: {}", addr, AsJson(req));
  }
  kestrel3::HeartbeatAliveResponse resp;
  // The captures by reference are sound because CallHbs runs the lambda before it returns. When
  // the timeout is 0 or less the lambda never runs and `resp` stays empty.
  grpc::Status st = CallHbs(conn, timeout, [&](auto& stub, grpc::ClientContext* ctx) {
    return stub.HeartbeatAlive(ctx, req, &resp);
  });
  if (!st.ok()) {
    // `err` is moved into the result last, since the record and the log line read it first. The
    // connection is closed on this path as well as on success.
    std::string err = CallError(st);
    calls_.Failure(started, addr, err);
    log::ERRORF("[grpc][MineHeartbeatAlive]get response from hbs {} failed: {}", addr, err);
    conn.Close();
    return Error{std::move(err)};
  }
  // These calls deliver no samples, so 0 leaves the sample total as it was while the call itself
  // is still counted.
  calls_.Success(started, addr, 0);
  if (log::CurrentLevel() <= log::kInfo) {
    log::INFOF("[grpc][MineHeartbeatAlive] response from hbs {},body: {}", addr,
               json::Write(rpcjson::AgentAliveResponseJson(resp)));
  }
  conn.Close();
  return resp;
}

// Follows the same steps as MineHeartbeatAlive but sends no timestamp. The response is used only
// for the debug log, so success comes back as a plain Ok.
Status HbsClient::ReportVersion(const std::string& ip, const std::string& version) {
  const Clock::time_point started = calls_.Start();
  auto taken = takeConn("[grpc][ReportVersion]", started);
  if (!taken) return Error{taken.error()};
  discovery::GrpcConn& conn = taken->conn;
  const std::string addr = conn.addr();
  const int64_t timeout = timeoutSeconds();

  kestrel3::ReportVersionRequest req;
  req.set_ip(ip);
  req.set_version(version);
  req.set_sessionid(delivery::NewSessionId());
  if (log::CurrentLevel() <= log::kDebug) {
    log::DEBUGF("[grpc][ReportVersion] request to hbs {},body: {}", addr, rpcjson::ShortText(req));
  }
  kestrel3::ReportVersionResponse resp;
  grpc::Status st = CallHbs(conn, timeout, [&](auto& stub, grpc::ClientContext* ctx) {
    return stub.ReportVersion(ctx, req, &resp);
  });
  if (!st.ok()) {
    std::string err = CallError(st);
    calls_.Failure(started, addr, err);
    log::ERRORF("[grpc][ReportVersion] failed: hbs {}, error: {}", addr, err);
    conn.Close();
    return Error{std::move(err)};
  }
  calls_.Success(started, addr, 0);
  if (log::CurrentLevel() <= log::kDebug) {
    log::DEBUGF("[grpc][ReportVersion] response from hbs {},body: {}", addr,
                rpcjson::ShortText(resp));
  }
  conn.Close();
  return Status::Ok();
}

Result<kestrel3::KernelLogConfResponse> HbsClient::MineKernelLogKeywords(const std::string& ip) {
  const Clock::time_point started = calls_.Start();
  auto taken = takeConn("[grpc][MineKernelLogKeywords]", started);
  if (!taken) return Error{taken.error()};
  discovery::GrpcConn& conn = taken->conn;
  const std::string addr = conn.addr();
  const int64_t timeout = timeoutSeconds();

  kestrel3::KernelLogConfRequest req;
  req.set_ip(ip);
  req.set_sessionid(delivery::NewSessionId());
  req.set_timestamp(nowSeconds());
  if (log::CurrentLevel() <= log::kDebug) {
    log::DEBUGF("[grpc][MineKernelLogKeywords] request to hbs {},body: {}", addr, AsJson(req));
  }
  kestrel3::KernelLogConfResponse resp;
  grpc::Status st = CallHbs(conn, timeout, [&](auto& stub, grpc::ClientContext* ctx) {
    return stub.KernelLogConf(ctx, req, &resp);
  });
  if (!st.ok()) {
    std::string err = CallError(st);
    calls_.Failure(started, addr, err);
    log::ERRORF("[grpc][MineKernelLogKeywords] get response from hbs {} failed: {}", addr, err);
    conn.Close();
    return Error{std::move(err)};
  }
  // Recording success also resets the run of consecutive failures that earlier calls may have
  // built up.
  calls_.Success(started, addr, 0);
  if (log::CurrentLevel() <= log::kInfo) {
    log::INFOF("[grpc][MineKernelLogKeywords] response from hbs {},body: {}", addr,
               json::Write(rpcjson::KlogResponseJson(resp)));
  }
  conn.Close();
  return resp;
}

// Sends the MonitorItems request, which is given no timestamp here; an answer with no items still
// counts as a success.
Result<kestrel3::MonitorItemsResponse> HbsClient::MinePlugins(const std::string& ip) {
  const Clock::time_point started = calls_.Start();
  auto taken = takeConn("[grpc][MinePlugins]", started);
  if (!taken) return Error{taken.error()};
  discovery::GrpcConn& conn = taken->conn;
  const std::string addr = conn.addr();
  const int64_t timeout = timeoutSeconds();

  kestrel3::MonitorItemsRequest req;
  req.set_ip(ip);
  req.set_sessionid(delivery::NewSessionId());
  if (log::CurrentLevel() <= log::kDebug) {
    log::DEBUGF("[grpc][MinePlugins] request to hbs {},body: {}", addr, rpcjson::ShortText(req));
  }
  kestrel3::MonitorItemsResponse resp;
  grpc::Status st = CallHbs(conn, timeout, [&](auto& stub, grpc::ClientContext* ctx) {
    return stub.MonitorItems(ctx, req, &resp);
  });
  if (!st.ok()) {
    std::string err = CallError(st);
    calls_.Failure(started, addr, err);
    log::ERRORF("[grpc][MinePlugins] sync my plugins from hbs {} failed: {}", addr, err);
    conn.Close();
    return Error{std::move(err)};
  }
  calls_.Success(started, addr, 0);
  if (log::CurrentLevel() <= log::kInfo) {
    log::INFOF("[grpc][MinePlugins] response from hbs {},body: {}", addr, rpcjson::ShortText(resp));
  }
  conn.Close();
  return resp;
}

}  // namespace k3::control
