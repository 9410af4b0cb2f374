#pragma once

// The forwarding calls the push handlers make, as an interface: the agent plugs in the
// transfer client, tests may plug in a fake to drive the handlers' decisions.

#include <atomic>
#include <functional>

#include "base/result.h"
#include "delivery/batch.h"
#include "delivery/pushed_batch.h"
#include "delivery/transfer_client.h"
#include "kestrel3.pb.h"

namespace k3::http {

// Implementations are thread-safe: handlers of concurrent requests call them at once.
class PushForwarder {
 public:
  virtual ~PushForwarder() = default;
  // The transfer service; `attempt` 0 is a first attempt.
  virtual Status Update(delivery::Batch& batch, int attempt) = 0;
  // A first attempt towards the transfer service without waiting: `done` receives the outcome
  // once, on any thread, possibly before this returns. The default makes the call in place.
  virtual void UpdateAsync(delivery::PushedBatch pushed, std::function<void(Status)> done) {
    delivery::Batch batch = pushed.CopyToBatch();
    done(Update(batch, 0));
  }
  // The gray transfer service.
  virtual Status UpdateGray(delivery::Batch& batch) = 0;
  // Text samples to the transfer service.
  virtual Status StringUpdate(delivery::StringValues values) = 0;
  // A pushed batch to the transfer service, with the record shown to the pushing program.
  virtual delivery::UploadResult ThirdPartUpload(kestrel3::TransferRequest& req, int attempt) = 0;
  // The same towards the gray transfer service.
  virtual delivery::UploadResult ThirdPartGrayUpload(kestrel3::TransferRequest& req,
                                                     int attempt) = 0;
};

// Thread-safe: a thin pass-through to a thread-safe transfer client, and an atomic count.
class TransferForwarder final : public PushForwarder {
 public:
  // Calls UpdateAsync leaves in flight at most. Each holds a pooled connection to the transfer
  // service, so this bounds what a burst of pushes opens there; further pushes wait for their
  // call on their HTTP worker, which the worker count bounds in turn.
  static constexpr int kMaxCallsInFlight = 32;

  explicit TransferForwarder(delivery::TransferClient& client) : client_(client) {}

  Status Update(delivery::Batch& batch, int attempt) override;
  void UpdateAsync(delivery::PushedBatch pushed, std::function<void(Status)> done) override;
  Status UpdateGray(delivery::Batch& batch) override;
  Status StringUpdate(delivery::StringValues values) override;
  delivery::UploadResult ThirdPartUpload(kestrel3::TransferRequest& req, int attempt) override;
  delivery::UploadResult ThirdPartGrayUpload(kestrel3::TransferRequest& req, int attempt) override;

 private:
  delivery::TransferClient& client_;
  std::atomic<int> in_flight_{0};  // UpdateAsync calls not yet answered
};

}  // namespace k3::http
