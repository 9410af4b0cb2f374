#pragma once

// The size of the resend store: one sample "sys.host.filled.data.volume", the apparent size of
// `resend.datadir` in whole mebibytes, measured by `du` or by walking the directory, as
// `collector.gather` says at every pass. A missing directory is 0 (nothing is measured then); a
// measurement that fails gives no sample either way: an unknown size is not an empty store.

#include "collect/collector.h"
#include "collect/host_gauges.h"
#include "core/config.h"
#include "host/command_runner.h"

namespace k3::collect {

// The command way. No list (logged) when du fails, times out or prints no number. Sets the
// resend-volume gauge.
CollectResult FilledDataMetrics(config::ConfigSource config, const host::ShellRunner& run,
                                HostGaugeSet& gauges);
// The sample and gauge for a size in whole mebibytes.
CollectResult FilledDataSample(double mib, HostGaugeSet& gauges);

// Thread-safe: immutable after construction.
class ResendVolume {
 public:
  // `config` gives the store's directory and the gathering way; `run` runs the command way;
  // `gauges` (which must outlive this) are set.
  ResendVolume(config::ConfigSource config, host::ShellRunner run, HostGaugeSet& gauges);

  // Collector: the sample, gathered the configured way.
  CollectResult FilledDataMetrics() const;

 private:
  CollectResult walk() const;

  const config::ConfigSource config_;
  const host::ShellRunner run_;
  HostGaugeSet& gauges_;
};

}  // namespace k3::collect
