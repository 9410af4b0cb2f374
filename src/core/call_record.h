#pragma once

// What the status route shows of one back-end service: the instance last called, the last
// success and failure, failures in a row, and the calls, samples and latencies of the last
// minute. The client that makes the calls owns one record per service and notes each outcome.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/event_window.h"

namespace k3 {

// Thread-compatible: callers must synchronize.
struct CallSummary {
  std::string instance;  // the instance of the latest call; empty before the first
  std::optional<Clock::time_point> last_success;
  std::optional<Clock::time_point> last_failure;
  std::string last_error;  // of the latest failure
  int64_t consecutive_failures = 0;
  int64_t calls_last_minute = 0;
  int64_t samples_last_minute = 0;  // samples delivered by the successful calls
  // Over the calls of the last minute; nothing when there was none.
  std::optional<int64_t> p50_ms;
  std::optional<int64_t> p99_ms;
};

// Thread-safe: the outcome fields and the latency ring are guarded by mu_; the windows guard
// themselves.
class CallRecord {
 public:
  // The latencies of at most this many recent calls are kept for the percentiles.
  static constexpr size_t kLatencies = 512;

  // `clock` stamps the outcomes and times the calls; it must outlive the record.
  explicit CallRecord(Clock& clock) : clock_(clock) {}
  CallRecord(const CallRecord&) = delete;
  CallRecord& operator=(const CallRecord&) = delete;

  // The start of a call, for the latency of Success/Failure.
  Clock::time_point Start() const { return clock_.Now(); }
  void Success(Clock::time_point started, std::string_view instance, int64_t samples);
  void Failure(Clock::time_point started, std::string_view instance, std::string_view error);

  CallSummary Summary() const;

 private:
  // Notes the call's time and latency; mu_ held.
  void noteCallLocked(Clock::time_point started, Clock::time_point now, std::string_view instance);

  Clock& clock_;
  EventWindow calls_;
  EventWindow samples_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string instance_;
  std::optional<Clock::time_point> last_success_;
  std::optional<Clock::time_point> last_failure_;
  std::string last_error_;
  int64_t consecutive_failures_ = 0;
  struct Latency {
    Clock::time_point at;
    int64_t ms = -1;  // -1: an empty slot
  };
  std::array<Latency, kLatencies> latencies_{};
  size_t next_latency_ = 0;
};

}  // namespace k3
