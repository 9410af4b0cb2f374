/*
 * Exercises the profiling routes in-process: a helper finds a route by method and path and calls
 * its handler directly. Time is injected through a Clock, so a test can record the requested
 * profile period, shorten it, or hold a profile open while a second request arrives. The stack
 * tests start parked threads that answer, stay silent or stall midway, and look for each by thread
 * id in the report. Symbol, command-line and heap checks use a real library address, a temporary
 * file tree and the running process.
 */
#include "http/pprof_routes.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/stack_capture.h"
#include "log/logger.h"
#include "testutil/parked_thread.h"
#include "testutil/stack_capture_support.h"
#include "testutil/temp_dir.h"

namespace k3::http {
namespace {

using std::chrono::milliseconds;
using testing::kStackAnswerLimit;
using testing::ParkedThread;

// Matches method and path literally and takes the query already decoded. A missing route marks the
// test as failed but still returns a 404, so the caller can go on without a crash.
Response Call(const std::vector<Route>& routes, const std::string& method, const std::string& path,
              std::map<std::string, std::string> query = {}, std::string body = "") {
  for (const Route& r : routes) {
    if (r.method == method && r.path == path) {
      Request req;
      req.method = method;
      req.path = path;
      req.query = std::move(query);
      req.body = std::move(body);
      return r.handler(req);
    }
  }
  ADD_FAILURE() << "no route " << method << " " << path;
  return Response::Text(404, "");
}

// Records the requested waits; burns CPU for `burn` of real time on each so the profiler has
// something to sample. Thread-safe.
class BurningClock final : public Clock {
 public:
  explicit BurningClock(milliseconds burn) : burn_(burn) {}
  time_point Now() override { return std::chrono::system_clock::now(); }
  // Ignores the length of d apart from recording it: a request for 1 s returns after burn_ of real
  // time. The lock is dropped before the burn so that waits() is not held up.
  void SleepFor(milliseconds d) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    const auto end = std::chrono::steady_clock::now() + burn_;
    // Volatile keeps the compiler from removing the loop. Real work is needed because a CPU
    // profiler takes samples as processor time is used, and a sleeping thread uses none.
    volatile uint64_t x = 1;
    while (std::chrono::steady_clock::now() < end) x = x * 2862933555777941757ULL + 3037000493ULL;
  }
  std::vector<milliseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  milliseconds burn_;
  std::mutex mu_;
  std::vector<milliseconds> waits_;  // guarded by mu_
};

class PprofRoutesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a logger.
  void SetUp() override {
    ASSERT_TRUE(log::TryInitLogger(logs_.path().string(), "t_", ".log", 1, "DEBUG").ok());
  }
  testing::TempDir logs_;
};

