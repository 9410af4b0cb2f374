#include "delivery/replay_pacer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace k3::delivery {

ReplayPacer::ReplayPacer(Clock& clock, Random& random) : clock_(clock), random_(random) {}

size_t ReplayPacer::ChunkSize(double max_rate) {
  if (!(max_rate > 0) || max_rate >= static_cast<double>(kMaxChunk)) return kMaxChunk;
  return std::max<size_t>(1, static_cast<size_t>(max_rate));
}

void ReplayPacer::BeforeChunk(double max_rate, int64_t max_pause) {
  if (pause_due_) {
    pause_due_ = false;
    if (max_pause > 0) {
      const int64_t pause = random_.Int(max_pause + 1);
      if (pause > 0) clock_.SleepFor(std::chrono::seconds(pause));
    }
  }
  if (!(max_rate > 0)) return;
  const Clock::time_point now = clock_.Now();
  if (now < next_chunk_) {
    clock_.SleepFor(std::chrono::ceil<std::chrono::milliseconds>(next_chunk_ - now));
  }
  chunk_start_ = std::max(now, next_chunk_);
}

void ReplayPacer::Sent(size_t samples, double max_rate) {
  if (!(max_rate > 0)) return;
  // Each sample has 1/max_rate of a second, counted from when its chunk could go: the time a
  // send takes is part of the chunk's share. A chunk that went later than the rate allowed
  // (a slow send, an idle reader, a new rate) starts a new run.
  if (chunk_start_ != next_chunk_ || max_rate != run_rate_) {
    run_start_ = chunk_start_;
    run_rate_ = max_rate;
    run_samples_ = 0;
  }
  run_samples_ += samples;
  // A day at most, so that a rate near 0 cannot overflow the clock's ticks.
  constexpr double kMaxShareSeconds = 86400;
  const std::chrono::duration<double> share(
      std::min(static_cast<double>(run_samples_) / max_rate, kMaxShareSeconds));
  next_chunk_ = run_start_ + std::chrono::ceil<Clock::time_point::duration>(share);
}

void ReplayPacer::Delivered() {
  if (refused_) pause_due_ = true;  // the service is back: spread out before going on
  refused_ = false;
}

}  // namespace k3::delivery
