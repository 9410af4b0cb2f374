/*
 * Passes each push straight to the transfer client; only the asynchronous update adds logic, a cap
 * on calls in flight past which the caller blocks for its own answer.
 */
#include "http/push_forwarder.h"

#include <future>
#include <utility>

namespace k3::http {

Status TransferForwarder::Update(delivery::Batch& batch, int attempt) {
  return client_.Update(batch, attempt);
}

void TransferForwarder::UpdateAsync(delivery::PushedBatch pushed,
                                    std::function<void(Status)> done) {
  // fetch_add returns the count before this call: at 31 the call becomes the 32nd and goes out
  // asynchronously, at 32 it gives its slot back and waits below.
  if (in_flight_.fetch_add(1) >= kMaxCallsInFlight) {
    in_flight_.fetch_sub(1);
    std::promise<Status> answer;
    std::future<Status> answered = answer.get_future();
    client_.UpdateAsync(std::move(pushed), [&answer](Status s) { answer.set_value(std::move(s)); });
    return done(answered.get());
  }
  client_.UpdateAsync(std::move(pushed), [this, done = std::move(done)](Status s) {
    // The slot is freed before done runs, so a slow callback does not hold it.
    in_flight_.fetch_sub(1);
    done(std::move(s));
  });
}

Status TransferForwarder::UpdateGray(delivery::Batch& batch) { return client_.UpdateGray(batch); }

Status TransferForwarder::StringUpdate(delivery::StringValues values) {
  return client_.StringUpdate(std::move(values));
}

delivery::UploadResult TransferForwarder::ThirdPartUpload(kestrel3::TransferRequest& req,
                                                          int attempt) {
  return client_.ThirdPartUpload(req, attempt);
}

delivery::UploadResult TransferForwarder::ThirdPartGrayUpload(kestrel3::TransferRequest& req,
                                                              int attempt) {
  return client_.ThirdPartGrayUpload(req, attempt);
}

}  // namespace k3::http
