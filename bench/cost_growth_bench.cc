// How the cost of collection grows with the host: one pass of every native collector and one
// tick of the 1 s history sampler, on two generated fixture trees, a small host (2 CPUs, 200
// processes, 20 mounts, 4 interfaces, 4 disks) and a big one (256 CPUs, 20,000 processes, 2,000
// mounts, 500 interfaces, 64 disks). For each step it prints the CPU time on both, how much
// more the big host gives it to read (the items it walks: CPUs, processes, mounts, interfaces
// or disks) and the cost per item on the big host over the cost per item on the small one:
// at most 1 means the step grows no faster than what it reads (a fixed part makes it less).
//
//   build/bench/cost_growth_bench [--benchmark_min_time=0.2]
// The trees are written under $TMPDIR (default /tmp) and removed at the end.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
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
#include "host/process_scan.h"
#include "log/logger.h"

namespace {

using namespace k3;
using namespace k3::collect;
namespace fs = std::filesystem;

struct HostShape {
  const char* name;
  int cpus, processes, mounts, interfaces, disks;
};
constexpr HostShape kSmall{"small", 2, 200, 20, 4, 4};
constexpr HostShape kBig{"big", 256, 20'000, 2'000, 500, 64};

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Writes a host's /proc, /sys and /etc files under `root`, shaped like a real kernel's.
void WriteTree(const fs::path& root, const HostShape& h) {
  std::string stat = "cpu  4705 356 584 3699176 23060 0 277 0 0 0\n";
  for (int c = 0; c < h.cpus; ++c) {
    stat += fmt::format("cpu{} {} 178 {} 1849588 {} 0 {} 0 0 0\n", c, 2352 + c, 292 + c, 11530 + c,
                        138 + c);
  }
  stat +=
      "intr 1462898 0 0\nctxt 3476216\nbtime 1700000000\nprocesses 32119\n"
      "procs_running 1\nprocs_blocked 0\nsoftirq 1 2 3 4 5 6 7 8 9 10 11\n";
  Write(root / "proc/stat", stat);

  std::string diskstats;
  for (int d = 0; d < h.disks; ++d) {
    diskstats += fmt::format(
        "   8 {:7} sd{}{} 9102 {} 662948 7042 4211 5213 98712 5633 0 8272 "
        "12675 0 0 0 0 1204 1320\n",
        d * 16, static_cast<char>('a' + d % 26), d / 26 ? "x" : "", d);
  }
  Write(root / "proc/diskstats", diskstats);

  std::string dev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
      "packets errs drop fifo colls carrier compressed\n";
  for (int i = 0; i < h.interfaces; ++i) {
    dev += fmt::format("  eth{}: {} 3012 0 0 0 0 0 0 {} 2400 0 0 0 0 0 0\n", i, 880123 + i,
                       412345 + i);
    Write(root / fmt::format("sys/class/net/eth{}/speed", i), "10000\n");
  }
  Write(root / "proc/net/dev", dev);

  std::string mounts =
      "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
      "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n";
  for (int m = 0; m < h.mounts; ++m) {
    const std::string point = fmt::format("/data/v{}", m);
    mounts += fmt::format("/dev/sdv{} {} ext4 rw,relatime 0 0\n", m, point);
    fs::create_directories(root / point.substr(1));
  }
  Write(root / "proc/mounts", mounts);

  Write(root / "proc/meminfo",
        "MemTotal:       24554412 kB\nMemFree:        20083184 kB\nMemAvailable:   22894456 kB\n"
        "Buffers:          117284 kB\nCached:          2888116 kB\nSwapCached:            0 kB\n"
        "SwapTotal:       1003516 kB\nSwapFree:        1003516 kB\n");
  Write(root / "proc/loadavg", fmt::format("0.08 0.03 0.01 1/{} 32119\n", h.processes));
  Write(root / "proc/sys/fs/file-nr", "2304\t0\t2437354\n");
  Write(root / "proc/sys/fs/file-max", "2437354\n");
  Write(root / "proc/sys/kernel/pid_max", "4194304\n");
  Write(root / "etc/security/limits.conf", "*  soft  nofile  65535\n*  hard  nofile  65535\n");

  for (int p = 1; p <= h.processes; ++p) {
    const fs::path dir = root / "proc" / std::to_string(p);
    Write(dir / "stat", fmt::format("{} (worker{}) S 1 {} {} 0 -1 4194560 120 0 0 0 {} {} 0 0 20 "
                                    "0 1 0 {} 12345678 {} 18446744073709551615\n",
                                    p, p % 97, p, p, p % 50, p % 30, 1000 + p, 300 + p % 200));
    std::string cmdline = fmt::format("/usr/bin/worker{}", p % 97);
    cmdline += '\0';
    cmdline += "--id";
    cmdline += '\0';
    cmdline += std::to_string(p);
    Write(dir / "cmdline", cmdline);
    fs::create_directories(dir / "task" / std::to_string(p));
  }
}

// The steps of one pass over a tree, each with the items of the tree it walks.
struct Steps {
  explicit Steps(const std::string& root) : host(root) {}
  host::HostFs host;
  HostGaugeSet gauges;
  host::PatternCache patterns;
  CpuStats cpu{host, gauges};
  NetStats net{host, SystemClock(), config::Config, gauges};
  DiskStatsHistory disk{host, SystemClock(), config::Config, "5.10.0", gauges, patterns};
  SpareThreads helpers{"k3-spare", 2};
  DfCollector df{host, config::Config, gauges, patterns, helpers};

