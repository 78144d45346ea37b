// Certificates made at run time with the openssl tool: a CA, a server
// certificate for 127.0.0.1 and localhost (PEM with a password-protected
// key, and the same pair in DER), a client certificate of that CA, and a
// client certificate of another CA.
#pragma once

#include <string>

namespace tarvex::test {

struct TTestCerts {
  // Writes everything into dir; throws std::runtime_error when openssl fails.
  explicit TTestCerts(const std::string& dir);

  static constexpr const char* kKeyPassword = "s3cret pw";
  static constexpr const char* kClientName = "relay-client";
  std::string CaCert;
  std::string ServerCert, ServerKey;        // PEM; the key encrypted with kKeyPassword
  std::string ServerCertDer, ServerKeyDer;  // DER; the key encrypted with kKeyPassword
  std::string ClientCert, ClientKey;        // signed by CaCert, CN kClientName
  std::string RogueCert, RogueKey;          // signed by another CA
};

}  // namespace tarvex::test
