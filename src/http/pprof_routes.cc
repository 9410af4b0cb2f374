#include "http/pprof_routes.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "log/logger.h"

namespace k3::http {
namespace {

constexpr char kHtmlType[] = "text/html; charset=utf-8";
constexpr char kOctetType[] = "application/octet-stream";

// ---- Thread stacks ----
//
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
std::mutex g_collect_mu;  // one collection at a time; guards the use of g_slot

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
      installed = Error{fmt::format("sigaction: {}", std::strerror(errno))};
      return;
    }
    if ((old.sa_flags & SA_SIGINFO) != 0 ||
        (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
      installed = Error{fmt::format("signal {} already has a handler", StackSignal())};
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(StackSignal(), &sa, nullptr) != 0) {
      installed = Error{fmt::format("sigaction: {}", std::strerror(errno))};
    }
  });
  return installed;
}

std::string ThreadName(const collect::HostFs& fs, const std::string& tid) {
  Result<std::string> comm = fs.ReadFile("/proc/self/task/" + tid + "/comm");
  return comm.ok() ? std::string(collect::TrimSpace(*comm)) : std::string("?");
}

Result<std::vector<std::string>> TaskIds(const collect::HostFs& fs) {
  Result<std::vector<std::string>> tasks = fs.ListDir("/proc/self/task");
  if (!tasks.ok()) return Error{tasks.error()};
  return std::move(*tasks);
}

// ---- Routes ----

Response IndexHandler() {
  static constexpr struct {
    const char* path;
    const char* what;
  } kEntries[] = {
      {"heap", "malloc statistics of the C library and the memory lines of /proc/self/status"},
      {"threads", "name and call stack of every thread"},
      {"threadcreate", "number and names of the threads"},
      {"block", "blocking profile (not sampled by this build)"},
      {"mutex", "lock contention profile (not sampled by this build)"},
      {"cmdline", "the command line, one argument per line"},
      {"profile", "CPU profile (gperftools format) over ?seconds=N, default 30"},
      {"symbol", "symbol lookup: POST or GET addresses as 0x1234+0x5678"},
      {"trace", "execution trace (not supported by this build)"},
  };
  std::string body =
      "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Profiles:<br>\n<table>\n";
  for (const auto& e : kEntries) {
    body += fmt::format("<tr><td><a href=\"{0}\">{0}</a></td><td>{1}</td></tr>\n", e.path, e.what);
  }
  body += "</table>\n</body>\n</html>\n";
  return Response{200, kHtmlType, std::move(body), {}};
}

Response HeapHandler(const collect::HostFs& fs) {
  std::string body = "# memory lines of /proc/self/status\n";
  if (Result<std::string> status = fs.ReadFile("/proc/self/status"); status.ok()) {
    for (std::string_view line : collect::SplitLines(*status)) {
      if (line.starts_with("Vm") || line.starts_with("Rss")) {
        body.append(line).push_back('\n');
      }
    }
  } else {
    body += fmt::format("unavailable: {}\n", status.error());
  }
  body += "\n# malloc_info\n";
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = ::open_memstream(&buf, &len);
  if (mem == nullptr) {
    body += fmt::format("unavailable: {}\n", std::strerror(errno));
  } else {
    const int rc = ::malloc_info(0, mem);
    ::fclose(mem);
    if (rc != 0) {
      body += "unavailable: malloc_info failed\n";
    } else {
      body.append(buf, len);
    }
    ::free(buf);
  }
  return Response::Text(200, std::move(body));
}

Response ThreadsHandler(const collect::HostFs& fs, std::chrono::milliseconds limit) {
  Result<std::vector<ThreadStack>> stacks = CollectThreadStacks(fs, limit);
  if (!stacks.ok()) {
    // Not an agent fault worth more than a line: answer why.
    log::ERRORF("[http][pprof] collect thread stacks failed:{}", stacks.error());
    return Response::Text(500,
                          fmt::format("could not collect the thread stacks: {}\n", stacks.error()));
  }
  std::string body = fmt::format("threads: {}\n", stacks->size());
  for (const ThreadStack& t : *stacks) {
    body += fmt::format("\nthread {} \"{}\":\n", t.tid, t.name);
    if (t.stuck) {
      body += fmt::format(
          "  (began writing its stack but did not finish within {} ms; the remaining threads "
          "were not asked)\n",
          limit.count());
      continue;
    }
    if (!t.answered) {
      body += fmt::format("  (no answer within {} ms)\n", limit.count());
      continue;
    }
    for (size_t i = 0; i < t.frames.size(); ++i) {
      body += fmt::format("  #{:<2} {} {}\n", i, t.frames[i], SymbolizeAddress(t.frames[i]));
    }
  }
  return Response::Text(200, std::move(body));
}

