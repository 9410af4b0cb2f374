/*
 * Captures stacks of live threads in this process and turns code addresses into names. Parked
 * threads play the cases a capture can meet: one that answers, one that stays silent and one that
 * starts an answer without finishing it. The stack writer and the stall variables are shared by
 * the whole process, so the stall test has to release the thread and take its writer out again
 * before it ends.
 */
#include "base/stack_capture.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testutil/parked_thread.h"
#include "testutil/stack_capture_support.h"

namespace k3 {
namespace {

using std::chrono::milliseconds;
using testing::kStackAnswerLimit;
using testing::ParkedThread;

// The kernel's thread id, which is not the same as a pthread_t or std::thread::id.
pid_t SelfTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The id of a thread that has ended.
pid_t EndedTid() {
  // join() orders the write before the read. The kernel may give the id to a later thread, so it
  // stands for an ended thread only for a while.
  pid_t tid = 0;
  std::thread([&] { tid = SelfTid(); }).join();
  return tid;
}

TEST(StackCaptureTest, AnsweringSilentAndEndedThreads) {
  ParkedThread probe("k3-probe", /*deaf=*/false);
  ParkedThread deaf("k3-deaf", /*deaf=*/true);
  const pid_t self = SelfTid();
  const pid_t ended = EndedTid();

  auto stacks = CaptureThreadStacks({self, ended, probe.tid(), deaf.tid()}, kStackAnswerLimit);
  ASSERT_TRUE(stacks.ok()) << stacks.error();
  std::map<pid_t, ThreadStack> by_tid;
  for (ThreadStack& t : *stacks) by_tid[t.tid] = std::move(t);
  // Checked before the lookups below, because operator[] would add an empty entry for a missing
  // thread and hide its absence.
  EXPECT_EQ(by_tid.size(), 3u);  // the ended thread is left out
  EXPECT_FALSE(by_tid.count(ended));
  EXPECT_TRUE(by_tid[self].answered);
  EXPECT_FALSE(by_tid[self].frames.empty());
  EXPECT_TRUE(by_tid[probe.tid()].answered);
  EXPECT_GE(by_tid[probe.tid()].frames.size(), 3u);
  // Silent is not stuck: this thread is given up at the limit with no frames, and the capture
  // still succeeds as a whole.
  EXPECT_FALSE(by_tid[deaf.tid()].answered);
  EXPECT_FALSE(by_tid[deaf.tid()].stuck);
  EXPECT_TRUE(by_tid[deaf.tid()].frames.empty());

  // The parked thread waits in the C library or the C++ runtime: some frame names it.
  bool named_frame = false;
  for (void* f : by_tid[probe.tid()].frames) {
    std::string s = SymbolizeAddress(f);
    if (s.find("wait") != std::string::npos || s.find("futex") != std::string::npos) {
      named_frame = true;
    }
  }
  EXPECT_TRUE(named_frame);
}

TEST(StackCaptureTest, AnAnswerNeverFinishedEndsTheCaptureAndBlocksTheNext) {
  ParkedThread stalled("k3-stalled", /*deaf=*/false);
  ParkedThread after("k3-after", /*deaf=*/false);
  // Set before the writer goes in, so the writer finds its target from its first call.
  testing::g_stall_tid = stalled.tid();
  SetStackWriterForTest(&testing::StallingWriter);

  auto stacks = CaptureThreadStacks({stalled.tid(), after.tid()}, kStackAnswerLimit);
  ASSERT_TRUE(stacks.ok()) << stacks.error();
  ASSERT_EQ(stacks->size(), 1u);  // the thread after the stuck one was not asked
  EXPECT_TRUE((*stacks)[0].stuck);
  EXPECT_FALSE((*stacks)[0].answered);

  // While the earlier answer is unfinished, a capture is refused outright, even for a thread that
  // had no part in it.
  auto busy = CaptureThreadStacks({after.tid()}, kStackAnswerLimit);
  ASSERT_FALSE(busy.ok());
  EXPECT_NE(busy.error().find("has not finished writing its stack"), std::string::npos);

  testing::g_stall_release = true;
  SetStackWriterForTest(nullptr);
  // Starts as an error, so the check after the loop fails unless some attempt succeeded.
  Result<std::vector<ThreadStack>> again = Error{"not tried"};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The released thread needs a moment to finish its answer, and until then captures may still be
  // refused: try every 20 ms for up to 30 seconds.
  while (std::chrono::steady_clock::now() < deadline) {
    again = CaptureThreadStacks({after.tid()}, kStackAnswerLimit);
    if (again.ok()) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_TRUE((*again)[0].answered);
}

TEST(StackCaptureTest, SymbolNames) {
  void* fn = ::dlsym(RTLD_DEFAULT, "getpid");
  ASSERT_NE(fn, nullptr);
  // The C library may name it by an alias ("__getpid").
  std::optional<std::string> name = SymbolName(fn);
  ASSERT_TRUE(name.has_value());
  EXPECT_TRUE(name->ends_with("getpid")) << *name;

  // The expected object path comes from dladdr, since the C library lies in different places on
  // different systems.
  Dl_info info{};
  ASSERT_NE(::dladdr(fn, &info), 0);
  const std::string object = info.dli_fname;
  EXPECT_EQ(SymbolizeAddress(fn), *name + "+0x0 (" + object + ")");
  // The offset counts bytes from the start of the symbol, in hex: one byte in gives +0x1.
  EXPECT_EQ(SymbolizeAddress(static_cast<char*>(fn) + 1), *name + "+0x1 (" + object + ")");
  // A C++ name is demangled.
  void* terminate = ::dlsym(RTLD_DEFAULT, "_ZSt9terminatev");
  ASSERT_NE(terminate, nullptr);
  EXPECT_EQ(SymbolName(terminate).value_or("none"), "std::terminate()");

  EXPECT_EQ(SymbolizeAddress(nullptr), "??");
  EXPECT_FALSE(SymbolName(nullptr).has_value());
}

}  // namespace
}  // namespace k3
