#pragma once

// The transfer client: delivers metric batches to the transfer service and the gray transfer
// service.
//
// The agent's own batches go out through Update (over a pooled connection), UpdateGray and
// StringUpdate; requests pushed by local programs go out through ThirdPartUpload and
// ThirdPartGrayUpload, which also produce the result record shown to the pushing program. Every
// call resolves the service address, sends one request with a new session identifier under the
// configured deadline, records the delivery statistics and logs the request and the answer.
// Nothing is retried here: retries, back-off and the resend store belong to the callers.
// Every channel, pooled or one-shot, uses the transfer pool's credentials (transfer.tls).

#include <google/protobuf/repeated_ptr_field.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/call_record.h"
#include "core/clock.h"
#include "core/config.h"
#include "delivery/batch.h"
#include "delivery/delivery_stats.h"
#include "delivery/pushed_batch.h"
#include "discovery/grpc_cache.h"
#include "discovery/name_container.h"
#include "kestrel3.pb.h"

namespace k3::delivery {

// Where the client reads the current configuration record at call time.
using ConfigSource = std::function<std::shared_ptr<config::AgentConfig>()>;

// Text samples of a StringUpdate batch.
using StringValues =
    google::protobuf::RepeatedPtrField<kestrel3::TransferStringRequest_MetricValue>;

// Return codes of the result record of a pushed request.
inline constexpr int kRetEmptyPoint = 110104;
inline constexpr int kRetNoTransferAddr = 110105;
inline constexpr int kRetConnectFailed = 110106;
inline constexpr int kRetEmptyToken = 110107;
inline constexpr int kRetCallFailed = 110108;
inline constexpr int kRetAllInvalid = 110109;

// Thread-compatible: callers must synchronize.
// Outcome of a pushed request: the error (or success) and the result record, a JSON object
// with the keys "Total", "Valid", "Invalid", "SessionId" (ThirdPartUpload) or "SessionID"
// (ThirdPartGrayUpload), "Message" and "RetCode" (ThirdPartUpload only), each set only where
// the operation sets it.
struct UploadResult {
  Status status;
  nlohmann::json record = nlohmann::json::object();
};

// Thread-safe: holds references to thread-safe collaborators and two call records, which
// guard themselves; any number of tasks may call every operation at once.
class ActiveCalls;

class TransferClient final : public TransferSender {
 public:
  TransferClient(discovery::NameContainer& names, discovery::GrpcCache& pool, ConfigSource config,
                 DeliveryStats& stats, Clock& clock);
  TransferClient(const TransferClient&) = delete;
  TransferClient& operator=(const TransferClient&) = delete;
  ~TransferClient() override;

  // Sends the batch to the transfer service over a pooled connection. An empty batch succeeds
  // at once. The samples are lent to the request and are back in `batch`, in their places,
  // when the call returns. `attempt` is 0 for a first attempt; only first attempts log the
  // request.
  Status Update(Batch& batch, int attempt) override;
  // The same as one attempt of a send: the instance is chosen among those the name service
  // lists, passing over the ones `trail` holds (where others remain) and those failing of late
  // (see GrpcCache::Choose); a failure adds the instance to `trail`. A call that fails for a
  // reason of the instance's own (time-out, unavailable) closes its connection and makes the
  // pool avoid the instance for a while; an answer ends that.
  Status UpdateAttempt(Batch& batch, int attempt, SendTrail& trail) override;

  // The same for a first attempt of pushed samples, without waiting for the answer: `done`
  // receives the outcome once, on a thread of the gRPC library or on this one (also before
  // this returns). The request goes with the call, headed with this agent's address, a new
  // session and the token. CancelCalls ends it too.
  void UpdateAsync(PushedBatch pushed, std::function<void(Status)> done);

  // Sends the batch (even an empty one) to the gray transfer service over a one-shot
  // connection. The samples are back in `batch` when the call returns.
  Status UpdateGray(Batch& batch) override;

  // Cancels the Update and UpdateGray calls in progress.
  void CancelCalls() override;

  // Sends text samples (even none) to the transfer service over a one-shot connection.
  Status StringUpdate(StringValues values);

  // Sends a request pushed by a local program to the transfer service over a one-shot
  // connection. An empty Ip or SessionId of `req` is filled in; the request must carry its
  // own Token.
  UploadResult ThirdPartUpload(kestrel3::TransferRequest& req, int attempt);

  // The same towards the gray transfer service, with the gray record keys.
  UploadResult ThirdPartGrayUpload(kestrel3::TransferRequest& req, int attempt);

  // The outcomes of the batch calls (Update, UpdateGray), for the status route.
  const CallRecord& transfer_calls() const { return transfer_calls_; }
  const CallRecord& gray_calls() const { return gray_calls_; }

 private:
  // The configuration record to use for one call (an empty one if the source gives none).
  std::shared_ptr<config::AgentConfig> currentConfig() const;
  // The transfer instance for a call and the scope of its take: the configured address, or
  // one chosen from the name service's list without `failed` (see GrpcCache::Choose).
  Result<std::pair<std::string, discovery::TakeScope>> chooseTransfer(
      const config::AgentConfig& cfg, const std::set<std::string>& failed) const;
  Result<std::string> transferAddr(const config::AgentConfig& cfg) const;
  Result<std::string> grayAddr() const;
  UploadResult thirdPart(kestrel3::TransferRequest& req, int attempt, bool gray);

  // An Update call: its address resolved, its connection taken, its request headed; failures
  // are logged and recorded.
  struct UpdateCall;
  // `pushed`: the request of an asynchronous call (none: the call's own, for lent samples).
  // `trail` (may be null): the send the call is an attempt of.
  Result<std::unique_ptr<UpdateCall>> startUpdate(std::optional<PushedBatch> pushed,
                                                  SendTrail* trail);
  void logUpdateRequest(const UpdateCall& call, int attempt) const;
  // Records, logs and gives back the connection of a finished call.
  Status finishUpdate(UpdateCall& call, const grpc::Status& st, size_t samples,
                      SendTrail* trail);
  // Drops the answered asynchronous calls left in released_.
  void dropAnsweredCalls();

  discovery::NameContainer& names_;
  discovery::GrpcCache& pool_;
  ConfigSource config_;
  DeliveryStats& stats_;
  std::shared_ptr<ActiveCalls> calls_;  // the Update and UpdateGray calls in progress
  CallRecord transfer_calls_;
  CallRecord gray_calls_;
  // Answered asynchronous calls, kept for their channel references (the call's context, stub
  // and connection each hold one). The answer runs on a thread of gRPC's callback queue, and a
  // channel must not be destroyed there: the last channel of the process going shuts that
  // queue down from inside its own callback, and gRPC then frees the queue twice. A failed
  // call's connection is closed in its answer, leaving the call with the last reference. So
  // the answer leaves the call here and the next call's start (on the caller's thread) or the
  // destructor drops it.
  std::mutex released_mu_;
  std::vector<std::unique_ptr<UpdateCall>> released_;  // guarded by released_mu_
};

}  // namespace k3::delivery
