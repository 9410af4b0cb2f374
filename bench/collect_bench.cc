// CPU cost of one pass of the native collectors on this host, against the floor: reading the
// same kernel files (and querying the same filesystems) without parsing or computing anything.
// The pass is measured again with 1,000 extra idle processes on the host (children of this
// program that only wait, killed at the end), and each collector alone, to show where the time
// goes, and the 1 s history sampler's tick against reading its two files. Prints
// "collectors/floor", "sampler tick/floor" and the pass with and without the extra processes at
// the end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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
#include "collector_setup.h"
#include "cpu_time_keeper.h"
#include "host/host_fs.h"
#include "log/logger.h"

namespace {

using namespace k3;
using namespace k3::collect;

const host::HostFs kHost("/");

// Children that only wait for a signal, so that the host has that many more processes.
// Confined to the main thread.
class IdleProcesses {
 public:
  ~IdleProcesses() { Stop(); }
  // Starts children until `n` run; a failed fork stops short (the count says how many).
  void EnsureStarted(size_t n) {
    const pid_t parent = getpid();
    while (pids_.size() < n) {
      pid_t pid = fork();
      if (pid < 0) {
        std::perror("collect_bench: fork");
        return;
      }
      if (pid == 0) {
        // Also gone when this program dies without its clean-up.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        for (;;) pause();
      }
      pids_.push_back(pid);
    }
  }
  void Stop() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    pids_.clear();
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

IdleProcesses g_idle;
constexpr size_t kIdleProcesses = 1000;

// The running kernel's release, as the start sequence reads it.
std::string UnameRelease() {
  struct utsname u{};
  return ::uname(&u) == 0 ? std::string(u.release) : std::string();
}

// The native collectors of one pass, each as a named call that returns its sample count.
struct Pass {
  HostGaugeSet gauges;
  host::PatternCache patterns;
  CpuStats cpu{kHost, gauges};
  NetStats net{kHost, SystemClock(), config::Config, gauges};
  DiskStatsHistory disk{kHost, SystemClock(), config::Config,
                        UnameRelease(), gauges, patterns};
  SpareThreads helpers{"k3-spare", 2};
  DfCollector df{kHost, config::Config, gauges, patterns, helpers};

  static size_t Count(const CollectResult& r) { return r ? r->size() : 0; }
  std::vector<std::pair<std::string, std::function<size_t()>>> Steps() {
    return {
        {"UpdateCpuStat", [this] { return cpu.UpdateCpuStat().ok() ? size_t{0} : size_t{0}; }},
        {"UpdateDiskStats", [this] { return disk.UpdateDiskStats().ok() ? size_t{0} : size_t{0}; }},
        {"UpdateIfStats", [this] { return net.UpdateIfStats().ok() ? size_t{0} : size_t{0}; }},
        {"CpuMetrics", [this] { return Count(cpu.CpuMetrics()); }},
        {"MemMetrics", [this] { return Count(MemMetrics(kHost, gauges)); }},
        {"LoadAvgMetrics", [this] { return Count(LoadAvgMetrics(kHost, gauges)); }},
        {"OpenFileNum", [this] { return Count(OpenFileNum(kHost, gauges)); }},
        {"ProcessPercent", [] { return Count(ProcessPercent(kHost)); }},
        {"NetMetrics", [this] { return Count(net.NetMetrics()); }},
        {"IOStatsMetrics", [this] { return Count(disk.IOStatsMetrics()); }},
        {"DfMetrics", [this] { return Count(df.DfMetrics()); }},
    };
  }
};

void RunPasses(benchmark::State& state) {
  Pass pass;
  auto steps = pass.Steps();
  size_t samples = 0;
  for (auto _ : state) {
    for (auto& [name, step] : steps) samples += step();
  }
  state.counters["samples_per_pass"] =
      static_cast<double>(samples) / static_cast<double>(state.iterations());
}

void BM_CollectorPass(benchmark::State& state) { RunPasses(state); }

void BM_CollectorPassIdleProcs(benchmark::State& state) {
  g_idle.EnsureStarted(kIdleProcesses);
  state.counters["extra_processes"] = static_cast<double>(g_idle.size());
  RunPasses(state);
}

// One collector (or history update) alone, by its position in the pass.
void BM_OneStep(benchmark::State& state, size_t index) {
  Pass pass;
  auto steps = pass.Steps();
  for (auto _ : state) benchmark::DoNotOptimize(steps[index].second());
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
    // The thread count reads the kernel's total.
    ReadAll("/proc/loadavg");
    // Link speeds of the interfaces the collector reads.
    if (auto ifs = kHost.ListDir("/sys/class/net"); ifs.ok()) {
      for (const std::string& i : *ifs) ReadAll("/sys/class/net/" + i + "/speed");
    }
    // The filesystems that pass the configured lists.
    host::PatternCache patterns;
    if (auto mounts = ListMountPoint(kHost, cfg->collector.filesys, patterns); mounts.ok()) {
      for (const MountPoint& m : *mounts) {
        struct statfs st{};
        benchmark::DoNotOptimize(::statfs(m.mount_point.c_str(), &st));
      }
    }
  }
}

// What the 1 s history sampler does at each wake: both history updates, against reading the
// same two files from kept-open descriptors into a reused buffer.
void BM_SamplerTick(benchmark::State& state) {
  Pass pass;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pass.cpu.UpdateCpuStat());
    benchmark::DoNotOptimize(pass.disk.UpdateDiskStats());
  }
}

