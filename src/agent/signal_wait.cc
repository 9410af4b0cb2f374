#include "agent/signal_wait.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/console_log.h"
#include "log/logger.h"

namespace k3::agent {
namespace {

// Self-pipe: the handler only writes the signal number; the main task reads it.
int g_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  unsigned char b = static_cast<unsigned char>(signo);
  int saved = errno;
  (void)!write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return fmt::format("signal {}", signo);
  }
}

int WaitForStopSignal() {
  if (pipe2(g_pipe, O_CLOEXEC) != 0) {
    console::Print(fmt::format("[main] signal pipe failed: {}", errno));
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGQUIT}) sigaction(s, &sa, nullptr);
  // Threads started earlier may have these signals blocked; the main task takes them.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, s);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

  unsigned char b = 0;
  while (read(g_pipe[0], &b, 1) != 1) {
    if (errno != EINTR) break;
  }
  int signo = b;
  std::string name = SignalName(signo);
  console::Print(fmt::format("[main] stop begin.Signal: {}\n", name));
  log::INFOF("[main] stop agent.Signal: {}", name);
  return signo;
}

}  // namespace k3::agent
