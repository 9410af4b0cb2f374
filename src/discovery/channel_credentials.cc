/*
 * Maps one TLS section to gRPC channel credentials, plaintext or TLS. The combination of settings
 * is checked first, so a bad mix fails before any file is opened; only then are the PEM files read
 * through ReadSetting, which puts the section and key in front of a read error.
 */
#include "discovery/channel_credentials.h"

#include <fmt/format.h>

#include <string>

#include "core/pem_file.h"

namespace k3::discovery {
namespace {

// The PEM text of the file that `key` of `section` names.
Result<std::string> ReadSetting(std::string_view section, std::string_view key,
                                const std::string& path) {
  auto text = ReadPemFile(path);
  if (!text.ok()) return Error{fmt::format("{}.{}: {}", section, key, text.error())};
  return text;
}

}  // namespace

Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials(std::string_view section,
                                                                     const config::TlsConfig& tls) {
  // The two tests differ exactly when one setting is missing: a cert of "a.pem" with an empty key
  // compares false with true, and the message says only cert is set. Past this point a cert
  // implies a key.
  if (tls.cert.empty() != tls.key.empty()) {
    return Error{fmt::format("{}: cert and key go together, but only {} is set", section,
                             tls.cert.empty() ? "key" : "cert")};
  }
  if (!tls.Enabled()) {
    if (!tls.cert.empty()) {
      return Error{
          fmt::format("{}: cert and key need ca, the CA that signed the server's "
                      "certificate",
                      section)};
    }
    return grpc::InsecureChannelCredentials();
  }
  grpc::SslCredentialsOptions options;
  auto ca = ReadSetting(section, "ca", tls.ca);
  if (!ca.ok()) return Error{ca.error()};
  options.pem_root_certs = std::move(*ca);
  if (!tls.cert.empty()) {
    auto cert = ReadSetting(section, "cert", tls.cert);
    if (!cert.ok()) return Error{cert.error()};
    auto key = ReadSetting(section, "key", tls.key);
    if (!key.ok()) return Error{key.error()};
    options.pem_cert_chain = std::move(*cert);
    options.pem_private_key = std::move(*key);
  }
  auto creds = grpc::SslCredentials(options);
  if (!creds) return Error{fmt::format("{}: the TLS client rejected the certificates", section)};
  return creds;
}

}  // namespace k3::discovery
