/*
 * Reports on the agent itself: CPU and memory of the agent and its updater, whether a configured
 * address answers, and the retry counters, each as samples with matching gauges. CPU figures are
 * only read here, from the table that the process monitor's sampling steps write, so they are as
 * fresh as the last step. The updater's ID comes from a text match over the shared process pass or
 * from pgrep, and both ways accept exactly one match.
 */
#include "collect/collectors/self_metrics.h"

#include <unistd.h>

#include <future>
#include <memory>

#include <httplib.h>

#include "collect/host_gauges.h"
#include "core/metric_value.h"
#include "host/command_runner.h"
#include "host/host_fs.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

// pgrep lists a handful of numbers; it gets the same bound as the other short commands, so a
// stuck pgrep cannot stall the collector group for ever.
constexpr std::chrono::seconds kPgrepLimit{5};

}  // namespace

// Trimming removes the final newline, so one still inside the text means a second match: "812\n"
// gives "812", while "812\n977\n" fails.
Result<std::string> UpdaterPidFromPgrep(const std::string& pgrep_output) {
  const std::string_view pid = host::TrimSpace(pgrep_output);
  if (pid.empty()) return Error{"process not exist"};
  if (pid.find('\n') != std::string_view::npos) return Error{"multiple process"};
  return std::string(pid);
}

// Writes the matches in pgrep's form, one ID per line, so that the rule for none or several
// matches stays in one place.
Result<std::string> UpdaterPidFromSnapshot(const host::ProcessSnapshot& snapshot) {
  std::string pids;
  for (const host::ProcessEntry& e : snapshot.procs) {
    if (e.MatchText().find(kUpdaterPattern) == std::string_view::npos) continue;
    pids += std::to_string(e.pid) + "\n";
  }
  return UpdaterPidFromPgrep(pids);
}

Result<std::string> GetUpdaterPid(host::ProcessScanner& scanner,
                                  const config::ConfigSource& config) {
  // A missing configuration record selects the snapshot; pgrep runs only when a record is present
  // and asks for commands.
  if (std::shared_ptr<config::AgentConfig> cfg = config();
      cfg == nullptr || !config::GatherByCommand(cfg->collector)) {
    Result<std::shared_ptr<const host::ProcessSnapshot>> snap = scanner.Latest();
    if (!snap.ok()) return Error{snap.error()};
    return UpdaterPidFromSnapshot(**snap);
  }
  // The exit status is not looked at: "nothing matched" is exit status 1 with empty output.
  host::CmdResult r = host::RunArgv({"pgrep", "-f", kUpdaterPattern}, kPgrepLimit);
  return UpdaterPidFromPgrep(r.out);
}

bool CheckAddr(const std::string& url, SpareThreads& helpers, std::chrono::milliseconds limit) {
  // "scheme://host[:port]" goes to the client, the rest is the request path.
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  // The search starts after "://", otherwise it would stop at the scheme's own slashes. With
  // scheme http, scheme_end is 4 and the search begins at 7. Without a path, substr with npos
  // takes the whole text as the base.
  const size_t path_start = url.find('/', scheme_end + 3);
  const std::string base = url.substr(0, path_start);
  const std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);

  // The request runs on a helper of its own so the caller waits no longer than `limit`
  // overall; a request still running then finishes (bounded by the client's own time limits)
  // and is dropped. The helper ("k3-addr-check" while it serves the request) is one of
  // `helpers`, kept for the next call.
  auto task = std::make_shared<std::packaged_task<bool()>>([base, path, limit] {
    try {
      httplib::Client client(base);
      if (!client.is_valid()) return false;
      // The cast drops part seconds: a limit of 2500 ms gives the client 2 s per phase, while the
      // wait below uses the full 2500 ms.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      client.set_connection_timeout(secs, 0);
      client.set_read_timeout(secs, 0);
      client.set_write_timeout(secs, 0);
      auto res = client.Get(path);
      // True once a response has arrived, whatever its HTTP status; an error page still shows that
      // the address answers.
      return static_cast<bool>(res);
    } catch (...) {
      // Without this the task would store the exception and done.get() would throw it again in the
      // caller.
      return false;
    }
  });
  std::future<bool> done = task->get_future();
  if (!helpers.Run([task] { (*task)(); }, "k3-addr-check").ok()) return false;
  // Leaving here does not block: the future of a packaged_task, unlike one from std::async, does
  // not wait in its destructor.
  if (done.wait_for(limit) != std::future_status::ready) return false;
  return done.get();
}

