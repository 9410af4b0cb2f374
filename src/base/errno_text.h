#pragma once

// The system's text for an errno value, in the two forms the error texts here are written with.

#include <string>

namespace k3 {

// With a lower-case first letter ("no such file or directory"): the form of host access,
// collection and housekeeping errors.
std::string ErrnoText(int err);
// The C library's text as it stands ("No such file or directory"): the form of the configuration
// loader, the local address and the resend store.
std::string StrError(int err);

}  // namespace k3
