/*
 * Walks the table once, putting each method and path pair in a set, and returns an error at the
 * first pair already there.
 */
#include "http/route_check.h"

#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace k3::http {

Status CheckRoutes(const std::vector<Route>& routes) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const Route& route : routes) {
    if (!seen.emplace(route.method, route.path).second) {
      return Error{fmt::format("duplicate route: {} {}", route.method, route.path)};
    }
  }
  return Status::Ok();
}

}  // namespace k3::http
