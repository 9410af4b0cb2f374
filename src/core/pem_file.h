#pragma once

// Reading the PEM files of a TLS setup (CA bundles, certificates, private keys), once, at
// start. Shared by the agent's channel credentials and the sink's server credentials.

#include <string>

#include "base/result.h"

namespace k3 {

// The whole text of the PEM file at `path`. Fails, naming the file, when it cannot be read or
// holds no "-----BEGIN " block (an empty file, a DER file, the wrong path in a setting).
Result<std::string> ReadPemFile(const std::string& path);

}  // namespace k3