Response ThreadCreateHandler(const collect::HostFs& fs) {
  Result<std::vector<std::string>> tids = TaskIds(fs);
  if (!tids.ok())
    return Response::Text(500, fmt::format("threads unavailable: {}\n", tids.error()));
  std::string body = fmt::format("threadcreate profile: total {}\n", tids->size());
  for (const std::string& tid : *tids) {
    body += fmt::format("{} {}\n", tid, ThreadName(fs, tid));
  }
  return Response::Text(200, std::move(body));
}

Response CmdlineHandler(const collect::HostFs& fs) {
  Result<std::string> cmdline = fs.ReadFile("/proc/self/cmdline");
  if (!cmdline.ok()) {
    return Response::Text(500, fmt::format("command line unavailable: {}\n", cmdline.error()));
  }
  std::string body = std::move(*cmdline);
  for (char& c : body) {
    if (c == '\0') c = '\n';
  }
  return Response::Text(200, std::move(body));
}

Response NotSampled(std::string_view what) {
  return Response::Text(
      200, fmt::format("this build does not sample {}; use /debug/pprof/threads for the current "
                       "stacks or /debug/pprof/profile for CPU time\n",
                       what));
}

std::atomic<bool> g_profiling{false};

std::string ProfileDir(const PprofOptions& o) {
  if (!o.profile_dir.empty()) return o.profile_dir;
  const char* tmp = ::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? std::string(tmp) : std::string("/tmp");
}

Response ProfileHandler(const Request& req, const PprofOptions& o) {
  int64_t seconds = kDefaultProfileSeconds;
  if (Result<int64_t> s = collect::ParseInt64(req.Query("seconds")); s.ok() && *s > 0) {
    seconds = std::min(*s, kMaxProfileSeconds);
  }
  if (g_profiling.exchange(true)) {
    return Response::Text(409, "a CPU profile is already being taken; try again later\n");
  }
  struct Release {
    ~Release() { g_profiling.store(false); }
  } release;

  std::string path = ProfileDir(o) + "/k3-cpu-profile-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) {
    return Response::Text(
        500, fmt::format("could not create the profile file: {}\n", std::strerror(errno)));
  }
  ::close(fd);
  // The profiler is process-wide: it also refuses when started some other way (CPUPROFILE).
  if (ProfilerStart(path.c_str()) == 0) {
    ::unlink(path.c_str());
    return Response::Text(500, "could not start the CPU profiler\n");
  }
  Clock& clock = o.clock ? *o.clock : SystemClock();
  clock.SleepFor(std::chrono::seconds(seconds));
  ProfilerStop();

  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  ::unlink(path.c_str());
  if (bytes.empty()) return Response::Text(500, "the CPU profiler wrote no profile\n");
  return Response{200,
                  kOctetType,
                  std::move(bytes),
                  {{"Content-Disposition", "attachment; filename=\"profile\""}}};
}

Response SymbolHandler(const Request& req) {
  std::string text;
  if (req.method == "POST") {
    text = req.body;
  } else {
    // "?0x1234+0x5678" reaches us as a query key (the '+' decoded to a blank).
    for (const auto& [k, v] : req.query) {
      text += k + " " + v + " ";
    }
  }
  // The first line tells the caller that symbol lookup is available.
  std::string body = "num_symbols: 1\n";
  for (uintptr_t a : ParseSymbolAddresses(text)) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(a), &info) == 0 || info.dli_sname == nullptr) continue;
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), ::free);
    body +=
        fmt::format("{:#x} {}\n", a, status == 0 && demangled ? demangled.get() : info.dli_sname);
  }
  return Response::Text(200, std::move(body));
}

}  // namespace

