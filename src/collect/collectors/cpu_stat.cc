#include "collect/collectors/cpu_stat.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "collect/host_gauges.h"
#include "core/metric_value.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

// The fields of the cpu-line columns after the name, in column order; later columns only
// count towards Total.
constexpr uint64_t CpuUsage::*kColumns[] = {
    &CpuUsage::User, &CpuUsage::Nice,    &CpuUsage::System, &CpuUsage::Idle,  &CpuUsage::Iowait,
    &CpuUsage::Irq,  &CpuUsage::SoftIrq, &CpuUsage::Steal,  &CpuUsage::Guest,
};

// The columns of a cpu line after its name (`rest` is the line after the name).
CpuUsage parseCpuFields(std::string_view name, std::string_view rest) {
  CpuUsage u;
  size_t pos = 0;
  for (std::string_view field; host::NextField(rest, field);) {
    ++pos;
    Result<uint64_t> v = host::ParseUint64(field);
    if (!v.ok()) {
      // A torn or unexpected column must not shift the ones after it into the wrong fields.
      log::WARNF("[funcs][parseCpuFields] ParseUint64 of {} column {} failed:{}", name, pos,
                 v.error());
      continue;
    }
    u.Total += *v;
    if (pos <= std::size(kColumns)) u.*kColumns[pos - 1] = *v;
  }
  return u;
}

// 100 × d / dTotal on doubles; dTotal 0 gives NaN or an infinity on purpose (the collector
// skips the NaN).
double Percent(double d, uint64_t dtotal) { return 100 * d / static_cast<double>(dtotal); }

// The share of one counter: the difference is taken on the unsigned counters, so only iowait
// (below) is guarded against a counter that went backwards.
double ShareOf(uint64_t CpuUsage::*field, const CpuUsage& newer, const CpuUsage& older) {
  return Percent(static_cast<double>(newer.*field - older.*field), newer.Total - older.Total);
}

double UsageOf(const CpuUsage& newer, const CpuUsage& older) {
  // The idle difference is taken on doubles, so an idle counter that went backwards gives a
  // usage slightly above 100 rather than a huge negative one.
  const double didle = static_cast<double>(newer.Idle) - static_cast<double>(older.Idle);
  const double dtotal = static_cast<double>(newer.Total - older.Total);
  return 100 * (dtotal - didle) / dtotal;
}

double IowaitOf(const CpuUsage& newer, const CpuUsage& older) {
  if (newer.Iowait < older.Iowait) {
    // Some kernels let iowait run backwards when a CPU with blocked tasks goes idle; the
    // unsigned difference would be a huge bogus share.
    log::WARNF(
        "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
        "procStatHistory[1].Cpu.Iowait");
    return 0;
  }
  return Percent(static_cast<double>(newer.Iowait - older.Iowait), newer.Total - older.Total);
}

