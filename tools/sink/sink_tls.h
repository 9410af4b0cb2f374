#pragma once

// TLS of the sink's gRPC listener: the server certificate it presents and, optionally, the CA
// its clients' certificates must come from.

#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace k3::sink {

// Thread-compatible: callers must synchronize. PEM file paths; all empty: plaintext.
struct SinkTls {
  std::string cert;       // server certificate chain (--tls-cert)
  std::string key;        // its private key (--tls-key)
  std::string client_ca;  // require client certificates signed by this CA (--tls-client-ca)
  bool Enabled() const { return !cert.empty(); }
};

// Whether the combination makes sense: cert and key together, a client CA only with them.
Status CheckSinkTls(const SinkTls& tls);

// The listener's credentials: plaintext when `tls` is empty, else TLS with the files read now
// (an error names the file).
Result<std::shared_ptr<grpc::ServerCredentials>> SinkServerCredentials(const SinkTls& tls);

}  // namespace k3::sink