  static int64_t Count(const CollectResult& r) { return r ? static_cast<int64_t>(r->size()) : -1; }

  struct Step {
    std::string name;
    int HostShape::*items;  // what the step walks; null: a fixed amount
    std::function<int64_t()> run;
  };
  std::vector<Step> All() {
    return {
        {"sampler tick (UpdateCpuStat, UpdateDiskStats)", &HostShape::cpus,
         [this] { return int64_t{cpu.UpdateCpuStat().ok() && disk.UpdateDiskStats().ok()}; }},
        {"CpuMetrics", &HostShape::cpus, [this] { return Count(cpu.CpuMetrics()); }},
        {"IOStatsMetrics", &HostShape::disks, [this] { return Count(disk.IOStatsMetrics()); }},
        {"UpdateIfStats + NetMetrics", &HostShape::interfaces,
         [this] { return int64_t{net.UpdateIfStats().ok()} + Count(net.NetMetrics()); }},
        {"DfMetrics", &HostShape::mounts, [this] { return Count(df.DfMetrics()); }},
        {"process scan (ScanProcesses)", &HostShape::processes,
         [this] {
           auto s = host::ScanProcesses(host, SystemClock().Now());
           return s.ok() ? static_cast<int64_t>(s->procs.size()) : -1;
         }},
        {"MemMetrics", nullptr, [this] { return Count(MemMetrics(host, gauges)); }},
        {"LoadAvgMetrics", nullptr, [this] { return Count(LoadAvgMetrics(host, gauges)); }},
        {"OpenFileNum", nullptr, [this] { return Count(OpenFileNum(host, gauges)); }},
        {"ProcessPercent", nullptr, [this] { return Count(ProcessPercent(host)); }},
    };
  }
};

void RunStep(benchmark::State& state, Steps* steps, size_t index) {
  auto all = steps->All();
  int64_t got = 0;
  for (auto _ : state) got = all[index].run();
  state.counters["result"] = static_cast<double>(got);  // samples or entries; -1: failed
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!k3::bench::SetUpCollectors("cost_growth_bench")) return 1;

  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/k3-cost-growth-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("cost_growth_bench: mkdtemp");
    return 1;
  }
  const fs::path base(pattern);
  std::printf("generating the fixture trees under %s\n", base.c_str());
  WriteTree(base / kSmall.name, kSmall);
  WriteTree(base / kBig.name, kBig);

  Steps small((base / kSmall.name).string());
  Steps big((base / kBig.name).string());
  const auto names = small.All();
  for (size_t i = 0; i < names.size(); ++i) {
    for (auto [shape, steps] : {std::pair{&kSmall, &small}, std::pair{&kBig, &big}}) {
      benchmark::RegisterBenchmark(fmt::format("{}/{}", names[i].name, shape->name).c_str(),
                                   RunStep, steps, i)
          ->MeasureProcessCPUTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  k3::bench::CpuTimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);

  std::printf("\n%-48s %10s %10s %8s %8s %10s\n", "step", "small us", "big us", "x time", "x items",
              "per item");
  for (const auto& step : names) {
    const double s = keeper.Cpu(step.name + "/small");
    const double b = keeper.Cpu(step.name + "/big");
    if (s <= 0 || b <= 0) continue;
    const double items =
        step.items ? static_cast<double>(kBig.*step.items) / (kSmall.*step.items) : 1.0;
    std::printf("%-48s %10.1f %10.1f %8.1f %8.1f %10.2f\n", step.name.c_str(), s, b, b / s, items,
                b / s / items);
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  benchmark::Shutdown();
  return 0;
}
