/*
 * Answers diagnostic requests about the running process: its memory, threads, command line, CPU
 * use and symbol names. PprofRoutes() builds the route table, and its handlers share one read-only
 * copy of the options, which supplies the /proc reader, the clock, the time limit and the profile
 * directory. Each request gathers its data afresh, apart from the fixed texts for what this build
 * does not offer, which are made once with the table. The state shared between requests is
 * g_profiling, which admits one CPU profile at a time; that request holds its thread for the whole
 * profiling period.
 */
#include "http/pprof_routes.h"

#include <errno.h>
#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/stack_capture.h"
#include "host/self_usage.h"
#include "log/logger.h"

namespace k3::http {
namespace {

constexpr char kHtmlType[] = "text/html; charset=utf-8";
constexpr char kOctetType[] = "application/octet-stream";

// ---- Routes ----

Response IndexHandler() {
  // The paths are relative links: "heap" leads to /debug/pprof/heap because the index is served
  // with a trailing slash. A route added to PprofRoutes() shows up here only if it gets an entry
  // too.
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

// The two halves fail independently: each writes its own "unavailable" line into the body, and the
// answer stays 200 so that the other half still reaches the caller.
Response HeapHandler(const host::HostFs& fs) {
  std::string body = "# memory lines of /proc/self/status\n";
  if (Result<std::string> status = fs.ReadFile("/proc/self/status"); status.ok()) {
    for (std::string_view line : host::SplitLines(*status)) {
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
  // The stream allocates buf and sets len as it is written, and both are sure to be current only
  // after a flush or fclose(). That is why the stream is closed before they are read, and why buf
  // is released with free().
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

// The stacks of the threads of the agent process; `names` gets each thread's name.
Result<std::vector<ThreadStack>> CaptureSelfStacks(const host::HostFs& fs,
                                                   std::chrono::milliseconds limit,
                                                   std::map<pid_t, std::string>& names) {
  // The thread list is read first because it supplies both the ids to ask and their names; the
  // stacks themselves carry no name.
  Result<std::vector<host::SelfThread>> threads = host::ReadSelfThreads(fs);
  if (!threads.ok()) return Error{threads.error()};
  std::vector<pid_t> tids;
  for (const host::SelfThread& t : *threads) {
    tids.push_back(t.tid);
    names[t.tid] = t.name;
  }
  return CaptureThreadStacks(tids, limit);
}

Response ThreadsHandler(const host::HostFs& fs, std::chrono::milliseconds limit) {
  std::map<pid_t, std::string> names;
  Result<std::vector<ThreadStack>> stacks = CaptureSelfStacks(fs, limit, names);
  if (!stacks.ok()) {
    // Not an agent fault worth more than a line: answer why.
    log::ERRORF("[http][pprof] collect thread stacks failed:{}", stacks.error());
    return Response::Text(500,
                          fmt::format("could not collect the thread stacks: {}\n", stacks.error()));
  }
  std::string body = fmt::format("threads: {}\n", stacks->size());
  for (const ThreadStack& t : *stacks) {
    body += fmt::format("\nthread {} \"{}\":\n", t.tid, names[t.tid]);
    // Tested before `answered`, so that a thread which started writing gets the more precise
    // message rather than the plain timeout.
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

Response ThreadCreateHandler(const host::HostFs& fs) {
  Result<std::vector<host::SelfThread>> threads = host::ReadSelfThreads(fs);
  if (!threads.ok())
    return Response::Text(500, fmt::format("threads unavailable: {}\n", threads.error()));
  std::string body = fmt::format("threadcreate profile: total {}\n", threads->size());
  for (const host::SelfThread& t : *threads) {
    body += fmt::format("{} {}\n", t.tid, t.name);
  }
  return Response::Text(200, std::move(body));
}

Response CmdlineHandler(const host::HostFs& fs) {
  Result<std::string> cmdline = fs.ReadFile("/proc/self/cmdline");
  if (!cmdline.ok()) {
    return Response::Text(500, fmt::format("command line unavailable: {}\n", cmdline.error()));
  }
  std::string body = std::move(*cmdline);
  // The kernel ends each argument with a NUL, so "a\0-b\0" becomes the lines "a" and "-b". An
  // empty argument shows as an empty line.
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

// The configured directory wins, then TMPDIR; a TMPDIR that is set but empty counts as unset and
// falls through to /tmp.
std::string ProfileDir(const PprofOptions& o) {
  if (!o.profile_dir.empty()) return o.profile_dir;
  const char* tmp = ::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? std::string(tmp) : std::string("/tmp");
}

Response ProfileHandler(const Request& req, const PprofOptions& o) {
  int64_t seconds = kDefaultProfileSeconds;
  // A missing, unparsable, zero or negative value keeps the default, so seconds=-5 profiles for
  // kDefaultProfileSeconds; a larger value than kMaxProfileSeconds is cut to it.
  if (Result<int64_t> s = host::ParseInt64(req.Query("seconds")); s.ok() && *s > 0) {
    seconds = std::min(*s, kMaxProfileSeconds);
  }
  // Test and set are one atomic step, so of two simultaneous requests exactly one sees false and
  // goes on.
  if (g_profiling.exchange(true)) {
    return Response::Text(409, "a CPU profile is already being taken; try again later\n");
  }
  // Declared only after the flag is won: a request refused above must not clear the flag of the
  // one still profiling. From here on every return releases it.
  struct Release {
    ~Release() { g_profiling.store(false); }
  } release;

  // mkstemp() replaces the X's in place, so the string must be writable and afterwards holds the
  // real file name. The descriptor is not needed, as the profiler opens the file by path.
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
  o.clock.SleepFor(std::chrono::seconds(seconds));
  // Stopping writes out what the profiler still buffers, so the file must not be read before this.
  ProfilerStop();

  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  ::unlink(path.c_str());
  // Also reached when the file could not be opened for reading, since the stream then yields no
  // bytes.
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
      // The blanks keep neighbouring words apart: "?0x1234+0x5678" gives the key "0x1234 0x5678"
      // and an empty value, and the surplus blanks yield only empty words, which the parser skips.
      text += k + " " + v + " ";
    }
  }
  // The first line tells the caller that symbol lookup is available.
  std::string body = "num_symbols: 1\n";
  // Addresses without a known symbol get no line, so a caller must match answers by the printed
  // address, not by position.
  for (uintptr_t a : ParseSymbolAddresses(text)) {
    if (std::optional<std::string> name = SymbolName(reinterpret_cast<void*>(a))) {
      body += fmt::format("{:#x} {}\n", a, *name);
    }
  }
  return Response::Text(200, std::move(body));
}

}  // namespace

// Splits on '+' and white space and reads each word as hexadecimal, with or without 0x. Malformed
// words are dropped silently; order and duplicates are kept, so "0x10+zz+10" gives 16, 16.
std::vector<uintptr_t> ParseSymbolAddresses(std::string_view text) {
  std::vector<uintptr_t> out;
  std::string word;
  auto flush = [&] {
    std::string_view w = word;
    if (w.starts_with("0x") || w.starts_with("0X")) w.remove_prefix(2);
    // Sixteen hex digits fill 64 bits, so strtoull() cannot overflow; a bare "0x" is empty by now
    // and is skipped.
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
  // The last word has no separator after it to flush it.
  flush();
  return out;
}

std::vector<Route> PprofRoutes(PprofOptions options) {
  // The handlers run after this function has returned, so each lambda that needs the options holds
  // a share of them.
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
