#pragma once

// Names and paths of the resend store: a store file is named by a decimal number, the second
// it was started.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace k3::delivery {

// `dir`/`name`.
std::string JoinPath(const std::string& dir, const std::string& name);

// A file name as a decimal number: digits only, within the range of int64.
Result<int64_t> ParseFileName(const std::string& name);

// Entry names of `dir` in ascending byte order.
Result<std::vector<std::string>> ListDir(const std::string& dir);

// name + limit: the second after which a file named `name` has passed an age of `limit`,
// held at the ends of the range instead of overflowing.
int64_t AgeLimitTime(int64_t name, int64_t limit);

}  // namespace k3::delivery
