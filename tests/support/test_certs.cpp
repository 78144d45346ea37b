/*
 * Makes the certificate files the TLS tests read by running the openssl command-line tool in dir
 * through the shell. It makes a CA, a server certificate with DER and encrypted-key copies, a
 * client certificate the CA signs, and a second, unrelated CA with a client certificate of its
 * own, then stores the paths.
 */
#include "support/test_certs.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tarvex::test {
namespace {

void Run(const std::string& dir, const std::string& command) {
  // Output is discarded; only the exit status, which must be 0, decides success.
  const std::string full = "cd '" + dir + "' && " + command + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A new P-256 key and a certificate for it, signed by the CA named (or
// self-signed when ca is empty).
void MakeCert(const std::string& dir, const std::string& name, const std::string& cn, const std::string& ca,
              const std::string& ext = "") {
  if (ca.empty()) {
    Run(dir, "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
                 ".key -out " + name + ".pem -days 2 -subj '/CN=" + cn + "'");
    return;
  }
  Run(dir, "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " +
               name + ".csr -subj '/CN=" + cn + "'");
  // Signed with ca.pem and ca.key from the same directory; -CAcreateserial makes the serial file
  // the first time.
  std::string cmd = "openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                    ".key -CAcreateserial -days 2 -out " + name + ".pem";
  if (!ext.empty()) {
    std::ofstream(dir + "/" + name + ".ext") << ext << "\n";
    cmd += " -extfile " + name + ".ext";
  }
  Run(dir, cmd);
}

}  // namespace

TTestCerts::TTestCerts(const std::string& dir) {
  // Written as pass:'...' so that the shell passes the password as one word.
  const std::string pw = std::string("pass:'") + kKeyPassword + "'";
  MakeCert(dir, "ca", "Test CA", "");
  MakeCert(dir, "server", "localhost", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1");
  // The server key is also written encrypted with AES-256 under kKeyPassword, and ServerKey below
  // points at that copy.
  Run(dir, "openssl pkey -in server.key -aes256 -passout " + pw + " -out server-enc.key");
  Run(dir, "openssl x509 -in server.pem -outform DER -out server.der");
  Run(dir, "openssl pkcs8 -topk8 -in server.key -outform DER -v2 aes256 -passout " + pw + " -out server-enc.key.der");
  MakeCert(dir, "client", kClientName, "ca", "extendedKeyUsage=clientAuth");
  MakeCert(dir, "rogueca", "Rogue CA", "");
  MakeCert(dir, "rogue", "rogue-client", "rogueca", "extendedKeyUsage=clientAuth");
  CaCert = dir + "/ca.pem";
  ServerCert = dir + "/server.pem";
  ServerKey = dir + "/server-enc.key";
  ServerCertDer = dir + "/server.der";
  ServerKeyDer = dir + "/server-enc.key.der";
  ClientCert = dir + "/client.pem";
  ClientKey = dir + "/client.key";
  RogueCert = dir + "/rogue.pem";
  RogueKey = dir + "/rogue.key";
}

}  // namespace tarvex::test