Result<std::vector<ThreadStack>> CollectThreadStacks(const collect::HostFs& fs,
                                                     std::chrono::milliseconds limit) {
  std::lock_guard lock(g_collect_mu);
  if (Status st = InstallStackHandler(); !st.ok()) return Error{st.error()};
  if (g_slot.state.load() == kWriting) {
    return Error{"a thread asked by an earlier request has not finished writing its stack"};
  }
  Result<std::vector<std::string>> tids = TaskIds(fs);
  if (!tids.ok()) return Error{tids.error()};

  const pid_t pid = ::getpid();
  std::vector<ThreadStack> out;
  for (const std::string& tid_text : *tids) {
    Result<int64_t> tid = collect::ParseInt64(tid_text);
    if (!tid.ok()) continue;
    ThreadStack t;
    t.tid = static_cast<pid_t>(*tid);
    t.name = ThreadName(fs, tid_text);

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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (g_slot.state.load() != kDone && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    int expected = kArmed;
    if (!g_slot.state.compare_exchange_strong(expected, kIdle)) {
      // Answered, or the handler is writing right now: give it one more period to finish.
      const auto writing_deadline = std::chrono::steady_clock::now() + limit;
      while (g_slot.state.load() != kDone &&
             std::chrono::steady_clock::now() < writing_deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (g_slot.state.load() != kDone) {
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

std::string SymbolizeAddress(const void* addr) {
  Dl_info info{};
  if (::dladdr(addr, &info) == 0) return "??";
  const char* object = info.dli_fname != nullptr ? info.dli_fname : "?";
  if (info.dli_sname == nullptr) {
    const auto off =
        reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_fbase);
    return fmt::format("?? ({}+{:#x})", object, off);
  }
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), ::free);
  const auto off = reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_saddr);
  return fmt::format("{}+{:#x} ({})", status == 0 && demangled ? demangled.get() : info.dli_sname,
                     off, object);
}

std::vector<uintptr_t> ParseSymbolAddresses(std::string_view text) {
  std::vector<uintptr_t> out;
  std::string word;
  auto flush = [&] {
    std::string_view w = word;
    if (w.starts_with("0x") || w.starts_with("0X")) w.remove_prefix(2);
    if (!w.empty() && w.size() <= 16 &&
        w.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
      out.push_back(static_cast<uintptr_t>(std::strtoull(std::string(w).c_str(), nullptr, 16)));
    }
    word.clear();
  };
  for (char c : text) {
    if (c == '+' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush();
    } else {
      word.push_back(c);
    }
  }
  flush();
  return out;
}

std::vector<Route> PprofRoutes() { return PprofRoutes(PprofOptions{}); }

std::vector<Route> PprofRoutes(PprofOptions options) {
  auto o = std::make_shared<const PprofOptions>(std::move(options));
  auto text = [](Response r) { return [r](const Request&) { return r; }; };
  return {
      {"GET", "/debug/pprof/", [](const Request&) { return IndexHandler(); }},
      {"GET", "/debug/pprof/heap", [o](const Request&) { return HeapHandler(o->fs); }},
      {"GET", "/debug/pprof/threads",
       [o](const Request&) { return ThreadsHandler(o->fs, o->thread_answer_limit); }},
      {"GET", "/debug/pprof/block", text(NotSampled("blocking events"))},
      {"GET", "/debug/pprof/threadcreate",
       [o](const Request&) { return ThreadCreateHandler(o->fs); }},
      {"GET", "/debug/pprof/cmdline", [o](const Request&) { return CmdlineHandler(o->fs); }},
      {"GET", "/debug/pprof/profile", [o](const Request& req) { return ProfileHandler(req, *o); }},
      {"GET", "/debug/pprof/symbol", SymbolHandler},
      {"POST", "/debug/pprof/symbol", SymbolHandler},
      {"GET", "/debug/pprof/trace",
       text(Response::Text(501,
                           "execution traces are not supported by this build; use "
                           "/debug/pprof/profile or /debug/pprof/threads\n"))},
      {"GET", "/debug/pprof/mutex", text(NotSampled("lock contention"))},
  };
}

}  // namespace k3::http
