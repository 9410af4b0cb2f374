#pragma once

// Session identifiers: every RPC request carries a new random one.

#include <string>

namespace k3::delivery {

// A new random version-4 UUID in its canonical form: 36 characters, lower-case hexadecimal
// digits in groups of 8-4-4-4-12 joined by hyphens. Thread-safe.
std::string NewSessionId();

}  // namespace k3::delivery
