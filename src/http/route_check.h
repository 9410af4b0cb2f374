#pragma once

// A route table names each method and path once: the server's lookup keeps the first of two
// equal entries, so a second one would be dropped without a word.

#include <vector>

#include "base/result.h"
#include "http/http_types.h"

namespace k3::http {

// Fails on the first method and path that a table holds twice, naming them
// ("duplicate route: GET /api/config").
Status CheckRoutes(const std::vector<Route>& routes);

}  // namespace k3::http
