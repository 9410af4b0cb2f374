#include "base/stack_capture.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace k3 {
namespace {

// A collector asks one thread at a time: it arms the single slot for that thread id and sends
// the thread a signal; the thread's handler claims the slot, records backtrace() into it and
// marks it done. A thread that does not answer in time (signal blocked, stuck in the kernel) is
// disarmed; should its handler run later it finds the slot armed for someone else and returns.
// A handler that has claimed the slot but does not finish writing in time (the unwinder stuck on
// a lock the interrupted thread holds) keeps the slot: the collection stops there and says so,
// and later collections refuse until that handler has finished. Nothing waits on it unbounded.
// The slot is static so a late handler never touches freed memory.

constexpr int kMaxFrames = 64;
enum SlotState : int { kIdle = 0, kArmed = 1, kWriting = 2, kDone = 3 };

struct StackSlot {
  std::atomic<pid_t> want{0};
  std::atomic<int> state{kIdle};
  void* frames[kMaxFrames];
  int depth = 0;  // written by the handler between kWriting and kDone
};

StackSlot g_slot;
std::atomic<StackWriter> g_writer{nullptr};  // null: backtrace()
std::mutex g_collect_mu;                     // one collection at a time; guards the use of g_slot

// A real-time signal: queued per thread, not used by the C library, and unlikely to be
// claimed by the libraries the agent links.
int StackSignal() { return SIGRTMIN + 10; }

void OnStackSignal(int) {
  const int saved_errno = errno;
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  if (g_slot.want.load() == self) {
    int expected = kArmed;
    if (g_slot.state.compare_exchange_strong(expected, kWriting)) {
      StackWriter writer = g_writer.load();
      g_slot.depth = writer != nullptr ? writer(g_slot.frames, kMaxFrames)
                                       : ::backtrace(g_slot.frames, kMaxFrames);
      g_slot.state.store(kDone);
    }
  }
  errno = saved_errno;
}

Status InstallStackHandler() {
  static std::once_flag once;
  static Status installed;
  std::call_once(once, [] {
    // The first backtrace() loads the unwinder, which allocates: do it here, not in a handler.
    void* warm[2];
    (void)::backtrace(warm, 2);
    struct sigaction old {};
    if (::sigaction(StackSignal(), nullptr, &old) != 0) {
      installed = Error{std::string("sigaction: ") + std::strerror(errno)};
      return;
    }
    if ((old.sa_flags & SA_SIGINFO) != 0 ||
        (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
      installed = Error{"signal " + std::to_string(StackSignal()) + " already has a handler"};
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(StackSignal(), &sa, nullptr) != 0) {
      installed = Error{std::string("sigaction: ") + std::strerror(errno)};
    }
  });
  return installed;
}

// Waits until the slot is done or `limit` has passed; true when done.
bool WaitDone(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (g_slot.state.load() != kDone && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return g_slot.state.load() == kDone;
}

std::string Hex(uintptr_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, v);
  return buf;
}

std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), ::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

}  // namespace

Result<std::vector<ThreadStack>> CaptureThreadStacks(const std::vector<pid_t>& tids,
                                                     std::chrono::milliseconds limit) {
  std::lock_guard lock(g_collect_mu);
  if (Status st = InstallStackHandler(); !st.ok()) return Error{st.error()};
  if (g_slot.state.load() == kWriting) {
    return Error{"a thread asked by an earlier request has not finished writing its stack"};
  }

  const pid_t pid = ::getpid();
  std::vector<ThreadStack> out;
  for (const pid_t tid : tids) {
    ThreadStack t;
    t.tid = tid;

    g_slot.state.store(kIdle);
    g_slot.want.store(t.tid);
    g_slot.state.store(kArmed);
    if (::syscall(SYS_tgkill, pid, t.tid, StackSignal()) != 0) {
      g_slot.want.store(0);
      g_slot.state.store(kIdle);
      if (errno == ESRCH) continue;  // the thread ended since the listing
      out.push_back(std::move(t));
      continue;
    }
    WaitDone(limit);
    int expected = kArmed;
    if (!g_slot.state.compare_exchange_strong(expected, kIdle)) {
      // Answered, or the handler is writing right now: give it one more period to finish.
      if (!WaitDone(limit)) {
        // The handler still owns the slot: leave it to it and ask nobody else.
        t.stuck = true;
        out.push_back(std::move(t));
        break;
      }
      t.answered = true;
      // Frame 0 is the handler itself.
      for (int i = 1; i < g_slot.depth; ++i) t.frames.push_back(g_slot.frames[i]);
    }
    g_slot.want.store(0);
    g_slot.state.store(kIdle);
    out.push_back(std::move(t));
  }
  return out;
}

void SetStackWriterForTest(StackWriter writer) { g_writer.store(writer); }

std::optional<std::string> SymbolName(const void* addr) {
  Dl_info info{};
  if (::dladdr(addr, &info) == 0 || info.dli_sname == nullptr) return std::nullopt;
  return Demangled(info.dli_sname);
}

std::string SymbolizeAddress(const void* addr) {
  Dl_info info{};
  if (::dladdr(addr, &info) == 0) return "??";
  const char* object = info.dli_fname != nullptr ? info.dli_fname : "?";
  const auto at = reinterpret_cast<uintptr_t>(addr);
  if (info.dli_sname == nullptr) {
    return "?? (" + std::string(object) + "+" +
           Hex(at - reinterpret_cast<uintptr_t>(info.dli_fbase)) + ")";
  }
  return Demangled(info.dli_sname) + "+" + Hex(at - reinterpret_cast<uintptr_t>(info.dli_saddr)) +
         " (" + object + ")";
}

}  // namespace k3
