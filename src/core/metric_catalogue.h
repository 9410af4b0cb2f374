#pragma once

// The metric catalogue: named definitions of the standard host metrics, grouped by category.
// Built once, read-only afterwards (thread-safe to read).

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace k3 {

struct Metric {
  std::string Name;
  std::string NameCHN;
  std::string Annotation;
};

namespace metrics {
extern const Metric CpuUsage, CpuIoWait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser, CpuNice, CpuSystem,
    CpuSteal, CpuGuest, CpuSoftIrqHigher50, CpuSoftIrqHigher70, CpuSoftIrqHigher85,
    CpuSoftIrqHigher90;
extern const Metric DiskUsed, DiskFree, DiskUsedPercent, DiskFreePercent, DiskFsReadOnly,
    DiskInodesFree, DiskInodesUsed, DiskInodesFreePercent, DiskInodesUsedPercent;
extern const Metric DiskIoRead, DiskIoReadReq, DiskIoRrqm, DiskIoUtil, DiskIoWait, DiskIoWrite,
    DiskIoWriteReq, DiskIoWrqm;
extern const Metric LoadAvg1Min, LoadAvg5Min, LoadAvg15Min;
extern const Metric ProcETime, ProcOpenFile, ProcMemRss, ProcAlive, ProcMemUsage, ProcCpuUsage,
    ProcCountStatusR, ProcCountStatusD, ProcCountStatusS, ProcCountStatusZ;
// In no category list, but used by the collectors.
extern const Metric ProcTotalCount, ProcCountUsedPercent;
}  // namespace metrics

// Category -> ordered definitions; a category without a list maps to nullopt.
using MetricCatalogue = std::map<std::string, std::optional<std::vector<Metric>>>;

const MetricCatalogue& MetricOverview();

// {"cpu":[{"Name":..,"NameCHN":..,"Annotation":..},..],"kernel_log":null,...}: keys in byte
// order, each definition's keys in the order Name, NameCHN, Annotation.
std::string MetricOverviewJson();

}  // namespace k3
