#pragma once

// Throwaway certificates made with the openssl program at test time: two unrelated CAs and,
// from each, a server certificate for 127.0.0.1 and a client certificate.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace k3::testing {

// Thread-compatible: callers must synchronize. PEM file paths of one CA and what it signed.
struct CertSet {
  std::string ca;           // the CA certificate
  std::string server_cert;  // subjectAltName IP:127.0.0.1, server authentication
  std::string server_key;
  std::string client_cert;  // client authentication
  std::string client_key;
};

// Makes a CA named `name` below `dir` (files "<name>-ca.pem", "<name>-server.pem", ...) and
// signs a server and a client certificate with it. Fails with openssl's output.
Result<CertSet> MakeCertSet(const std::filesystem::path& dir, const std::string& name);

}  // namespace k3::testing
