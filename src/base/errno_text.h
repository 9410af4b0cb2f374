#pragma once

// The system's text for an errno value, in the two forms the error texts here are written with.

#include <string>

#include "base/result.h"

namespace k3 {

// With a lower-case first letter ("no such file or directory"): the form of host access,
// collection and housekeeping errors.
std::string ErrnoText(int err);
// The C library's text as it stands ("No such file or directory"): the form of the configuration
// loader, the local address and the resend store.
std::string StrError(int err);
// The kind of a failed file operation's errno: "not found" when the file is missing or, under
// /proc, its process has ended (ESRCH from a read of a process that exited after the open).
ErrorKind ErrnoKind(int err);

}  // namespace k3
