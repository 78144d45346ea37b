// A certificate authority made for one test: its certificate, and a server
// certificate for 127.0.0.1 and localhost that it signed, written as PEM
// files into a temporary directory.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace tarvex::test {

class TTestCa {
 public:
  // Makes the keys and certificates; throws when OpenSSL fails.
  TTestCa();
  const std::string& CaFile() const { return caFile_; }
  const std::string& CertFile() const { return certFile_; }
  const std::string& KeyFile() const { return keyFile_; }

 private:
  TTempDir dir_;
  std::string caFile_, certFile_, keyFile_;
};

}  // namespace tarvex::test
