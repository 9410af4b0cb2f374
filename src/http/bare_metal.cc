/*
 * Handles a companion's requests through plain functions that take the request and a set of
 * injected calls. The three handlers that need a body decode it into a protobuf message first and
 * go no further when that fails; the outgoing call comes next, and its result becomes a JSON
 * record. An injected call that is not set is treated like one that failed, so a handler still
 * answers without a client behind it. BareMetalRoutes binds the functions to one shared copy of
 * the dependencies.
 */
#include "http/bare_metal.h"

#include <memory>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/rpc_json.h"
#include "http/push_upload.h"
#include "log/logger.h"

namespace k3::http {
namespace {

// Read again for each request, so a reloaded ip applies to the next one. Without a configuration
// the result is empty, and a name built from it is the bare suffix, such as "-minihost".
std::string ConfiguredIp(const BareMetalDeps& deps) {
  auto cfg = deps.config ? deps.config() : nullptr;
  return cfg ? cfg->Ip() : std::string();
}

Response Refuse(std::string_view message, int ret_code) {
  return RecordResponse(ResultRecord(message, ret_code));
}

Response Ok() { return RecordResponse(ResultRecord(kMsgOk, kRetOk)); }

}  // namespace

Response Host4MiniHost(const Request&, const BareMetalDeps& deps) {
  return Response::Json(200, json::Write(json::Json(ConfiguredIp(deps))));
}

Response Upload4MiniHost(const Request& req, const BareMetalDeps& deps) {
  kestrel3::TransferRequest batch;
  if (Status s = DecodeJsonMessage(req.body, &batch); !s.ok()) {
    // A busy decoder is recognised by its error text and answered with 503 and no record, so that
    // it is not reported as a malformed body.
    if (s.error() == json::kDocumentBusy) return Response::Text(503, s.error());
    log::ERRORF("[http][Upload4MiniHost] Invalid data Format: {}", log::Excerpt(s.error()));
    return Refuse(kMsgInvalidFormat, kRetInvalidFormat);
  }

  // Total and SessionId are taken before validation so that a refused batch is answered with them
  // too; Message and RetCode are added once the outcome is known.
  json::Json record = json::Json::object();
  record["Total"] = batch.metricvalues_size();
  record["SessionId"] = batch.sessionid();
  // The companion's samples travel in its own name, whatever the body claimed.
  batch.set_ip(ConfiguredIp(deps) + kMiniHostSuffix);

  // Validation comes before sending, so one refused sample holds back the whole batch: with three
  // samples and the second one bad, none is forwarded.
  if (auto refusal = ValidateUpload(batch, UploadRules::kBareMetal)) {
    record["Message"] = refusal->message;
    record["RetCode"] = refusal->ret_code;
    // Only a bad timestamp counts as a failed push here; other refusals are logged and answered
    // without touching the counter.
    if (refusal->ret_code == kRetBadTimestamp) {
      deps.counters.ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
    }
    log::ERRORF("[http][Upload4MiniHost] {}, SessionId: {}, sample: {}", refusal->message,
                log::Excerpt(batch.sessionid()),
                log::Excerpt(rpcjson::ShortText(batch.metricvalues(refusal->index))));
    return RecordResponse(record);
  }

  delivery::UploadResult sent;
  if (deps.third_part_upload) {
    sent = deps.third_part_upload(batch, 0);
  } else {
    sent.status = Error{"no transfer client"};
    sent.record = ResultRecord("no transfer client", kRetServiceFailed);
  }
  if (UploadFailed(sent)) {
    deps.counters.ThirdPartFailedNum.fetch_add(1, std::memory_order_relaxed);
    // A failure can show in the status or, when the status is ok, in the returned record, so the
    // logged text comes from whichever holds it.
    std::string err =
        sent.status.ok() ? sent.record.value("Message", std::string()) : sent.status.error();
    log::ERRORF("[Upload4MiniHost]{}, {} ThirdPartUpload failed, err: {}",
                log::Excerpt(batch.sessionid()), batch.ip(), log::Excerpt(err));
    return Response::Json(400, json::Write(sent.record));
  }

  record["Message"] = kMsgOk;
  record["RetCode"] = kRetOk;
  return RecordResponse(record);
}

Response Heartbeat4MiniHost(const Request& req, const BareMetalDeps& deps) {
  kestrel3::HeartbeatAliveRequest alive;
  if (Status s = DecodeJsonMessage(req.body, &alive); !s.ok()) {
    if (s.error() == json::kDocumentBusy) return Response::Text(503, s.error());
    log::ERRORF("[http][Heartbeat4MiniHost] Invalid data Format: {}", log::Excerpt(s.error()));
    return Refuse(kMsgInvalidFormat, kRetInvalidFormat);
  }
  auto reply = deps.heartbeat_alive
                   ? deps.heartbeat_alive(alive.count(), ConfiguredIp(deps) + kMiniSuffix)
                   : Result<kestrel3::HeartbeatAliveResponse>(Error{"no heartbeat client"});
  if (!reply) {
    log::ERRORF("[http][Heartbeat4MiniHost] Send heartbeat info failed, err: {}", reply.error());
    return Refuse(kMsgInvalidFormat, kRetServiceFailed);
  }
  return Ok();
}

Response ProcessCollectTask4MiniHost(const Request& req, const BareMetalDeps& deps) {
  // The body only has to be a well-formed request; nothing in it is used.
  kestrel3::AgentHeartbeatRequest ignored;
  if (Status s = DecodeJsonMessage(req.body, &ignored); !s.ok()) {
    if (s.error() == json::kDocumentBusy) return Response::Text(503, s.error());
    log::ERRORF("[http][ProcessCollectTask4MiniHost] Invalid data Format: {}", log::Excerpt(s.error()));
    return Refuse(kMsgInvalidFormat, kRetInvalidFormat);
  }
  auto reply = deps.mine_plugins
                   ? deps.mine_plugins(ConfiguredIp(deps) + kMiniSuffix)
                   : Result<kestrel3::MonitorItemsResponse>(Error{"no heartbeat client"});
  if (!reply) {
    log::ERRORF("[http][ProcessCollectTask4MiniHost] Send heartbeat info failed, err: {}",
                reply.error());
    return Refuse(kMsgInvalidFormat, kRetServiceFailed);
  }

  json::Json record = ResultRecord(kMsgOk, kRetOk);
  // Starts as null, not as an empty array: the first push_back turns it into an array, and a reply
  // without ports leaves the field null. `processes` works the same way.
  json::Json ports = nullptr;
  for (uint32_t port : reply->monitorports()) ports.push_back(port);
  json::Json processes = nullptr;
  for (const auto& p : reply->monitorprocesses()) processes.push_back(rpcjson::MessageToJson(p));
  record["Port"] = std::move(ports);
  record["Process"] = std::move(processes);
  return RecordResponse(record);
}

Response KLogConfMiniHost(const Request&, const BareMetalDeps& deps) {
  // The body is not used: an empty one still fetches the configuration.
  auto reply = deps.kernel_log_keywords
                   ? deps.kernel_log_keywords(kMiniHostName)
                   : Result<kestrel3::KernelLogConfResponse>(Error{"no heartbeat client"});
  if (!reply) {
    log::ERRORF("[http][KLogConfMiniHost] get raw data error: {}", reply.error());
    return Refuse(kMsgErrorData, kRetErrorData);
  }
  json::Json record = ResultRecord(kMsgOk, kRetOk);
  record["DataSet"] = rpcjson::MessageToJson(*reply);
  return RecordResponse(record);
}

std::vector<Route> BareMetalRoutes(BareMetalDeps deps) {
  // The handlers share this one copy, which lives as long as the last of them. `counters` in it is
  // a reference, so the object behind it must outlive the routes.
  auto shared = std::make_shared<const BareMetalDeps>(std::move(deps));
  auto bind = [shared](Response (*handler)(const Request&, const BareMetalDeps&)) -> Handler {
    return [shared, handler](const Request& req) { return handler(req, *shared); };
  };
  return {
      {"GET", "/host", bind(&Host4MiniHost)},
      {"POST", "/upload", bind(&Upload4MiniHost)},
      {"POST", "/heartbeat", bind(&Heartbeat4MiniHost)},
      {"POST", "/process", bind(&ProcessCollectTask4MiniHost)},
      {"POST", "/klog", bind(&KLogConfMiniHost)},
  };
}

}  // namespace k3::http
