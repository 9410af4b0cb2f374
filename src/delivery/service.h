#pragma once

// The two services a batch is delivered to, as a value: what a sender, a retry counter, a log
// line or a task name needs to know about the service comes from here, never from a path.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "delivery/batch.h"
#include "delivery/delivery_stats.h"

namespace k3::delivery {

enum class Service { kTransfer, kGray };

// Told that a service took a delivery (see ResendReader).
using ServiceAnsweredFn = std::function<void(Service)>;

// The word the logs use for the service: "gray", or empty for the transfer service.
std::string_view ServiceWord(Service service);

// The name of a resend reader's task for the service.
const char* ReaderThreadName(Service service);

// One attempt of a send of `batch` to the service: UpdateAttempt(batch, attempt, trail) or
// UpdateGray(batch).
Status SendTo(TransferSender& sender, Service service, Batch& batch, int attempt,
              SendTrail& trail);

// The service's retry counter: TransferRetryNum or TransferGrayRetryNum.
std::atomic<int64_t>& RetryCounter(DeliveryStats& stats, Service service);

}  // namespace k3::delivery
