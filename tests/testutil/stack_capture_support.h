#pragma once

// For tests of the thread-stack capture (base/stack_capture.h) and the route that shows it.

#include <execinfo.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace k3::testing {

// How long a thread may take to answer the stack request: a thread that answers at all does so
// well within it, even on a busy machine; a silent one costs the test this much.
inline constexpr std::chrono::milliseconds kStackAnswerLimit{1000};

// The thread that StallingWriter stalls in, and its release; set by the test.
inline std::atomic<pid_t> g_stall_tid{0};
inline std::atomic<bool> g_stall_release{false};

// A stack writer that stalls in one chosen thread until released, at most 10 s so a broken
// capture cannot hang the test run for ever. Only async-signal-safe calls.
inline int StallingWriter(void** frames, int max_frames) {
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == g_stall_tid.load()) {
    for (int i = 0; i < 10000 && !g_stall_release.load(); ++i) {
      timespec ms{0, 1000 * 1000};
      ::nanosleep(&ms, nullptr);
    }
  }
  return ::backtrace(frames, max_frames);
}

}  // namespace k3::testing
