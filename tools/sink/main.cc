// The sink program: a stand-in back end for the agent's transfer and heartbeat services.

#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "sink/control_server.h"
#include "sink/sink_flags.h"
#include "sink/sink_service.h"
#include "sink/zk_registrar.h"

namespace {

void LogLine(const std::string& line) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  fmt::print(stderr, "{} sink: {}\n", stamp, line);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace k3::sink;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto flags = ParseSinkFlags(args);
  if (!flags.ok()) {
    fmt::print(stderr, "{}\n{}", flags.error(), SinkUsage());
    return 2;
  }
  if (flags->help) {
    fmt::print(stderr, "{}", SinkUsage());
    return 0;
  }

  // Every thread started from here on inherits the blocked signals; only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Declaration order matters on the early returns below: locals are destroyed in reverse, so the
  // control server, which holds a reference to the sink, goes before the sink does.
  SinkService sink(flags->service);
  if (k3::Status s = sink.Start(); !s.ok()) {
    LogLine(s.error());
    return 1;
  }
  ControlServer control(sink);
  auto control_port = control.Start(flags->control_port);
  if (!control_port.ok()) {
    LogLine(control_port.error());
    return 1;
  }
  // Registration comes last because it advertises the address of a sink that is already started.
  // The port is read from the sink, not from the flags, since with --port 0 the flag does not hold
  // the real one.
  std::unique_ptr<ZkRegistrar> registrar;
  if (!flags->zk.empty()) {
    ZkRegistrarOptions zk;
    zk.servers = flags->zk;
    zk.paths = flags->registers;
    zk.ip = sink.ip();
    zk.port = sink.port();
    zk.log = LogLine;
    registrar = std::make_unique<ZkRegistrar>(std::move(zk));
    if (k3::Status s = registrar->Start(); !s.ok()) {
      LogLine(s.error());
      return 1;
    }
  }

  const SinkSettings s = sink.Settings();
  LogLine(fmt::format(
      "settings: fail={} failNext={} failScope={} delayMs={} invalid={} latency={} token={} "
      "lists={} record={} tls={}",
      s.fail_all, s.fail_next, FailScopeName(s.fail_scope), s.delay_ms, s.invalid, s.latency,
      s.token.empty() ? "(any)" : MaskSecret(s.token), s.lists_path.empty() ? "-" : s.lists_path,
      flags->service.record_path.empty() ? "-" : flags->service.record_path,
      !flags->service.tls.Enabled()          ? "off"
      : flags->service.tls.client_ca.empty() ? "on"
                                             : "on, client certificates required"));
  // With port 0 this line tells the caller which ports were picked. The flush is needed because
  // stdout is block-buffered when it goes to a pipe or file, and the process now waits.
  fmt::print("sink listening on {} control 127.0.0.1:{}\n", sink.address(), *control_port);
  std::fflush(stdout);

  // A SIGINT or SIGTERM that arrived during startup is still pending, because it was blocked, and
  // ends this wait at once.
  int signo = 0;
  sigwait(&stop_signals, &signo);
  // The registration is withdrawn first, so the sink is no longer advertised by the time it stops
  // answering.
  if (registrar) registrar->Stop();
  control.Stop();
  sink.Shutdown();
  return 0;
}
