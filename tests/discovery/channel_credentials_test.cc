/*
 * Checks how TLS settings become gRPC channel credentials or an error. One table pairs settings
 * with an expected error, and one loop passes each row to ChannelCredentials under the section
 * name "transfer.tls", which the expected messages then carry as their prefix.
 */
#include "discovery/channel_credentials.h"

#include <gtest/gtest.h>

#include <string>

#include "testutil/temp_dir.h"

namespace k3::discovery {
namespace {

TEST(ChannelCredentialsTest, EmptySectionIsPlaintextAndBadSettingsNameTheSettingAndFile) {
  testing::TempDir dir;
  // Only the PEM framing is looked at before a handshake.
  const std::string pem = dir.Write("ca.pem",
                                    "-----BEGIN CERTIFICATE-----\nAA==\n"
                                    "-----END CERTIFICATE-----\n");
  const std::string empty = dir.Write("empty.pem", "");
  const std::string missing = (dir.path() / "missing.pem").string();

  struct Case {
    // Rows give ca, cert and key in that order, so {pem, missing, pem} has to blame cert.
    config::TlsConfig tls;
    std::string error;  // empty: credentials are made
  } cases[] = {
      {{}, ""},
      {{pem, "", ""}, ""},
      {{pem, pem, pem}, ""},
      {{missing, "", ""},
       "transfer.tls.ca: cannot read " + missing + ": No such file or directory"},
      {{empty, "", ""}, "transfer.tls.ca: " + empty + " holds no PEM block"},
      {{pem, missing, pem}, "transfer.tls.cert: cannot read " + missing},
      {{pem, pem, missing}, "transfer.tls.key: cannot read " + missing},
      {{dir.path().string(), "", ""}, "transfer.tls.ca: cannot read " + dir.path().string()},
      {{pem, pem, ""}, "transfer.tls: cert and key go together, but only cert is set"},
      {{pem, "", pem}, "transfer.tls: cert and key go together, but only key is set"},
      {{"", pem, pem}, "transfer.tls: cert and key need ca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls.ca + " | " + c.tls.cert + " | " + c.tls.key);
    auto creds = ChannelCredentials("transfer.tls", c.tls);
    if (c.error.empty()) {
      // ASSERT ends the whole test on failure, so a result holding an error is not dereferenced.
      ASSERT_TRUE(creds.ok()) << creds.error();
      EXPECT_NE(*creds, nullptr);
    } else {
      ASSERT_FALSE(creds.ok());
      // A backward search from position 0 can match only at the start, so this tests a prefix and
      // leaves any text after it open.
      EXPECT_EQ(creds.error().rfind(c.error, 0), 0u) << creds.error();
    }
  }
}

}  // namespace
}  // namespace k3::discovery
