#include "delivery/replay_pacer.h"

#include <algorithm>
#include <chrono>

namespace k3::delivery {

ReplayPacer::ReplayPacer(Clock& clock, Random& random) : clock_(clock), random_(random) {}

size_t ReplayPacer::ChunkSize(int64_t max_rate) {
  if (max_rate <= 0) return kMaxChunk;
  return static_cast<size_t>(std::min<int64_t>(max_rate, kMaxChunk));
}

void ReplayPacer::BeforeChunk(int64_t max_rate, int64_t max_pause) {
  if (pause_due_) {
    pause_due_ = false;
    if (max_pause > 0) {
      const int64_t pause = random_.Int(max_pause + 1);
      if (pause > 0) clock_.SleepFor(std::chrono::seconds(pause));
    }
  }
  if (max_rate <= 0) return;
  const Clock::time_point now = clock_.Now();
  if (now < next_chunk_) {
    clock_.SleepFor(std::chrono::ceil<std::chrono::milliseconds>(next_chunk_ - now));
  }
  chunk_start_ = std::max(now, next_chunk_);
}

void ReplayPacer::Sent(size_t samples, int64_t max_rate) {
  if (max_rate <= 0) return;
  // Each sample has 1/max_rate of a second, counted from when its chunk could go: the time a
  // send takes is part of the chunk's share.
  const auto share = std::chrono::milliseconds(static_cast<int64_t>(samples) * 1000 / max_rate);
  next_chunk_ = chunk_start_ + share;
}

void ReplayPacer::Delivered() {
  if (refused_) pause_due_ = true;  // the service is back: spread out before going on
  refused_ = false;
}

}  // namespace k3::delivery
