/*
 * Reports the size of the resend store as a sample and a gauge, measured either by a du pipeline
 * or by a walk inside the process. Both ways read the directory from the current configuration and
 * end in the same function, which sets the gauge and builds the sample together. A failed
 * measurement returns before that point, so the gauge keeps its former value.
 */
#include "collect/collectors/resend_volume.h"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "collect/collectors/gather_way.h"
#include "collect/host_gauges.h"
#include "host/dir_size.h"
#include "host/text.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

// The store's directory, empty when the configuration names none.
std::string DataDir(const config::ConfigSource& config) {
  // Fetched on each call, so a changed directory takes effect at the next pass; the local pointer
  // keeps the record alive while it is read.
  std::shared_ptr<config::AgentConfig> cfg = config();
  return cfg ? cfg->resend.DataDir() : std::string();
}

bool Missing(const std::string& dir) {
  // With an error code the existence test reports a file system error without throwing out of the
  // collector.
  std::error_code ec;
  return dir.empty() || !std::filesystem::exists(dir, ec);
}

}  // namespace

CollectResult FilledDataMetrics(config::ConfigSource config, const host::ShellRunner& run,
                                HostGaugeSet& gauges) {
  std::string dir = DataDir(config);
  if (Missing(dir)) return FilledDataSample(0, gauges);
  // Quoted as one shell word; a leading "-" would still read as an option to du.
  if (dir.front() == '-') dir = "./" + dir;
  const std::string cmd =
      fmt::format("du -b {} | awk '{{print int($1/1024/1024)}}'", host::ShellQuote(dir));
  Result<std::string> out = host::GetCmdOutBytes(cmd, run);
  if (!out.ok()) return std::nullopt;  // logged with the command line
  std::string_view text = host::TrimSpace(*out);
  // du prints each subdirectory before the directory itself: the total is the last line.
  if (size_t nl = text.rfind('\n'); nl != std::string_view::npos) {
    // For output "3\n12\n40" the last newline precedes "40", and that is the text parsed;
    // single-line output skips this step.
    text = host::TrimSpace(text.substr(nl + 1));
  }
  Result<double> v = host::ParseDouble(text);
  if (!v.ok()) {
    log::ERRORF("[funcs][FilledDataMetrics] parse data volume failed:{}", v.error());
    return std::nullopt;
  }
  return FilledDataSample(*v, gauges);
}

CollectResult FilledDataSample(double mib, HostGaugeSet& gauges) {
  gauges.fill_data_volume.Set({}, mib);
  Samples out;
  out.push_back(NewMetricValue("sys.host.filled.data.volume", mib, "gauge"));
  return out;
}

ResendVolume::ResendVolume(config::ConfigSource config, host::ShellRunner run,
                           HostGaugeSet& gauges)
    : config_(std::move(config)), run_(std::move(run)), gauges_(gauges) {}

CollectResult ResendVolume::FilledDataMetrics() const {
  // The namespace must be spelled out: inside the class the plain name finds this member, which
  // hides the free function.
  if (!GatherNatively(config_)) return k3::collect::FilledDataMetrics(config_, run_, gauges_);
  return walk();
}

CollectResult ResendVolume::walk() const {
  const std::string dir = DataDir(config_);
  if (Missing(dir)) return FilledDataSample(0, gauges_);
  Result<host::TreeSize> size = host::ApparentSize(dir);
  if (!size.ok()) {
    log::ERRORF("[funcs][FilledDataMetrics] measure {} failed, error:{}", dir, size.error());
    return std::nullopt;
  }
  if (size->unreadable > 0) {
    log::WARNF(
        "[funcs][FilledDataMetrics] {} directories under {} could not be read; their "
        "contents are not counted",
        size->unreadable, dir);
  }
  // The integer division comes before the conversion to double, so the fraction is dropped as
  // awk's int() does in the command way: 1572864 bytes give 1, not 1.5.
  return FilledDataSample(static_cast<double>(size->bytes / (1024 * 1024)), gauges_);
}

}  // namespace k3::collect
