/*
 * Builds a small certificate authority by running the openssl program several times. MakeCertSet
 * first makes the self-signed CA, whose certificate and key SignedCert then needs to sign the
 * server and client requests. Everything passes between the steps as files that share a base path,
 * and the first failing step ends the sequence with its error.
 */
#include "testutil/test_certs.h"

#include <fstream>
#include <vector>

#include "testutil/subprocess.h"

namespace k3::testing {
namespace {

Status Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");  // the Debian package
  std::string out, err;
  // After the insert, args[1] is the subcommand, such as req or x509, so the error names the step.
  if (RunToEnd(args, &out, &err) != 0) return Error{"openssl " + args[1] + " failed: " + err};
  return {};
}

// A key pair and a certificate signed by the CA at `ca`/`ca_key`, with the extensions `ext`.
Status SignedCert(const std::string& base, const std::string& subject, const std::string& ca,
                  const std::string& ca_key, const std::string& serial, const std::string& ext) {
  std::ofstream(base + ".ext") << ext;  // closed at the end of the statement
  // First a new key and a signing request; -nodes leaves the key unencrypted, so nothing asks for
  // a passphrase.
  if (Status st =
          Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", base + "-key.pem", "-out", base + ".csr", "-subj", subject});
      !st.ok()) {
    return st;
  }
  // The extensions are given here, at signing, through the file written above.
  return Openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca, "-CAkey", ca_key, "-set_serial",
                  serial, "-days", "2", "-extfile", base + ".ext", "-out", base + ".pem"});
}

}  // namespace

Result<CertSet> MakeCertSet(const std::filesystem::path& dir, const std::string& name) {
  const std::string base = (dir / name).string();
  CertSet set;
  set.ca = base + "-ca.pem";
  const std::string ca_key = base + "-ca-key.pem";
  if (Status st = Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out",
                           set.ca, "-days", "2", "-subj", "/CN=" + name + " test CA"});
      !st.ok()) {
    return Error{st.error()};
  }
  // The base "<name>-server" yields "<name>-server.pem" and "<name>-server-key.pem", the paths put
  // in the set below. Serials 2 and 3 keep the two certificates of one issuer distinct.
  if (Status st = SignedCert(base + "-server", "/CN=127.0.0.1", set.ca, ca_key, "2",
                             "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n"
                             "extendedKeyUsage=serverAuth\n");
      !st.ok()) {
    return Error{st.error()};
  }
  if (Status st = SignedCert(base + "-client", "/CN=" + name + " agent", set.ca, ca_key, "3",
                             "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
      !st.ok()) {
    return Error{st.error()};
  }
  set.server_cert = base + "-server.pem";
  set.server_key = base + "-server-key.pem";
  set.client_cert = base + "-client.pem";
  set.client_key = base + "-client-key.pem";
  return set;
}

}  // namespace k3::testing
