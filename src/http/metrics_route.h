#pragma once

// GET /api/metrics: the agent's exposition list (connection-creation gauges, the resend store's
// loss gauge, the exposed host gauges) plus the process's own figures and this endpoint's
// request metrics, in the text exposition format, gzip-compressed when the client accepts it.

#include <memory>
#include <string>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "core/exposition.h"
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

// This endpoint's own request metrics, all with the constant label handler="metrics".
// Thread-safe (prometheus-cpp families are internally locked); set from any HTTP worker. The
// start sequence builds the agent's and hands it to the route table.
struct MetricsRequestStats {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>& requests =
      prometheus::BuildCounter()
          .Name("http_requests_total")
          .Help("Requests to the metrics endpoint by method and status code.")
          .Labels({{"handler", "metrics"}})
          .Register(*registry);
  prometheus::Family<prometheus::Histogram>& duration =
      prometheus::BuildHistogram()
          .Name("http_request_duration_seconds")
          .Help("Time to answer the metrics endpoint.")
          .Labels({{"handler", "metrics"}})
          .Register(*registry);
  prometheus::Family<prometheus::Histogram>& request_size =
      prometheus::BuildHistogram()
          .Name("http_request_size_bytes")
          .Help("Sizes of requests to the metrics endpoint.")
          .Labels({{"handler", "metrics"}})
          .Register(*registry);
  prometheus::Family<prometheus::Histogram>& response_size =
      prometheus::BuildHistogram()
          .Name("http_response_size_bytes")
          .Help("Sizes of answers of the metrics endpoint.")
          .Labels({{"handler", "metrics"}})
          .Register(*registry);
};

// GET /api/metrics for one request: what `exposition` lists, counted in `stats`.
Response MetricsHandler(const Request& req, const ExpositionList& exposition,
                        MetricsRequestStats& stats);
// The handler of GET /api/metrics over `exposition` and `stats`, which must outlive it.
Handler MakeMetricsHandler(const ExpositionList& exposition, MetricsRequestStats& stats);

// gzip-compresses a text (the whole member, with header and trailer).
std::string Gzip(const std::string& text);

}  // namespace k3::http
