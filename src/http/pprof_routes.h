#pragma once

// Profiling routes under /debug/pprof/ for operators looking at a live agent:
//
//   /debug/pprof/              index of the routes below (HTML)
//   /debug/pprof/heap          glibc malloc statistics (malloc_info XML) and the memory lines
//                              of /proc/self/status
//   /debug/pprof/threads       every thread's name and call stack
//   /debug/pprof/block         not sampled by this build (text)
//   /debug/pprof/mutex         not sampled by this build (text)
//   /debug/pprof/threadcreate  thread count and names
//   /debug/pprof/cmdline       the command line, one argument per line
//   /debug/pprof/profile       gperftools CPU profile over `seconds` (default 30, at most 300)
//   /debug/pprof/symbol        GET/POST: addresses ("0x1+0x2") to "addr name" lines
//   /debug/pprof/trace         not supported (text, 501)
//
// The stacks are taken by base/stack_capture. Symbol names come from the dynamic symbol tables:
// functions of the agent binary itself only have names when it is linked with its symbols exported.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/clock.h"
#include "host/host_fs.h"
#include "http/http_types.h"

namespace k3::http {

struct PprofOptions {
  // Waits out the CPU profile's period.
  Clock& clock;
  host::HostFs fs{"/"};  // for /proc/self
  // How long a thread may take to answer the stack request before it is reported as silent.
  std::chrono::milliseconds thread_answer_limit{200};
  // Where the CPU profile is written before it is answered; empty: $TMPDIR or /tmp.
  std::string profile_dir{};
};

inline constexpr int64_t kDefaultProfileSeconds = 30;
inline constexpr int64_t kMaxProfileSeconds = 300;

// The eleven profiling routes.
std::vector<Route> PprofRoutes(PprofOptions options);

// The addresses of a symbol request: hexadecimal numbers (with or without "0x") separated by
// '+' or white space. Unparsable words are skipped.
std::vector<uintptr_t> ParseSymbolAddresses(std::string_view text);

}  // namespace k3::http
