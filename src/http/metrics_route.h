#pragma once

// GET /api/metrics: the exposition list (registered host gauges, connection-creation gauges)
// plus the process's own figures and this endpoint's request metrics, in the text exposition
// format, gzip-compressed when the client accepts it.

#include <memory>
#include <string>

#include <prometheus/collectable.h>

#include "host/host_fs.h"
#include "http/http_types.h"

namespace k3::http {

inline constexpr char kExpositionType[] = "text/plain; version=0.0.4; charset=utf-8";

// Thread-safe (stateless apart from its root). The process's CPU time, resident and virtual
// memory, start time, open and maximum file descriptors and thread count, read at each
// collection from /proc/self.
class ProcessCollector : public prometheus::Collectable {
 public:
  explicit ProcessCollector(host::HostFs fs = host::HostFs("/")) : fs_(std::move(fs)) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  host::HostFs fs_;
};

// The handler of GET /api/metrics.
Response MetricsHandler(const Request& req);

// gzip-compresses a text (the whole member, with header and trailer).
std::string Gzip(const std::string& text);

}  // namespace k3::http
