/*
 * Runs a program with fork and execv, its standard output and error redirected to two temporary
 * files that the parent reads by path, even while the child still writes. The constructor starts
 * the child, Wait reaps it and notes that in reaped_, and the destructor kills and reaps a child
 * not yet waited for before it removes the files.
 */
#include "testutil/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "testutil/temp_dir.h"

namespace k3::testing {
namespace {

std::string MakeTempFile(const char* tag) {
  // mkstemp creates the file and fills in the X's in place; only the name is kept, as the child
  // reopens it.
  std::string tmpl = "/tmp/k3proc." + std::string(tag) + ".XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd >= 0) close(fd);
  return tmpl;
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::string& cwd,
                       const ChildSetup& setup)
    : out_path_(MakeTempFile("out")), err_path_(MakeTempFile("err")) {
  // Built before the fork because the child must not allocate. The pointers borrow the strings of
  // argv, which outlive the execv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(out_path_.c_str(), O_WRONLY | O_TRUNC);
    int err = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Default signal state for the child, whatever the test runner set.
    sigset_t none;
    // execv keeps the signal mask, so a signal blocked in the parent would stay blocked in the
    // program.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (setup && !setup()) _exit(125);
    execv(args[0], args.data());
    // Reached only when execv failed; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
}

Subprocess::~Subprocess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

std::string Subprocess::Stdout() const { return ReadFile(out_path_); }
std::string Subprocess::Stderr() const { return ReadFile(err_path_); }

bool Subprocess::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Stdout().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void Subprocess::Signal(int signo) const { kill(pid_, signo); }

int Subprocess::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunToEnd(const std::vector<std::string>& argv, std::string* out, std::string* err,
             const std::string& cwd) {
  Subprocess p(argv, cwd);
  int status = p.Wait();
  if (out) *out = p.Stdout();
  if (err) *err = p.Stderr();
  return status;
}

}  // namespace k3::testing
