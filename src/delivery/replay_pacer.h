#pragma once

// Pacing of a resend reader's replay, so that a fleet whose back end comes back after a long
// outage does not replay all at once:
// - Rate: with `max_rate` > 0 a reader sends at most that many samples per second (fractions
//   too: 1.5 sends one sample every 2/3 s). A chunk is cut to the whole samples one second
//   allows (at least 1, never more than 1000), and each chunk waits until the samples before it
//   have had their time, so the rate holds smoothly instead of a burst of 1000 followed by a
//   pause. The time is counted from the start of an unbroken paced run, so that rounding does
//   not build up from chunk to chunk. The random pauses between chunks and files give way to this
//   pacing. `max_rate` 0: unpaced, chunks of 1000 with the random pauses between them.
// - Start pause: the first chunk after the reader starts, and the first after the service
//   failed a chunk and then took one again, waits RandInt(max_pause + 1) seconds, so the
//   readers of many agents spread out. `max_pause` 0: no pause.

#include <cstddef>
#include <cstdint>

#include "core/clock.h"

namespace k3::delivery {

// Thread-compatible: confined to the task of one reader.
class ReplayPacer {
 public:
  static constexpr size_t kMaxChunk = 1000;

  // `clock` and `random` must outlive the instance.
  ReplayPacer(Clock& clock, Random& random);

  // The samples of one chunk under `max_rate`.
  static size_t ChunkSize(double max_rate);

  // Before a chunk is sent: the start pause when one is due, then the wait the rate asks for.
  void BeforeChunk(double max_rate, int64_t max_pause);
  // After a chunk of `samples` went out (delivered or not): the rate counts them.
  void Sent(size_t samples, double max_rate);
  // A chunk was refused: the chunk after the next delivered one waits a start pause again.
  void Refused() { refused_ = true; }
  // A chunk was delivered.
  void Delivered();

 private:
  Clock& clock_;
  Random& random_;
  bool pause_due_ = true;  // at start
  bool refused_ = false;   // since the last delivery
  Clock::time_point next_chunk_{};   // the earliest time the rate allows the next chunk
  Clock::time_point chunk_start_{};  // when the rate let the current chunk go
  // The paced run under way: since when, at which rate, and the samples sent in it.
  Clock::time_point run_start_{};
  double run_rate_ = 0;
  uint64_t run_samples_ = 0;
};

}  // namespace k3::delivery
