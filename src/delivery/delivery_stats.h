#pragma once

// Delivery statistics: signed 64-bit atomic cells, never reset unless noted, read by the
// self-statistics route. The start sequence builds the agent's and hands it to the delivery
// objects.

#include <atomic>
#include <cstdint>

namespace k3::delivery {

// Thread-safe: every member is an atomic cell.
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
};

// Raises `cell` to `value` when larger (never lowers it).
inline void RaiseMax(std::atomic<int64_t>& cell, int64_t value) {
  int64_t cur = cell.load(std::memory_order_relaxed);
  while (value > cur && !cell.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
  }
}

}  // namespace k3::delivery
