#include "http/api_routes.h"

#include "collect/collectors/cpu_stat.h"
#include "collect/collectors/disk_stats.h"
#include "core/config.h"
#include "core/json.h"
#include "core/metric_catalogue.h"
#include "core/version.h"
#include "housekeeping/config_reload.h"
#include "http/metrics_route.h"

namespace k3::http {
namespace {

// The text becomes a JSON string, quotes included: abc is answered as "abc".
Response JsonText(const std::string& text) { return Response::Json(200, json::Write(text)); }

Response Reload(const Request&) {
  if (Status s = housekeeping::ReloadConfiguration("[http][router]"); !s.ok()) {
    return Response::Text(500, s.error());
  }
  return Response::Text(200, "ok");
}

Response Cache(const RouteSources& sources, const Request& req) {
  const std::string type = req.Query("type");
  if (type == "disk") return Response::Json(200, sources.disk.GetDiskStatsJson());
  if (type == "proc") {
    return Response::Json(200,
                          json::Write(collect::ProcStatsJson(sources.cpu.GetProcStats())));
  }
  // An unknown or absent `type` is also answered with 200, so a client has to look at the body to
  // notice it.
  return JsonText("No this Map");
}

}  // namespace

// A fixed list, separate from the route tables: it names paths such as /api/update that ApiRoutes
// does not serve, and a new route appears here only when added by hand.
std::string RouteDescriptionsJson() {
  return json::Write(json::Json{
      {"/api/config", "查看配置文件"},
      {"/api/collect", "查看所有的监控项"},
      {"/api/metrics", "获取监控数据"},
      {"/api/update", "上传监控数据"},
      {"/api/upload", "上传监控数据(新)"},
      {"/api/stats", "查看统计信息"},
      {"/api/version", "查看版本信息"},
      {"/api/reload", "重新加载配置"},
      {"/api/cache", "缓存查询"},
      {"/debug/pprof", "pprof性能检测"},
      {"/debug/transfer", "用于配置动态修改调试"},
      {"/debug/zk", "用于配置动态修改zk地址"},
  });
}

// The metrics handler keeps references to the exposition list and the request statistics, so both
// must outlive the returned routes.
std::vector<Route> ApiRoutes(const RouteSources& sources) {
  return {
      {"GET", "/api", [](const Request&) { return Response::Json(200, RouteDescriptionsJson()); }},
      {"GET", "/api/config",
       [](const Request&) {
         return Response::Json(200, config::ConfigToJsonText(*config::Config(), true));
       }},
      {"GET", "/api/collect",
       [](const Request&) { return Response::Json(200, MetricOverviewJson()); }},
      {"GET", "/api/metrics", MakeMetricsHandler(sources.exposition, sources.metrics_requests)},
      {"GET", "/api/version",
       [](const Request&) {
         return Response::Json(200, json::Write(json::Json{{"commitNo", CommitId()},
                                                           {"status", "running"},
                                                           {"version", kVersion}}));
       }},
      {"GET", "/api/reload", Reload},
      {"GET", "/api/cache", [sources](const Request& req) { return Cache(sources, req); }},
      {"GET", "/debug/transfer",
       [](const Request& req) {
         // An absent `addr` yields an empty string, which goes to the setter like any other value.
         const std::string addr = req.Query("addr");
         config::Config()->SetTransferNs(addr);
         return JsonText(addr);
       }},
      {"GET", "/debug/zk",
       [](const Request& req) {
         const std::string addr = req.Query("addr");
         config::Config()->SetZk(addr);
         return JsonText(addr);
       }},
  };
}

}  // namespace k3::http
