#pragma once

namespace k3 {

inline constexpr const char* kVersion = "2.4.3";

// The 40-hex-digit commit identifier of the source tree this binary was built from (zeros
// outside a git checkout). Defined in a file generated at configure time, so a new commit
// recompiles only that file.
const char* CommitId();

}  // namespace k3
