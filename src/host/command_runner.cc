#include "host/command_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/errno_text.h"
#include "host/child_reaper.h"
#include "log/logger.h"

extern char** environ;

namespace k3::host {
namespace {

using std::chrono::steady_clock;

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Finds a program the way a shell does: a name holding "/" is used as it stands, any other is
// looked up in the directories of PATH (an empty entry is the working directory).
Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return Error{"exec: empty program name"};
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/bin:/usr/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return Error{fmt::format("exec: \"{}\": executable file not found in PATH", name)};
}

Status WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Status::Ok();
    return Error{fmt::format("exit status {}", WEXITSTATUS(status))};
  }
  if (WIFSIGNALED(status)) {
    const char* descr = ::sigdescr_np(WTERMSIG(status));
    return Error{fmt::format(
        "signal: {}", descr != nullptr ? LowerFirst(descr) : std::to_string(WTERMSIG(status)))};
  }
  return Error{fmt::format("wait status {}", status)};
}

// Reaps `pid` if it has ended: the error of how it ended, or nothing while it runs.
std::optional<Status> ReapIfEnded(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::nullopt;
  if (got < 0) return Status(Error{"wait: " + ErrnoText(errno)});
  return WaitStatusError(status);
}

// Closes a descriptor once, on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Starts `path` with `argv` in a new process group, standard output on `out_w`, standard input
// and error on the null device, every other descriptor closed and default signal handling (the
// agent's own dispositions, such as an ignored SIGPIPE, must not leak into pipelines).
Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv, int out_w) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Output first: should the pipe have landed on descriptor 0 or 2, it is duplicated before
  // those are reopened on the null device.
  posix_spawn_file_actions_adddup2(&actions, out_w, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{fmt::format("fork/exec {}: {}", path, ErrnoText(rc))};
  return pid;
}

// Waits for the started command `pid` (a group leader whose output is read from `out_r`) for
// at most `limit`. The command has ended when it exited and its output reached end of file.
// The calling thread waits on the output pipe and on a process descriptor of the child at once;
// without a descriptor (an old kernel) it looks at the child every kNoPidFdPollMs.
CmdResult CmdRunWithTimeout(pid_t pid, Fd& out_r, const std::string& path,
                            std::chrono::milliseconds limit, int64_t jobid) {
  constexpr int kNoPidFdPollMs = 10;
  const steady_clock::time_point deadline = steady_clock::now() + limit;
  Fd pidfd(OpenPidFd(pid));

  CmdResult result;
  std::optional<Status> exited;
  // Read until end of file and the exit, or the limit; reading while waiting keeps a large
  // output from filling the pipe and stalling the command.
  bool eof = false;
  char buf[64 * 1024];
  while (!(eof && exited)) {
    if (!exited && pidfd.get() < 0) exited = ReapIfEnded(pid);
    if (eof && exited) break;
    const steady_clock::time_point now = steady_clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    pollfd p[2];
    nfds_t n = 0;
    if (!eof) p[n++] = pollfd{out_r.get(), POLLIN, 0};
    if (!exited) {
      if (pidfd.get() >= 0) {
        p[n++] = pollfd{pidfd.get(), POLLIN, 0};
      } else {
        wait_ms = std::min(wait_ms, kNoPidFdPollMs);
      }
    }
    const int ready = ::poll(p, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;  // cannot wait: handled as the limit passing
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      if (p[i].fd == pidfd.get()) {
        exited = ReapIfEnded(pid);
        continue;
      }
      const ssize_t got = ::read(out_r.get(), buf, sizeof(buf));
      if (got > 0) {
        result.out.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
  }
  if (eof && exited) {
    result.error = *exited;
    return result;
  }

  // The limit passed. The reaper takes the killed child over; reading stops here, so a
  // descendant that escaped the group and holds the pipe cannot delay the return.
  log::WARNF("[plugins][CmdRunWithTimeout] timeout, process:{} will be killed,jobid:{}", path,
             jobid);
  result.timed_out = true;
  if (::kill(-pid, SIGKILL) != 0) {
    result.error = Error{ErrnoText(errno)};
    log::ERRORF("[plugins][CmdRunWithTimeout] kill process:{} failed, error:{},jobid:{}", path,
                result.error.error(), jobid);
  }
  if (!exited) ReapLater(pid, pidfd.Release());
  return result;
}

CmdResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
              int64_t jobid) {
  if (argv.empty()) return CmdResult{Error{"exec: no command"}, false, {}};
  Result<std::string> path = LookPath(argv[0]);
  if (!path.ok()) return CmdResult{Error{path.error()}, false, {}};

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return CmdResult{Error{"pipe: " + ErrnoText(errno)}, false, {}};
  }
  Fd out_r(fds[0]);
  Fd out_w(fds[1]);
  Result<pid_t> pid = Spawn(*path, argv, out_w.get());
  out_w.Reset();  // the child holds the only write end now, so its exit ends the stream
  if (!pid.ok()) return CmdResult{Error{pid.error()}, false, {}};
  return CmdRunWithTimeout(*pid, out_r, *path, limit, jobid);
}

const CommandRunner& DefaultRunner() {
  static const CommandRunner runner(SystemRandom());
  return runner;
}

}  // namespace

CmdResult CommandRunner::RunShell(const std::string& line, std::chrono::milliseconds limit) const {
  return Run({"sh", "-c", line}, limit, random_.Int(1000));
}

CmdResult CommandRunner::RunArgv(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit) const {
  return Run(argv, limit, random_.Int(1000));
}

CmdResult RunShell(const std::string& line, std::chrono::milliseconds limit) {
  return DefaultRunner().RunShell(line, limit);
}

CmdResult RunArgv(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return DefaultRunner().RunArgv(argv, limit);
}

Result<std::string> GetCmdOutBytes(const std::string& line, const ShellRunner& run) {
  CmdResult r = run(line, std::chrono::seconds(3));
  if (r.timed_out) {
    log::ERRORF("[sys][getCmdOutBytes] exec cmd:{} timeout, killed", line);
    return Error{"[sys][getCmdOutBytes] exec cmd timeout, killed."};
  }
  if (!r.error.ok()) {
    log::ERRORF("[sys][getCmdOutBytes] exec cmd:{} failed, error:{}", line, r.error.error());
    return Error{"[sys][getCmdOutBytes] exec cmd failed, error."};
  }
  return std::move(r.out);
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace k3::host
