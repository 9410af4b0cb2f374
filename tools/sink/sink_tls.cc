/*
 * Checks the TLS file options and turns them into gRPC server credentials, reading the PEM files
 * only after the combination has passed.
 */
#include "sink/sink_tls.h"

#include <grpc/grpc_security_constants.h>

#include "core/pem_file.h"

namespace k3::sink {

Status CheckSinkTls(const SinkTls& tls) {
  // The two differ in emptiness exactly when one of them is missing.
  if (tls.cert.empty() != tls.key.empty()) return Error{"--tls-cert and --tls-key go together"};
  if (!tls.client_ca.empty() && tls.cert.empty()) {
    return Error{"--tls-client-ca needs --tls-cert and --tls-key"};
  }
  return {};
}

Result<std::shared_ptr<grpc::ServerCredentials>> SinkServerCredentials(const SinkTls& tls) {
  if (Status st = CheckSinkTls(tls); !st.ok()) return Error{st.error()};
  // Enabled looks at the certificate alone, which suffices because the check above ties the key to
  // it.
  if (!tls.Enabled()) return grpc::InsecureServerCredentials();
  auto cert = ReadPemFile(tls.cert);
  if (!cert.ok()) return Error{cert.error()};
  auto key = ReadPemFile(tls.key);
  if (!key.ok()) return Error{key.error()};
  grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  // The pair takes the private key first, then the certificate chain.
  options.pem_key_cert_pairs.push_back({std::move(*key), std::move(*cert)});
  if (!tls.client_ca.empty()) {
    auto ca = ReadPemFile(tls.client_ca);
    if (!ca.ok()) return Error{ca.error()};
    options.pem_root_certs = std::move(*ca);
    options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return grpc::SslServerCredentials(options);
}

}  // namespace k3::sink