SelfMetrics::SelfMetrics(const ProcessCpuTable& cpu, HostGaugeSet& gauges, SelfMetricsDeps deps)
    : cpu_(cpu), gauges_(gauges), deps_(std::move(deps)) {
  if (deps_.self_pid == 0) deps_.self_pid = static_cast<int32_t>(::getpid());
}

// Resident size in whole mebibytes, rounded down: 157810688 bytes are 150.5 MiB and give 150. A
// missing or failed lookup gives 0, which a reader cannot tell from a size below 1 MiB.
int64_t SelfMetrics::rssMiB(int32_t pid) const {
  if (!deps_.rss) return 0;
  auto rss = deps_.rss(pid);
  return rss.ok() ? static_cast<int64_t>(rss.value() / 1048576) : 0;
}

// A failed CPU read is logged and reported as 0, so the series has no gap. A failed updater lookup
// instead ends the pass with the agent's three samples, and the updater gauges keep their former
// values.
CollectResult SelfMetrics::AgentMetrics() const {
  double cpu = 0;
  if (auto c = cpu_.Get(deps_.self_pid); c.ok()) {
    cpu = c.value();
  } else {
    log::ERRORF("[funcs][AgentMetrics] get agent cpu by pid failed:{}", c.error());
  }
  const int64_t mem = rssMiB(deps_.self_pid);
  HostGaugeSet& g = gauges_;
  g.agent_status.Set({{"item", "cpu"}}, cpu);
  g.agent_status.Set({{"item", "memory"}}, static_cast<double>(mem));
  // A constant: the agent has to be running to report it, so its absence is the signal.
  g.agent_status.Set({{"item", "alive"}}, 1);

  Samples out;
  out.push_back(NewMetricValue("sys.host.agent.alive", 1, "gauge"));
  out.push_back(NewMetricValue("sys.host.agent.cpu.usage", cpu, "gauge"));
  out.push_back(NewMetricValue("sys.host.agent.memory.used", static_cast<double>(mem), "gauge"));

  auto pid_text = deps_.updater_pid ? deps_.updater_pid() : Result<std::string>(Error{"no lookup"});
  if (!pid_text.ok()) {
    log::ERRORF("[funcs][AgentMetrics] get agent update pid failed:{}", pid_text.error());
    return out;
  }
  auto parsed = host::ParseInt64(pid_text.value());
  // Text that is not a number becomes ID 0; the lookups below still run and the updater samples
  // are still sent.
  const int32_t upid = parsed.ok() ? static_cast<int32_t>(parsed.value()) : 0;
  double ucpu = 0;
  if (auto c = cpu_.Get(upid); c.ok()) {
    ucpu = c.value();
  } else {
    log::ERRORF("[funcs][AgentMetrics] get agent update cpu by pid failed:{}", c.error());
  }
  const int64_t umem = rssMiB(upid);
  g.agent_update_status.Set({{"item", "cpu"}}, ucpu);
  g.agent_update_status.Set({{"item", "mem"}}, static_cast<double>(umem));
  out.push_back(NewMetricValue("sys.host.agentupdate.cpu.usage", ucpu, "gauge"));
  out.push_back(
      NewMetricValue("sys.host.agentupdate.memory.used", static_cast<double>(umem), "gauge"));
  return out;
}

CollectResult SelfMetrics::AgentAddrResolution() const {
  auto cfg = deps_.config();
  const std::string url = cfg == nullptr ? std::string() : cfg->plugin.wget;
  // The value is a failure flag: 0 when the address answers, 1 when it does not or when no check
  // is set.
  const double value = deps_.check_addr && deps_.check_addr(url) ? 0 : 1;
  gauges_.agent_address_resolution.Set({}, value);
  Samples out;
  out.push_back(NewMetricValue("sys.host.agent.addr.resolution", value, "gauge"));
  return out;
}

CollectResult SelfMetrics::AgentRetry() const {
  // Without a source the value-initialised pair makes both counters 0, so both samples are still
  // sent.
  const auto [retry, gray] =
      deps_.retry_counts ? deps_.retry_counts() : std::pair<int64_t, int64_t>{};
  gauges_.agent_retry.Set({}, static_cast<double>(retry));
  gauges_.agent_retry_gray.Set({}, static_cast<double>(gray));
  Samples out;
  out.push_back(NewMetricValue("sys.host.agent.retry", static_cast<double>(retry), "gauge"));
  out.push_back(NewMetricValue("sys.host.agent.gray.retry", static_cast<double>(gray), "gauge"));
  return out;
}

}  // namespace k3::collect
