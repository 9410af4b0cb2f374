#pragma once

// Runs short external programs (shell pipelines such as "ss -tan|awk ...") with a time limit.
//
// Each command runs in a process group of its own, so that a pipeline and everything it started
// can be killed at once when the limit passes. Standard output is collected in memory without a
// size limit; standard input and standard error are the null device. The run reaps its child;
// a child killed at the limit goes to the process-wide reaper (child_reaper.h), so no zombie is
// left behind and no thread is started per run. The run itself never returns much later than
// its limit, even if a descendant outside the group keeps the output pipe open.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/clock.h"

namespace k3::host {

struct CmdResult {
  // Without a timeout: ok when the command ended with exit status 0, else "exit status N",
  // "signal: killed" or the reason it could not be started. With a timeout: the error of the
  // kill (ok when the kill succeeded).
  Status error;
  bool timed_out = false;
  // Everything the command wrote to standard output (up to the kill after a timeout).
  std::string out;
};

// Thread-safe (the Random is).
class CommandRunner {
 public:
  // `random` draws the job number (0..999) that labels a run's log lines.
  explicit CommandRunner(Random& random) : random_(random) {}

  // Runs "sh -c LINE"; sh is found through PATH.
  CmdResult RunShell(const std::string& line, std::chrono::milliseconds limit) const;
  // Runs argv directly, without a shell; argv[0] is found through PATH when it holds no "/".
  CmdResult RunArgv(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const;

 private:
  Random& random_;
};

// The same on a runner using SystemRandom().
CmdResult RunShell(const std::string& line, std::chrono::milliseconds limit);
CmdResult RunArgv(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// How collectors run a shell line; tests substitute canned output.
using ShellRunner =
    std::function<CmdResult(const std::string& line, std::chrono::milliseconds limit)>;

// Runs `line` with a 3-second limit and returns its output. A timeout or any other error is
// logged with the line and returned as a fixed error text.
Result<std::string> GetCmdOutBytes(const std::string& line, const ShellRunner& run);

// The line as one shell word: wrapped in single quotes, each embedded ' written as '\''.
std::string ShellQuote(const std::string& text);

}  // namespace k3::host
