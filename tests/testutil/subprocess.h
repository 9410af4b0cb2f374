#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace k3::testing {

// A child process with standard output and error captured to files. Thread-compatible.
class Subprocess {
 public:
  // Runs in the child between fork and exec; it must make system calls only (no allocation, no
  // locks). A false result ends the child with status 125.
  using ChildSetup = std::function<bool()>;

  // Starts `argv` (argv[0] is the program path) in `cwd` (empty: inherit).
  Subprocess(const std::vector<std::string>& argv, const std::string& cwd = "",
             const ChildSetup& setup = {});
  ~Subprocess();  // kills the child if it still runs

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output contains `text`; false after `limit`.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit) const;
  void Signal(int signo) const;
  // Waits for the child to end; returns its exit status, 128+signal when killed, or -1 after
  // `limit` (the child is then killed).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string out_path_, err_path_;
};

// Runs to completion and returns the exit status.
int RunToEnd(const std::vector<std::string>& argv, std::string* out = nullptr,
             std::string* err = nullptr, const std::string& cwd = "");

}  // namespace k3::testing
