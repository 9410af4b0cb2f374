/*
 * Builds a new status record for each request and sends it as JSON or as an HTML page.
 */
#include "http/status_routes.h"

#include "status/status_page.h"
#include "status/status_record.h"

namespace k3::http {

std::vector<Route> StatusRoutes(const status::StatusSources& sources) {
  return {
      {"GET", "/api/status",
       [&sources](const Request&) {
         return Response::Json(200, json::Write(status::BuildStatus(sources)));
       }},
      {"GET", "/",
       [&sources](const Request&) {
         Response r{200, kHtmlType,
                    status::StatusPage(status::BuildStatus(sources), sources.busy.Points()), {}};
         // The page shows the moment of the request, so a browser must not keep a copy of it.
         r.headers.emplace_back("Cache-Control", "no-store");
         return r;
       }},
  };
}

}  // namespace k3::http
