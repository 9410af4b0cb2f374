#pragma once

// Delivery statistics: signed 64-bit atomic cells, never reset unless noted, read by the
// self-statistics route, and the resend store's loss gauge. The start sequence builds the
// agent's, hands it to the delivery objects and adds the gauge's registry to the agent's
// exposition list.

#include <atomic>
#include <cstdint>
#include <memory>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

namespace k3::delivery {

// Thread-safe: every cell is atomic; the gauge family is internally locked.
struct DeliveryStats {
  // Second and third attempts of batch sends (receive queue and resend store).
  std::atomic<int64_t> TransferRetryNum{0};
  std::atomic<int64_t> TransferGrayRetryNum{0};

  // Transfer client.
  std::atomic<int64_t> TransferSuccessNum{0};
  std::atomic<int64_t> TransferCurrentLatency{0};
  std::atomic<int64_t> TransferMaxLatency{0};
  std::atomic<int64_t> TransferSuccessNumGray{0};
  std::atomic<int64_t> TransferCurrentLatencyGray{0};
  std::atomic<int64_t> TransferMaxLatencyGray{0};
  std::atomic<int64_t> ThirdPartSuccessNum{0};
  std::atomic<int64_t> ThirdPartCurrentLatency{0};
  std::atomic<int64_t> ThirdPartMaxLatency{0};
  std::atomic<int64_t> ThirdPartInvalidPoints{0};
  std::atomic<int64_t> ThirdPartGraySuccessNum{0};
  std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
  std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
  std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};

  // Resend store: lines that could not be parsed back into a sample.
  std::atomic<int64_t> UnmarshalFailedNum{0};
  // Resend store: samples removed or refused to keep a directory under resend.maxbytes,
  // refused by a full disk, or too long to be stored.
  std::atomic<int64_t> ResendDroppedNum{0};

  // The same losses as the gauge sys_host_resend_dropped_samples, in a registry of its own; its
  // one series appears at the first loss.
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Gauge>& resend_dropped =
      prometheus::BuildGauge()
          .Name("sys_host_resend_dropped_samples")
          .Help("Samples the resend store removed or refused (disk cap, full disk, too long)")
          .Register(*registry);
};

// Raises `cell` to `value` when larger (never lowers it).
inline void RaiseMax(std::atomic<int64_t>& cell, int64_t value) {
  int64_t cur = cell.load(std::memory_order_relaxed);
  while (value > cur && !cell.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
  }
}

}  // namespace k3::delivery
