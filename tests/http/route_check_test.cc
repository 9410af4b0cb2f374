/*
 * Checks that CheckRoutes refuses a table in which the same method and path occur twice, first on
 * small tables and then on the agent's own route tables.
 */
#include "http/route_check.h"

#include <gtest/gtest.h>

#include "http/start_http.h"
#include "route_sources_for_test.h"

namespace k3::http {
namespace {

// The handler only fills its slot; CheckRoutes is about methods and paths, and no test here calls
// it.
Route R(std::string method, std::string path) {
  return Route{std::move(method), std::move(path), [](const Request&) { return Response{}; }};
}

TEST(CheckRoutesTest, RefusesAMethodAndPathGivenTwice) {
  struct Case {
    const char* name;
    std::vector<Route> routes;
    std::string want;  // empty: accepted
  };
  // In "repeat" another route stands between the two equal ones, so comparing neighbours would not
  // be enough.
  const Case cases[] = {
      {"distinct", {R("GET", "/a"), R("GET", "/b")}, ""},
      {"same path, other method", {R("GET", "/a"), R("POST", "/a")}, ""},
      {"trailing slash is another path", {R("GET", "/a"), R("GET", "/a/")}, ""},
      {"repeat", {R("GET", "/a"), R("POST", "/b"), R("GET", "/a")}, "duplicate route: GET /a"},
  };
  for (const Case& c : cases) {
    Status s = CheckRoutes(c.routes);
    EXPECT_EQ(s.ok() ? "" : s.error(), c.want) << c.name;
  }
}

TEST(CheckRoutesTest, TheAgentsTablesHaveNoRepeats) {
  EXPECT_TRUE(CheckRoutes(MainRoutes(SourcesForTest(), config::Config)).ok())
      << CheckRoutes(MainRoutes(SourcesForTest(), config::Config)).error();
  EXPECT_TRUE(CheckRoutes(BareMetalListenerRoutes(SourcesForTest(), config::Config)).ok())
      << CheckRoutes(BareMetalListenerRoutes(SourcesForTest(), config::Config)).error();
}

}  // namespace
}  // namespace k3::http
