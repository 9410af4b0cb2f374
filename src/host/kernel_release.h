#pragma once

// The kernel release of the running host, recorded once at start from uname and read by the
// disk collectors to choose the /proc/diskstats layout.

#include <string>

namespace k3::host {

// Thread-safe: the text sits behind a mutex of its own. Empty when the record failed or before it
// is made.
void SetReleaseVersion(std::string release);
std::string ReleaseVersion();

}  // namespace k3::host
