#include "agent/signal_wait.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "core/console_log.h"
#include "log/logger.h"

namespace k3::agent {
namespace {

// Self-pipe: the handler only writes the signal number; the main task reads it. The write end
// does not block, so a flood of signals that fills the pipe drops bytes instead of hanging the
// handler (a full pipe already holds the signals that matter).
int g_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  unsigned char b = static_cast<unsigned char>(signo);
  int saved = errno;
  (void)!write(g_pipe[1], &b, 1);
  errno = saved;
}

void OpenSignalPipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(g_pipe, O_CLOEXEC) != 0) {
      console::Print(fmt::format("[main] signal pipe failed: {}", ErrnoText(errno)));
      return;
    }
    (void)fcntl(g_pipe[1], F_SETFL, fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
  });
}

void Catch(std::initializer_list<int> signals) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : signals) sigaction(s, &sa, nullptr);
  // Threads started earlier may have these signals blocked; the main task takes them.
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    case SIGHUP: return "hangup";
    default: return fmt::format("signal {}", signo);
  }
}

void CatchHangups() {
  OpenSignalPipe();
  Catch({SIGHUP});
}

int WaitForStopSignal(const std::function<void()>& on_hangup) {
  OpenSignalPipe();
  Catch({SIGINT, SIGTERM, SIGQUIT});

  int signo = 0;
  while (signo == 0) {
    unsigned char got[256];
    ssize_t n = read(g_pipe[0], got, sizeof got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // no pipe: stop rather than wait for nothing
    bool hangup = false;
    for (ssize_t i = 0; i < n && signo == 0; ++i) {
      if (got[i] == SIGHUP) {
        hangup = true;
      } else {
        signo = got[i];
      }
    }
    if (signo == 0 && hangup) on_hangup();
  }
  std::string name = SignalName(signo);
  console::Print(fmt::format("[main] stop begin.Signal: {}\n", name));
  log::INFOF("[main] stop agent.Signal: {}", name);
  return signo;
}

}  // namespace k3::agent
