#pragma once

// The client credentials of the channels to one back-end service, built from its TLS section
// ("transfer.tls" or "heartbeat.tls") when the agent starts.

#include <grpcpp/security/credentials.h>

#include <memory>
#include <string_view>

#include "base/result.h"
#include "core/config.h"

namespace k3::discovery {

// Plaintext credentials when the section is empty. With `ca` set, TLS that verifies the
// server's certificate against that CA bundle (and the target's address against the
// certificate's names); with `cert` and `key` set too, the agent presents that client
// certificate. The files are read here, once. Fails, naming the setting and the file, when a
// file cannot be read or holds no PEM block, when only one of `cert` and `key` is set, or when
// they are set without `ca`. `section` names the section in the error ("transfer.tls").
Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentials(std::string_view section,
                                                                     const config::TlsConfig& tls);

}  // namespace k3::discovery
