/*
 * Answers a metrics scrape with Prometheus text from three sources: the collectables in the
 * exposition list, figures about this process, and the handler's own request statistics.
 * MetricsHandler gathers them in that order, serializes them together, compresses the text when
 * the client accepts gzip, and only then records the request. The statistics in a reply therefore
 * do not include the scrape that fetched it.
 */
#include "http/metrics_route.h"

#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>

#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "core/exposition.h"
#include "host/proc_info.h"

namespace k3::http {
namespace {

prometheus::MetricFamily Family(const std::string& name, const std::string& help,
                                prometheus::MetricType type, double value) {
  prometheus::ClientMetric m;
  // The serializer picks the member to print by the family's type, so the value must be stored in
  // the matching one.
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return prometheus::MetricFamily{name, help, type, {m}};
}


const prometheus::Histogram::BucketBoundaries& DurationBuckets() {
  static const prometheus::Histogram::BucketBoundaries b{0.005, 0.01, 0.025, 0.05, 0.1,
                                                         0.25,  0.5,  1,     2.5,  5,   10};
  return b;
}

const prometheus::Histogram::BucketBoundaries& SizeBuckets() {
  static const prometheus::Histogram::BucketBoundaries b{200,    500,    1000,   5000,
                                                         20000,  100000, 500000, 2000000};
  return b;
}

// An approximation of the request's size: separators and the query string are left out. GET
// /api/metrics with the single header accept-encoding: gzip gives 3 + 12 + 15 + 4 = 34.
size_t RequestSize(const Request& req) {
  size_t n = req.method.size() + req.path.size() + req.body.size();
  for (const auto& [k, v] : req.headers) n += k.size() + v.size();
  return n;
}

}  // namespace

// A source that cannot be read or parsed drops only the families that depend on it, so the list
// may be shorter but the scrape still answers.
std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  const double ticks = static_cast<double>(host::ClockTicksPerSecond());
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  if (auto text = fs_.ReadFile("/proc/self/stat"); text.ok()) {
    if (auto stat = host::ParsePidStat(*text); stat.ok()) {
      // utime and stime are in clock ticks: 250 + 50 ticks at 100 per second give 3 seconds.
      out.push_back(Family("process_cpu_seconds_total",
                           "Total user and system CPU time in seconds.", MetricType::Counter,
                           static_cast<double>(stat->utime + stat->stime) / ticks));
      out.push_back(Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                           MetricType::Gauge, static_cast<double>(stat->vsize)));
      // rss is counted in pages, while vsize is already in bytes: 2560 pages of 4096 bytes are
      // 10485760 bytes.
      out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::Gauge, static_cast<double>(stat->rss) * page));
      out.push_back(Family("process_threads", "Number of OS threads in the process.",
                           MetricType::Gauge, static_cast<double>(stat->num_threads)));
      if (auto st = fs_.ReadFile("/proc/stat"); st.ok()) {
        if (auto boot = host::ParseBootTime(*st); boot.ok()) {
          // starttime is in ticks since boot, so the boot time has to be added: 1000000 + 5000 /
          // 100 gives 1000050.
          out.push_back(Family("process_start_time_seconds",
                               "Start time of the process since unix epoch in seconds.",
                               MetricType::Gauge,
                               static_cast<double>(*boot) +
                                   static_cast<double>(stat->starttime) / ticks));
        }
      }
    }
  }
  if (auto fds = fs_.ListDir("/proc/self/fd"); fds.ok()) {
    out.push_back(Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                         static_cast<double>(fds->size())));
  }
  struct rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::Gauge, static_cast<double>(lim.rlim_cur)));
  }
  return out;
}

std::string Gzip(const std::string& text) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own, as Content-Encoding: gzip requires.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  // Sized for the worst case, so that the single deflate call with Z_FINISH can end the stream.
  // Any other outcome is returned as an empty string, which the caller takes as a failure.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

Response MetricsHandler(const Request& req, const ExpositionList& exposition,
                        MetricsRequestStats& rm) {
  const ProcessCollector process;  // reads /proc/self when asked; holds nothing between requests
  const auto start = std::chrono::steady_clock::now();

  std::vector<prometheus::MetricFamily> families;
  for (const auto& c : exposition.Collectables()) {
    auto got = c->Collect();
    families.insert(families.end(), std::make_move_iterator(got.begin()),
                    std::make_move_iterator(got.end()));
  }
  for (auto& f : process.Collect()) families.push_back(std::move(f));
  for (auto& f : rm.registry->Collect()) families.push_back(std::move(f));

  Response res{200, kExpositionType, prometheus::TextSerializer().Serialize(families), {}};
  auto enc = req.headers.find("accept-encoding");
  if (enc != req.headers.end() && enc->second.find("gzip") != std::string::npos) {
    // When compression fails, the plain text stays in the body and no Content-Encoding is set, so
    // the reply is still readable.
    if (std::string z = Gzip(res.body); !z.empty()) {
      res.body = std::move(z);
      res.headers.emplace_back("Content-Encoding", "gzip");
    }
  }

  rm.requests.Add({{"method", req.method}, {"code", std::to_string(res.status)}}).Increment();
  rm.duration.Add({{"method", req.method}}, DurationBuckets())
      .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  rm.request_size.Add({{"method", req.method}}, SizeBuckets())
      .Observe(static_cast<double>(RequestSize(req)));
  // Taken after compression, so this is the size of the body handed to the server.
  rm.response_size.Add({{"method", req.method}}, SizeBuckets())
      .Observe(static_cast<double>(res.body.size()));
  return res;
}

// The handler keeps references, so both objects must outlive every copy of it.
Handler MakeMetricsHandler(const ExpositionList& exposition, MetricsRequestStats& stats) {
  return [&exposition, &stats](const Request& req) {
    return MetricsHandler(req, exposition, stats);
  };
}

}  // namespace k3::http
