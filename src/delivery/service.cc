#include "delivery/service.h"

namespace k3::delivery {

std::string_view ServiceWord(Service service) {
  return service == Service::kGray ? "gray" : "";
}

const char* ReaderThreadName(Service service) {
  return service == Service::kGray ? "k3-resend-gray" : "k3-resend";
}

Status SendTo(TransferSender& sender, Service service, Batch& batch, int attempt,
              SendTrail& trail) {
  return service == Service::kGray ? sender.UpdateGray(batch)
                                   : sender.UpdateAttempt(batch, attempt, trail);
}

std::atomic<int64_t>& RetryCounter(DeliveryStats& stats, Service service) {
  return service == Service::kGray ? stats.TransferGrayRetryNum : stats.TransferRetryNum;
}

}  // namespace k3::delivery
