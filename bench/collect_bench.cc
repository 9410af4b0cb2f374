// CPU cost of one pass of the native collectors on this host, against the floor: reading the
// same kernel files (and querying the same filesystems) without parsing or computing anything.
// Prints "collectors/floor" at the end.

#include <benchmark/benchmark.h>
#include <sys/statfs.h>
#include <sys/utsname.h>

#include <cstdio>
#include <map>
#include <string>

#include "collect/collectors/cpu_stat.h"
#include "collect/collectors/disk_stats.h"
#include "collect/collectors/load_avg.h"
#include "collect/collectors/memory.h"
#include "collect/collectors/mount_usage.h"
#include "collect/collectors/net_stat.h"
#include "collect/collectors/open_files.h"
#include "collect/collectors/thread_count.h"
#include "core/clock.h"
#include "core/config.h"
#include "host/host_fs.h"
#include "host/kernel_release.h"
#include "log/logger.h"

namespace {

using namespace k3;
using namespace k3::collect;

const HostFs kHost("/");

void BM_CollectorPass(benchmark::State& state) {
  CpuStats cpu(kHost);
  NetStats net(kHost, SystemClock(), config::Config);
  DiskStatsHistory disk(kHost, SystemClock(), config::Config, [] { return ReleaseVersion(); });
  DfCollector df(kHost, config::Config);
  size_t samples = 0;
  for (auto _ : state) {
    (void)cpu.UpdateCpuStat();
    (void)disk.UpdateDiskStats();
    (void)net.UpdateIfStats();
    auto count = [&](const CollectResult& r) { samples += r ? r->size() : 0; };
    count(cpu.CpuMetrics());
    count(MemMetrics(kHost));
    count(LoadAvgMetrics(kHost));
    count(OpenFileNum(kHost));
    count(ProcessPercent(kHost));
    count(net.NetMetrics());
    count(disk.IOStatsMetrics());
    count(df.DfMetrics());
  }
  state.counters["samples_per_pass"] =
      static_cast<double>(samples) / static_cast<double>(state.iterations());
}

void ReadAll(const std::string& path) {
  auto text = kHost.ReadFile(path);
  benchmark::DoNotOptimize(text);
}

void BM_ReadFloor(benchmark::State& state) {
  auto cfg = config::Config();
  for (auto _ : state) {
    for (const char* f : {"/proc/stat", "/proc/diskstats", "/proc/net/dev", "/proc/meminfo",
                          "/proc/loadavg", "/proc/sys/fs/file-nr", "/proc/sys/fs/file-max",
                          "/etc/security/limits.conf", "/proc/sys/kernel/pid_max"}) {
      ReadAll(f);
    }
    // The thread count lists every task directory.
    if (auto procs = kHost.ListDir("/proc"); procs.ok()) {
      for (const std::string& p : *procs) {
        if (!p.empty() && p[0] >= '0' && p[0] <= '9') {
          auto tasks = kHost.ListDir("/proc/" + p + "/task");
          benchmark::DoNotOptimize(tasks);
        }
      }
    }
    // Link speeds of the interfaces the collector reads.
    if (auto ifs = kHost.ListDir("/sys/class/net"); ifs.ok()) {
      for (const std::string& i : *ifs) ReadAll("/sys/class/net/" + i + "/speed");
    }
    // The filesystems that pass the configured lists.
    if (auto mounts = ListMountPoint(kHost, cfg->collector.filesys); mounts.ok()) {
      for (const MountPoint& m : *mounts) {
        struct statfs st{};
        benchmark::DoNotOptimize(::statfs(m.mount_point.c_str(), &st));
      }
    }
  }
}

BENCHMARK(BM_CollectorPass)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFloor)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// Remembers the CPU time per iteration of every run it displays.
class CpuTimeKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Cpu(const std::string& prefix) const {
    for (const auto& [name, t] : cpu_) {
      if (name.rfind(prefix, 0) == 0) return t;
    }
    return 0;
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The collectors read their lists from the example configuration; log lines go to a
  // scratch directory at error level only.
  if (k3::Status s = k3::config::TryLoadConfig(K3_SOURCE_DIR "/etc/cfg.example.json", false);
      !s.ok()) {
    std::fprintf(stderr, "collect_bench: %s\n", s.error().c_str());
    return 1;
  }
  (void)k3::log::TryInitLogger("/tmp/k3-collect-bench-log", "b_", ".log", 50, "ERROR");
  k3::collect::SetReleaseVersion([] {
    struct utsname u{};
    return ::uname(&u) == 0 ? std::string(u.release) : std::string();
  }());

  CpuTimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  const double pass = keeper.Cpu("BM_CollectorPass");
  const double floor = keeper.Cpu("BM_ReadFloor");
  if (pass > 0 && floor > 0) {
    std::printf("collectors/floor: %.2f (one pass %.0f us CPU, reading alone %.0f us CPU)\n",
                pass / floor, pass, floor);
  }
  benchmark::Shutdown();
  return 0;
}