// cpu, cpu0, cpu1, ..., cpu9, cpu10, ...: shorter names first, so processors come in number
// order.
bool CpuNameLess(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

std::string CpuUsage::ToString() const {
  return fmt::format(
      "{{User:{}, Nice:{}, System:{}, Idle:{}, Iowait:{}, Irq:{}, SoftIrq:{}, Steal:{}, "
      "Guest:{}, Total:{}}}",
      User, Nice, System, Idle, Iowait, Irq, SoftIrq, Steal, Guest, Total);
}

std::string ProcStat::ToString() const {
  std::string cpus = "map[";
  bool first = true;
  for (const auto& [name, usage] : Cpus) {
    if (!first) cpus += ' ';
    first = false;
    cpus += name;
    cpus += ':';
    cpus += usage.ToString();
  }
  cpus += ']';
  // The label says ProcsBlocking although the field is ProcsBlocked: readers of the log know
  // it by that name.
  return fmt::format("{{Cpus:{}, Ctxt:{}, Processes:{}, ProcsRunning:{}, ProcsBlocking:{}}}", cpus,
                     Ctxt, Processes, ProcsRunning, ProcsBlocked);
}

void to_json(nlohmann::json& j, const CpuUsage& u) {
  j = nlohmann::json{{"User", u.User},       {"Nice", u.Nice},     {"System", u.System},
                     {"Idle", u.Idle},       {"Iowait", u.Iowait}, {"Irq", u.Irq},
                     {"SoftIrq", u.SoftIrq}, {"Steal", u.Steal},   {"Guest", u.Guest},
                     {"Total", u.Total}};
}

void to_json(nlohmann::json& j, const ProcStat& s) {
  nlohmann::json cpus = nlohmann::json::object();
  for (const auto& [name, usage] : s.Cpus) cpus[name] = usage;
  j = nlohmann::json{{"Cpus", std::move(cpus)},
                     {"Ctxt", s.Ctxt},
                     {"Processes", s.Processes},
                     {"ProcsRunning", s.ProcsRunning},
                     {"ProcsBlocked", s.ProcsBlocked}};
}

nlohmann::json ProcStatsJson(const ProcStatHistory& history) {
  nlohmann::json out = nlohmann::json::array();
  for (const std::optional<ProcStat>& slot : history) {
    if (slot) {
      out.push_back(*slot);
    } else {
      out.push_back(nullptr);
    }
  }
  return out;
}

ProcStat ParseProcStat(std::string_view text) {
  ProcStat stat;
  ParseProcStat(text, stat);
  return stat;
}

void ParseProcStat(std::string_view text, ProcStat& into) {
  // The table of the earlier content gives its entries to the lines found again; what is left
  // of it at the end belongs to lines that are gone.
  decltype(ProcStat::Cpus) earlier;
  earlier.swap(into.Cpus);
  into.Ctxt = into.Processes = into.ProcsRunning = into.ProcsBlocked = 0;
  host::ForEachLine(text, [&](std::string_view line) {
    std::string_view rest = line;
    std::string_view name;
    std::string_view value;
    if (!host::NextField(rest, name)) return;
    const std::string_view after_name = rest;
    if (!host::NextField(rest, value)) return;  // fewer than two fields
    if (name.size() > 2 && name.starts_with("cpu")) {
      CpuUsage usage = parseCpuFields(name, after_name);
      if (auto it = into.Cpus.find(name); it != into.Cpus.end()) {
        it->second = usage;  // the same name twice: the later line wins
      } else if (auto old = earlier.find(name); old != earlier.end()) {
        auto node = earlier.extract(old);
        node.mapped() = usage;
        into.Cpus.insert(std::move(node));
      } else {
        into.Cpus.emplace(std::string(name), usage);
      }
      return;
    }
    uint64_t* target = nullptr;
    if (name == "ctxt") {
      target = &into.Ctxt;
    } else if (name == "processes") {
      target = &into.Processes;
    } else if (name == "procs_running") {
      target = &into.ProcsRunning;
    } else if (name == "procs_blocked") {
      target = &into.ProcsBlocked;
    }
    if (target != nullptr) {
      Result<uint64_t> v = host::ParseUint64(value);
      *target = v.ok() ? *v : 0;
    }
  });
}

CpuStats::CpuStats(host::HostFs fs, HostGaugeSet& gauges)
    : fs_(std::move(fs)), proc_stat_(fs_, "/proc/stat"), gauges_(gauges) {}

Result<ProcStat> CpuStats::CurrentProcStat() const {
  Result<std::string> text = proc_stat_.Read();
  if (!text.ok()) {
    log::ERRORF("[funcs][CurrentProcStat] read /proc/stat failed:{}", text.error());
    return Error{text.error()};
  }
  return ParseProcStat(*text);
}

Status CpuStats::UpdateCpuStat() {
  // Runs every second: the text buffer and the tables of the records are reused from one
  // reading to the next.
  std::lock_guard update(update_mu_);
  if (Status read = proc_stat_.ReadInto(text_); !read.ok()) {
    log::ERRORF("[funcs][CurrentProcStat] read /proc/stat failed:{}", read.error());
    return read;
  }
  ProcStat& fresh = spare_;
  ParseProcStat(text_, fresh);

  std::unique_lock lock(psLock);
  std::optional<ProcStat>& newest = procStatHistory[0];
  std::optional<ProcStat>& previous = procStatHistory[1];
  if (newest && previous) {
    for (auto& [name, usage] : fresh.Cpus) {
      auto in_newest = newest->Cpus.find(name);
      auto in_previous = previous->Cpus.find(name);
      if (in_newest == newest->Cpus.end() || in_previous == previous->Cpus.end()) continue;
      if (usage.Total == in_newest->second.Total) {
        // Not one tick for this CPU in the last second: keep comparing the pair it was
        // compared on, instead of producing 0/0.
        usage = in_newest->second;
        in_newest->second = in_previous->second;
      }
    }
  }
  std::optional<ProcStat> dropped = std::move(previous);
  previous = std::move(newest);
  newest = std::move(fresh);
  lock.unlock();
  if (dropped) spare_ = std::move(*dropped);
  return Status::Ok();
}

bool CpuStats::CpuPrepared() const {
  std::shared_lock lock(psLock);
  return procStatHistory[1].has_value();
}

ProcStatHistory CpuStats::GetProcStats() const {
  std::shared_lock lock(psLock);
  return procStatHistory;
}

CpuStats::Pair CpuStats::Counters(std::string_view cpu) const {
  std::shared_lock lock(psLock);
  Pair p;
  for (size_t i = 0; i < procStatHistory.size(); ++i) {
    if (!procStatHistory[i]) continue;
    const auto& cpus = procStatHistory[i]->Cpus;
    auto it = cpus.find(cpu);
    if (it != cpus.end()) (i == 0 ? p.newer : p.older) = it->second;
  }
  return p;
}

double CpuStats::UsagePercent(std::string_view cpu) const {
  Pair p = Counters(cpu);
  return UsageOf(p.newer, p.older);
}

double CpuStats::IdlePercent(std::string_view cpu) const {
  Pair p = Counters(cpu);
  return ShareOf(&CpuUsage::Idle, p.newer, p.older);
}

double CpuStats::IowaitPercent(std::string_view cpu) const {
  Pair p = Counters(cpu);
  return IowaitOf(p.newer, p.older);
}

double CpuStats::IrqPercent(std::string_view cpu) const {
  Pair p = Counters(cpu);
  return ShareOf(&CpuUsage::Irq, p.newer, p.older);
}

double CpuStats::SoftIrqPercent(std::string_view cpu) const {
  Pair p = Counters(cpu);
  return ShareOf(&CpuUsage::SoftIrq, p.newer, p.older);
}

double CpuStats::UserPercent(std::string_view cpu) const {
  Pair p = Counters(cpu);
  return ShareOf(&CpuUsage::User, p.newer, p.older);
}

double CpuStats::NicePercent(std::string_view cpu) const {
  Pair p = Counters(cpu);
  return ShareOf(&CpuUsage::Nice, p.newer, p.older);
}

double CpuStats::SystemPercent(std::string_view cpu) const {
  Pair p = Counters(cpu);
  return ShareOf(&CpuUsage::System, p.newer, p.older);
}

double CpuStats::StealPercent(std::string_view cpu) const {
  Pair p = Counters(cpu);
  return ShareOf(&CpuUsage::Steal, p.newer, p.older);
}

double CpuStats::GuestPercent(std::string_view cpu) const {
  Pair p = Counters(cpu);
  return ShareOf(&CpuUsage::Guest, p.newer, p.older);
}

CollectResult CpuStats::CpuMetrics() const {
  Samples samples;
  std::vector<std::string> names;
  {
    std::shared_lock lock(psLock);
    if (!procStatHistory[1]) return samples;
    for (const auto& [name, usage] : procStatHistory[0]->Cpus) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), CpuNameLess);

  HostGaugeSet& g = gauges_;
  double higher50 = 0;
  double higher70 = 0;
  double higher85 = 0;
  double higher90 = 0;
  for (const std::string& c : names) {
    // One snapshot per CPU, so its ten values come from the same pair of readings.
    const Pair p = Counters(c);
    const double usage = UsageOf(p.newer, p.older);
    const double idle = ShareOf(&CpuUsage::Idle, p.newer, p.older);
    const double iowait = IowaitOf(p.newer, p.older);
    const double irq = ShareOf(&CpuUsage::Irq, p.newer, p.older);
    const double softirq = ShareOf(&CpuUsage::SoftIrq, p.newer, p.older);
    const double user = ShareOf(&CpuUsage::User, p.newer, p.older);
    const double nice = ShareOf(&CpuUsage::Nice, p.newer, p.older);
    const double system = ShareOf(&CpuUsage::System, p.newer, p.older);
    const double steal = ShareOf(&CpuUsage::Steal, p.newer, p.older);
    const double guest = ShareOf(&CpuUsage::Guest, p.newer, p.older);
    const std::array<double, 10> values = {usage, idle, iowait, irq,   softirq,
                                           user,  nice, system, steal, guest};
    if (std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); })) {
      log::ERRORF("[funcs][CpuMetrics] Value nan exist. cpu: {}, total: {} ", c, p.newer.Total);
      continue;
    }
    if (c != "cpu") {
      if (softirq >= 50) ++higher50;
      if (softirq >= 70) ++higher70;
      if (softirq >= 85) ++higher85;
      if (softirq >= 90) ++higher90;
    }

    const prometheus::Labels labels{{"cpu", c}};
    g.cpu_usage.Set(labels, usage);
    g.cpu_iowait.Set(labels, iowait);
    g.cpu_irq.Set(labels, irq);
    g.cpu_softirq.Set(labels, softirq);
    g.cpu_idle.Set(labels, idle);
    g.cpu_user.Set(labels, user);
    g.cpu_nice.Set(labels, nice);
    g.cpu_system.Set(labels, system);
    g.cpu_steal.Set(labels, steal);
    g.cpu_guest.Set(labels, guest);

    const std::string tag = "cpu=" + c;
    samples.push_back(NewMetricValue("sys.host.cpu.usage", usage, "gauge", tag));
    samples.push_back(NewMetricValue("sys.host.cpu.iowait", iowait, "gauge", tag));
    samples.push_back(NewMetricValue("sys.host.cpu.irq", irq, "gauge", tag));
    samples.push_back(NewMetricValue("sys.host.cpu.softirq", softirq, "gauge", tag));
    samples.push_back(NewMetricValue("sys.host.cpu.idle", idle, "gauge", tag));
    samples.push_back(NewMetricValue("sys.host.cpu.user", user, "gauge", tag));
    samples.push_back(NewMetricValue("sys.host.cpu.nice", nice, "gauge", tag));
    samples.push_back(NewMetricValue("sys.host.cpu.system", system, "gauge", tag));
    samples.push_back(NewMetricValue("sys.host.cpu.steal", steal, "gauge", tag));
    samples.push_back(NewMetricValue("sys.host.cpu.guest", guest, "gauge", tag));
  }

  const prometheus::Labels aggregate{{"cpu", "cpu"}};
  g.cpu_softirq_higher50.Set(aggregate, higher50);
  g.cpu_softirq_higher70.Set(aggregate, higher70);
  g.cpu_softirq_higher85.Set(aggregate, higher85);
  g.cpu_softirq_higher90.Set(aggregate, higher90);
  samples.push_back(NewMetricValue("sys.host.cpu.softirq.higher50", higher50, "gauge"));
  samples.push_back(NewMetricValue("sys.host.cpu.softirq.higher70", higher70, "gauge"));
  samples.push_back(NewMetricValue("sys.host.cpu.softirq.higher85", higher85, "gauge"));
  samples.push_back(NewMetricValue("sys.host.cpu.softirq.higher90", higher90, "gauge"));
  return samples;
}

}  // namespace k3::collect