void BM_SamplerReadFloor(benchmark::State& state) {
  const int fds[] = {::open("/proc/stat", O_RDONLY | O_CLOEXEC),
                     ::open("/proc/diskstats", O_RDONLY | O_CLOEXEC)};
  std::string buf(64 * 1024, '\0');
  for (auto _ : state) {
    for (int fd : fds) {
      size_t got = 0;
      for (ssize_t n; (n = ::pread(fd, buf.data() + got, buf.size() - got,
                                   static_cast<off_t>(got))) > 0;) {
        got += static_cast<size_t>(n);
      }
      benchmark::DoNotOptimize(got);
    }
  }
  for (int fd : fds) ::close(fd);
}

BENCHMARK(BM_CollectorPass)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SamplerTick)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SamplerReadFloor)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFloor)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
// Registered last: the extra processes stay until the end, so they do not skew the others.
void RegisterLateBenchmarks() {
  Pass names;
  auto steps = names.Steps();
  for (size_t i = 0; i < steps.size(); ++i) {
    benchmark::RegisterBenchmark(("BM_OneStep/" + steps[i].first).c_str(), BM_OneStep, i)
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_CollectorPassIdleProcs", BM_CollectorPassIdleProcs)
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!k3::bench::SetUpCollectors("collect_bench")) return 1;

  RegisterLateBenchmarks();
  k3::bench::CpuTimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  g_idle.Stop();
  const double pass = keeper.Cpu("BM_CollectorPass/");
  const double floor = keeper.Cpu("BM_ReadFloor");
  const double crowded = keeper.Cpu("BM_CollectorPassIdleProcs");
  const double tick = keeper.Cpu("BM_SamplerTick");
  const double tick_floor = keeper.Cpu("BM_SamplerReadFloor");
  if (pass > 0 && floor > 0) {
    std::printf("collectors/floor: %.2f (one pass %.0f us CPU, reading alone %.0f us CPU)\n",
                pass / floor, pass, floor);
  }
  if (tick > 0 && tick_floor > 0) {
    std::printf("sampler tick/floor: %.2f (one tick %.1f us CPU, reading alone %.1f us CPU)\n",
                tick / tick_floor, tick, tick_floor);
  }
  if (pass > 0 && crowded > 0) {
    std::printf("one pass with %zu extra idle processes: %.0f us CPU (%.2fx the pass without)\n",
                kIdleProcesses, crowded, crowded / pass);
  }
  benchmark::Shutdown();
  return 0;
}
