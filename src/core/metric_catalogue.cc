/*
 * Defines the standard host metrics and renders them, grouped by category, as JSON. The constants
 * each carry a metric name, a Chinese label and an English annotation; MetricOverview copies them
 * into a map on its first call, and MetricOverviewJson walks that map. A new metric needs a
 * definition here, an extern declaration in the header and an entry in a category list; without
 * the last it can still be used by name but does not show in the JSON.
 */
#include "core/metric_catalogue.h"

#include "core/json.h"

namespace k3 {
namespace metrics {
// clang-format off
const Metric CpuUsage{"sys.host.cpu.usage", "cpu使用率", "cpu usage percent"};
// A namespace-scope const is private to its source file by default. The extern declarations in the
// included header give these external linkage, so a constant defined here without one could not be
// linked from elsewhere.
const Metric CpuIoWait{"sys.host.cpu.iowait", "cpu等待IO时间", "cpu io wait time"};
const Metric CpuIrq{"sys.host.cpu.irq", "cpu硬中断时间", "cpu irq time"};
const Metric CpuSoftIrq{"sys.host.cpu.softirq", "cpu软中断时间", "cpu soft irq time"};
const Metric CpuIdle{"sys.host.cpu.idle", "cpu空闲时间", "cpu idle time"};
const Metric CpuUser{"sys.host.cpu.user", "cpu用户态时间", "cpu user time"};
const Metric CpuNice{"sys.host.cpu.nice", "cpu低优先级用户态时间", "cpu nice"};
const Metric CpuSystem{"sys.host.cpu.system", "cpu内核态时间", "cpu system time"};
const Metric CpuSteal{"sys.host.cpu.steal", "cpu其他虚拟机占用时间", "cpu steal time"};
const Metric CpuGuest{"sys.host.cpu.guest", "cpu运行虚拟机时间", "cpu guest time"};
// By their labels these four are numbers of cores, not percentages. The thresholds nest: a core at
// 87 percent soft interrupt time would count towards 50, 70 and 85, but not 90.
const Metric CpuSoftIrqHigher50{"sys.host.cpu.softirq.higher50", "cpu软中断超过%50的核数", "cpu number(soft_irq > 50)"};
const Metric CpuSoftIrqHigher70{"sys.host.cpu.softirq.higher70", "cpu软中断超过%70的核数", "cpu number(soft_irq > 70)"};
const Metric CpuSoftIrqHigher85{"sys.host.cpu.softirq.higher85", "cpu软中断超过%85的核数", "cpu number(soft_irq > 85)"};
const Metric CpuSoftIrqHigher90{"sys.host.cpu.softirq.higher90", "cpu软中断超过%90的核数", "cpu number(soft_irq > 90)"};

// Space and inodes each come as used and free, once as an amount and once, with the ".percent"
// suffix, as a share.
const Metric DiskUsed{"sys.host.disk.df.used", "磁盘使用量", "disk used"};
const Metric DiskFree{"sys.host.disk.df.free", "磁盘空闲量", "disk free"};
const Metric DiskUsedPercent{"sys.host.disk.df.used.percent", "磁盘使用率", "disk used percent"};
const Metric DiskFreePercent{"sys.host.disk.df.free.percent", "磁盘空闲率", "disk free percent"};
const Metric DiskFsReadOnly{"sys.host.disk.fs.ro", "磁盘是否只读", "disk read only"};
const Metric DiskInodesFree{"sys.host.disk.inodes.free", "磁盘inode空闲量", "disk inode free"};
const Metric DiskInodesUsed{"sys.host.disk.inodes.used", "磁盘inode使用量", "disk inode used"};
const Metric DiskInodesFreePercent{"sys.host.disk.inodes.free.percent", "磁盘inode空闲率", "disk inode free percent"};
const Metric DiskInodesUsedPercent{"sys.host.disk.inodes.used.percent", "磁盘inode使用率", "disk inode used percent"};

// These share the "sys.host.disk" prefix but are listed under "io", so a metric's category cannot
// be derived from its name.
const Metric DiskIoRead{"sys.host.disk.io.read.bytes", "磁盘读流量", "disk io read bytes"};
const Metric DiskIoReadReq{"sys.host.disk.io.read.requests", "磁盘读请求数", "disk read requests"};
const Metric DiskIoRrqm{"sys.host.disk.io.rrqm.requests", "磁盘每秒merge的读请求数", "disk read requests merged per second"};
const Metric DiskIoUtil{"sys.host.disk.io.util", "磁盘IO耗时占比(描述待准确)", "disk io util percent"};
const Metric DiskIoWait{"sys.host.disk.io.await", "磁盘平均IO延迟", "disk average io latency"};
const Metric DiskIoWrite{"sys.host.disk.io.write.bytes", "磁盘写流量", "disk io write bytes"};
const Metric DiskIoWriteReq{"sys.host.disk.io.write.requests", "磁盘写请求数", "disk write requests"};
const Metric DiskIoWrqm{"sys.host.disk.io.wrqm.requests", "磁盘每秒merge的写请求数", "disk write requests merged per second"};

const Metric LoadAvg1Min{"sys.host.loadavg1min", "CPU1分钟平均负载", "cpu load average in past 1 min"};
const Metric LoadAvg5Min{"sys.host.loadavg5min", "CPU5分钟平均负载", "cpu load average in past 5 min"};
const Metric LoadAvg15Min{"sys.host.loadavg15min", "CPU15分钟平均负载", "cpu load average in past 15 min"};

const Metric ProcETime{"sys.host.process.etime", "进程运行时间", "process execute time"};
const Metric ProcOpenFile{"sys.host.process.open.file", "进程打开文件数", "process open file"};
const Metric ProcMemRss{"sys.host.process.rss", "进程占用内存RSS", "process memory rss"};
const Metric ProcAlive{"sys.host.process.alive", "进程是否存活", "process alive"};
const Metric ProcMemUsage{"sys.host.process.memory.usage", "进程内存使用率", "process memory usage"};
const Metric ProcCpuUsage{"sys.host.process.cpu.usage", "进程cpu使用率", "process cpu usage"};
// The letters are the Linux process states: R running or runnable, D uninterruptible sleep, S
// interruptible sleep, Z zombie.
const Metric ProcCountStatusR{"sys.host.process.count.status.r", "当前进总程数(R状态)", "process total count(R)"};
const Metric ProcCountStatusD{"sys.host.process.count.status.d", "当前进总程数(D状态)", "process total count(D)"};
const Metric ProcCountStatusS{"sys.host.process.count.status.s", "当前进总程数(S状态)", "process total count(S)"};
const Metric ProcCountStatusZ{"sys.host.process.count.status.z", "当前进总程数(Z状态)", "process total count(Z)"};
const Metric ProcTotalCount{"sys.host.process.count", "当前进总程数", "process total count"};
const Metric ProcCountUsedPercent{"sys.host.process.count.percent", "当前进程数使用率", "process count used percent"};
// clang-format on
}  // namespace metrics

// The map is built once, on the first call; the language makes concurrent first callers wait for
// it. It holds copies of the constants above, so that call must come after they are constructed:
// from the initializer of a global in another source file it could copy strings that are not set
// yet. The reference stays valid until the statics are destroyed at exit.
const MetricCatalogue& MetricOverview() {
  using namespace metrics;
  // The map sorts its keys, so the order of the categories here has no effect: "kernel_log" comes
  // out between "io" and "load". The order inside each vector is kept and shows in the JSON.
  static const MetricCatalogue catalogue = {
      {"cpu",
       std::vector<Metric>{CpuUsage, CpuIoWait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser, CpuNice,
                           CpuSystem, CpuSteal, CpuGuest, CpuSoftIrqHigher50, CpuSoftIrqHigher70,
                           CpuSoftIrqHigher85, CpuSoftIrqHigher90}},
      {"disk",
       std::vector<Metric>{DiskUsed, DiskFree, DiskUsedPercent, DiskFreePercent, DiskFsReadOnly,
                           DiskInodesFree, DiskInodesUsed, DiskInodesFreePercent,
                           DiskInodesUsedPercent}},
      {"io", std::vector<Metric>{DiskIoRead, DiskIoReadReq, DiskIoRrqm, DiskIoUtil, DiskIoWait,
                                 DiskIoWrite, DiskIoWriteReq, DiskIoWrqm}},
      {"load", std::vector<Metric>{LoadAvg1Min, LoadAvg5Min, LoadAvg15Min}},
      {"process",
       std::vector<Metric>{ProcETime, ProcOpenFile, ProcMemRss, ProcAlive, ProcMemUsage,
                           ProcCpuUsage, ProcCountStatusR, ProcCountStatusD, ProcCountStatusS,
                           ProcCountStatusZ}},
      {"net", std::nullopt},
      {"memory", std::nullopt},
      {"socket", std::nullopt},
      {"kernel_log", std::nullopt},
      {"self_monitor", std::nullopt},
  };
  return catalogue;
}

// Builds the text anew on each call, in one pass over the map, and caches nothing.
std::string MetricOverviewJson() {
  // Definitions keep the field order Name, NameCHN, Annotation, so they are written by hand
  // rather than through a sorted-key object.
  std::string out = "{";
  bool first = true;
  for (const auto& [category, list] : MetricOverview()) {
    // The comma goes before each entry but the first, so none trails at the end; the index test in
    // the inner loop does the same.
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, category);
    out += ':';
    // A category without a list becomes null, which readers can tell from the [] that an empty
    // vector would give.
    if (!list) {
      out += "null";
      continue;
    }
    out += '[';
    for (size_t i = 0; i < list->size(); ++i) {
      const Metric& m = (*list)[i];
      if (i) out += ',';
      out += "{\"Name\":";
      json::AppendQuoted(out, m.Name);
      out += ",\"NameCHN\":";
      json::AppendQuoted(out, m.NameCHN);
      out += ",\"Annotation\":";
      json::AppendQuoted(out, m.Annotation);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace k3