TEST_F(PprofRoutesTest, ElevenRoutesAndTheUnsampledOnesSaySo) {
  std::vector<Route> routes = PprofRoutes({.clock = SystemClock()});
  std::set<std::pair<std::string, std::string>> got;
  for (const Route& r : routes) got.insert({r.method, r.path});
  const std::set<std::pair<std::string, std::string>> want = {{"GET", "/debug/pprof/"},
                                                              {"GET", "/debug/pprof/heap"},
                                                              {"GET", "/debug/pprof/threads"},
                                                              {"GET", "/debug/pprof/block"},
                                                              {"GET", "/debug/pprof/threadcreate"},
                                                              {"GET", "/debug/pprof/cmdline"},
                                                              {"GET", "/debug/pprof/profile"},
                                                              {"GET", "/debug/pprof/symbol"},
                                                              {"POST", "/debug/pprof/symbol"},
                                                              {"GET", "/debug/pprof/trace"},
                                                              {"GET", "/debug/pprof/mutex"}};
  // The set would merge duplicate routes, so the plain count is checked as well. The symbol path
  // appears twice, once for GET and once for POST.
  EXPECT_EQ(routes.size(), 11u);
  EXPECT_EQ(got, want);

  for (const char* path : {"/debug/pprof/block", "/debug/pprof/mutex"}) {
    Response r = Call(routes, "GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.content_type, kTextType);
    EXPECT_NE(r.body.find("does not sample"), std::string::npos) << r.body;
  }
  Response trace = Call(routes, "GET", "/debug/pprof/trace", {{"seconds", "5"}});
  // Tracing is refused outright, while block and mutex answer 200 with a note, so a client can
  // fetch those two without an error.
  EXPECT_EQ(trace.status, 501);
  EXPECT_NE(trace.body.find("not supported"), std::string::npos);

  Response index = Call(routes, "GET", "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  for (const char* name : {"heap", "threads", "threadcreate", "profile", "symbol", "cmdline"}) {
    // The links are relative, so they resolve under /debug/pprof/ only because the index path ends
    // in a slash.
    EXPECT_NE(index.body.find(fmt::format("<a href=\"{}\">", name)), std::string::npos) << name;
  }
}

TEST_F(PprofRoutesTest, CpuProfileOverAShortPeriod) {
  BurningClock clock(milliseconds(300));
  PprofOptions o{.clock = clock};
  std::vector<Route> routes = PprofRoutes(o);
  Response r = Call(routes, "GET", "/debug/pprof/profile", {{"seconds", "1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/octet-stream");
  // The profile header: words 0 (header count), 3 (header words), 0 (version), period, 0.
  ASSERT_GE(r.body.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  // Copied out because the body is a byte string with no promise of alignment for uintptr_t.
  std::memcpy(header, r.body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  // The memory map follows the samples.
  EXPECT_NE(r.body.find("r-xp"), std::string::npos);
  // One wait of 1000 ms although only 300 ms passed: the period is measured by the injected clock,
  // in a single sleep.
  EXPECT_EQ(clock.waits(), (std::vector<milliseconds>{milliseconds(1000)}));
}

TEST_F(PprofRoutesTest, ProfilePeriodDefaultsAndCap) {
  // No burn, so even the 300 s request returns at once.
  BurningClock clock(milliseconds(0));
  PprofOptions o{.clock = clock};
  std::vector<Route> routes = PprofRoutes(o);
  for (const char* given : {"", "abc", "0", "-3", "7", "301", "99999999999999999999"}) {
    ASSERT_EQ(Call(routes, "GET", "/debug/pprof/profile",
                   given[0] ? std::map<std::string, std::string>{{"seconds", given}}
                            : std::map<std::string, std::string>{})
                  .status,
              200)
        << given;
  }
  using S = std::chrono::seconds;
  // One wait per request, in the order given. Missing, non-numeric, zero and negative values fall
  // back to 30 s, 7 is kept, and 301 is cut to 300. The 20-digit value does not fit an integer and
  // gets the default 30, not the cap.
  EXPECT_EQ(clock.waits(),
            (std::vector<milliseconds>{S(30), S(30), S(30), S(30), S(7), S(300), S(30)}));
}

// Blocks in SleepFor until released. Thread-safe.
class GateClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::system_clock::now(); }
  // Good for one call per clock: a second set_value or get_future on the same promise throws.
  void SleepFor(milliseconds) override {
    entered.set_value();
    release.get_future().wait();
  }
  std::promise<void> entered;
  std::promise<void> release;
};

TEST_F(PprofRoutesTest, OneProfileAtATime) {
  GateClock clock;
  PprofOptions o{.clock = clock};
  std::vector<Route> routes = PprofRoutes(o);
  auto first = std::async(std::launch::async, [&] {
    return Call(routes, "GET", "/debug/pprof/profile", {{"seconds", "1"}});
  });
  // Waits until the first profile is inside its sleep. Otherwise the second request could start
  // first and block this thread, which is the one that has to release the gate.
  clock.entered.get_future().wait();
  Response busy = Call(routes, "GET", "/debug/pprof/profile", {{"seconds", "1"}});
  // The refusal has to come before the clock is used, as the gate cannot be entered twice.
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.content_type, kTextType);
  // Must precede first.get(), which would otherwise wait for a profile that cannot end.
  clock.release.set_value();
  EXPECT_EQ(first.get().status, 200);

  // Free again once the first one ended.
  BurningClock quick(milliseconds(0));
  EXPECT_EQ(
      Call(PprofRoutes({.clock = quick}), "GET", "/debug/pprof/profile", {{"seconds", "1"}}).status,
      200);
}

TEST_F(PprofRoutesTest, ThreadStacksNameEveryThreadAndReportSilentOnes) {
  ParkedThread probe("k3-probe", /*deaf=*/false);
  ParkedThread deaf("k3-deaf", /*deaf=*/true);
  PprofOptions o{.clock = SystemClock()};
  o.thread_answer_limit = kStackAnswerLimit;
  Response r = Call(PprofRoutes(o), "GET", "/debug/pprof/threads");
  ASSERT_EQ(r.status, 200);
  // Frame #0 directly after the name shows that the stack was captured and belongs to this thread.
  EXPECT_NE(r.body.find(fmt::format("thread {} \"k3-probe\":\n  #0 ", probe.tid())),
            std::string::npos)
      << r.body;
  // A thread that stays silent is still listed, with the limit in its place, and does not turn the
  // whole report into an error.
  EXPECT_NE(r.body.find(fmt::format("thread {} \"k3-deaf\":\n  (no answer within {} ms)\n",
                                    deaf.tid(), kStackAnswerLimit.count())),
            std::string::npos)
      << r.body;

  Response created = Call(PprofRoutes(o), "GET", "/debug/pprof/threadcreate");
  ASSERT_EQ(created.status, 200);
  // This report gives one line per thread, id and name, without a stack.
  EXPECT_NE(created.body.find(fmt::format("\n{} k3-probe\n", probe.tid())), std::string::npos)
      << created.body;
  EXPECT_EQ(created.body.rfind("threadcreate profile: total ", 0), 0u);
}

TEST_F(PprofRoutesTest, ThreadStacksGiveUpOnAnAnswerThatIsNeverFinished) {
  ParkedThread stalled("k3-stalled", /*deaf=*/false);
  // Set before the writer is installed, so the writer knows which thread to stall from its first
  // call.
  testing::g_stall_tid = stalled.tid();
  SetStackWriterForTest(&testing::StallingWriter);
  PprofOptions o{.clock = SystemClock()};
  o.thread_answer_limit = kStackAnswerLimit;
  std::vector<Route> routes = PprofRoutes(o);

  Response r = Call(routes, "GET", "/debug/pprof/threads");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(fmt::format("thread {} \"k3-stalled\":\n  (began writing its stack but "
                                    "did not finish within {} ms",
                                    stalled.tid(), kStackAnswerLimit.count())),
            std::string::npos)
      << r.body;
  // While that answer is still being written, the next request says so at once.
  Response busy = Call(routes, "GET", "/debug/pprof/threads");
  // An unfinished answer blocks the whole next report with a 500, in contrast to a silent thread,
  // which costs only its own entry.
  EXPECT_EQ(busy.status, 500);
  EXPECT_NE(busy.body.find("has not finished writing its stack"), std::string::npos) << busy.body;

  // The stalled thread has to be let go first; until it finishes writing, further reports are
  // refused.
  testing::g_stall_release = true;
  SetStackWriterForTest(nullptr);
  Response after;
  // The thread finishes at its own pace, so the request is repeated, up to 100 times with 20 ms
  // between tries, about two seconds of waiting in all.
  for (int i = 0; i < 100; ++i) {
    after = Call(routes, "GET", "/debug/pprof/threads");
    if (after.status == 200) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(after.status, 200);
  // The late answer must not leak into the new report.
  EXPECT_EQ(after.body.find("began writing"), std::string::npos) << after.body;
}

TEST_F(PprofRoutesTest, SymbolLookup) {
  std::vector<Route> routes = PprofRoutes({.clock = SystemClock()});
  // Without addresses the reply is just a count, and a non-zero one tells pprof clients that
  // symbol lookup is available.
  EXPECT_EQ(Call(routes, "GET", "/debug/pprof/symbol").body, "num_symbols: 1\n");

  // Looked up at run time because the address changes with where the C library is loaded.
  void* fn = ::dlsym(RTLD_DEFAULT, "getpid");
  ASSERT_NE(fn, nullptr);
  const auto addr = reinterpret_cast<uintptr_t>(fn);
  // One line for the known address; the C library may name it by an alias ("__getpid").
  auto expect_one_getpid_line = [&](const Response& r) {
    EXPECT_EQ(r.status, 200);
    const std::string head = fmt::format("num_symbols: 1\n{:#x} ", addr);
    ASSERT_EQ(r.body.rfind(head, 0), 0u) << r.body;
    const std::string name = r.body.substr(head.size());
    EXPECT_TRUE(name.ends_with("getpid\n")) << name;
    // A blank would mean extra text after the name or a second "address name" line, so this also
    // proves that the unknown address 0x1 was dropped.
    EXPECT_EQ(name.find(' '), std::string::npos) << name;
  };
  // Unknown and malformed addresses are left out.
  expect_one_getpid_line(
      Call(routes, "POST", "/debug/pprof/symbol", {}, fmt::format("0x1+{:#x}+zz", addr)));
  // "?0x..+0x.." arrives as a query key with the '+' decoded to a blank.
  expect_one_getpid_line(
      Call(routes, "GET", "/debug/pprof/symbol", {{fmt::format("0x1 {:#x}", addr), ""}}));

  // Plus signs, blanks and line breaks all separate entries, and digits are hexadecimal with or
  // without a prefix: "20" becomes 0x20, which is 32, and "0XfF" becomes 0xff. "g1" and the bare
  // "0x" are skipped without ending the parse.
  EXPECT_EQ(ParseSymbolAddresses("0x10+20 0XfF\n+g1+0x"),
            (std::vector<uintptr_t>{0x10, 0x20, 0xff}));
}

TEST_F(PprofRoutesTest, CommandLineAndHeapFromTheProcessTable) {
  testing::TempDir root;
  static constexpr char kCmdline[] = "/opt/k3/bin/agent\0-c\0/etc/my cfg.json\0";
  // The length is passed because the text holds NUL bytes; built from the pointer alone, the
  // string would stop after "/opt/k3/bin/agent". Subtracting one drops the terminator the compiler
  // adds and keeps the NUL written after the last argument.
  root.Write("proc/self/cmdline", std::string(kCmdline, sizeof kCmdline - 1));
  PprofOptions o{.clock = SystemClock()};
  o.fs = host::HostFs(root.path().string());
  Response cmd = Call(PprofRoutes(o), "GET", "/debug/pprof/cmdline");
  EXPECT_EQ(cmd.status, 200);
  // Each NUL becomes a line break, so the argument with a blank in it stays on one line.
  EXPECT_EQ(cmd.body, "/opt/k3/bin/agent\n-c\n/etc/my cfg.json\n");

  // No substitute file tree here: the figures come from the test process itself.
  Response heap = Call(PprofRoutes({.clock = SystemClock()}), "GET", "/debug/pprof/heap");
  EXPECT_EQ(heap.status, 200);
  EXPECT_NE(heap.body.find("\nVmRSS:"), std::string::npos) << heap.body;
  EXPECT_NE(heap.body.find("<malloc version="), std::string::npos) << heap.body;
  // Only part of the process status is copied; the thread count is left out.
  EXPECT_EQ(heap.body.find("\nThreads:"), std::string::npos);
}

}  // namespace
}  // namespace k3::http
