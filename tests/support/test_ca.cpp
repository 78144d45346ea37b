/*
 * Makes a throwaway certificate authority with OpenSSL: a P-256 key and a self-signed CA
 * certificate, then a server key and a certificate the CA signs, each held by a unique_ptr with
 * its own free function. All three are written as PEM files into the object's temporary directory;
 * any failing OpenSSL step throws through Check.
 */
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tarvex::test {
namespace {

struct TKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct TCertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TCert = std::unique_ptr<X509, TCertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

TKey NewKey() {
  TKey k(EVP_EC_gen("P-256"));
  Check(k != nullptr, "key generation");
  return k;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving the context both issuer and subject lets the key identifier extensions take their
  // values from them.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key named cn, signed by issuerKey (itself when no issuer).
TCert NewCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  TCert c(X509_new());
  Check(c != nullptr, "certificate");
  // The version field counts from zero, so 2 means an X.509 v3 certificate, the kind that carries
  // extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Valid from an hour back to seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself as issuer, which makes the CA self-signed.
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(c.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExt(c.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExt(c.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  AddExt(c.get(), signer, NID_subject_key_identifier, "hash");
  // The authority identifier copies the issuer's subject key identifier, so the issuer must carry
  // one; the CA made first does.
  if (issuer) AddExt(c.get(), signer, NID_authority_key_identifier, "keyid");
  Check(X509_sign(c.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return c;
}

template <class F>
void WritePem(const std::string& path, F write) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr, "open file");
  const bool ok = write(f);
  // The file is closed before a failed write throws, so it never stays open.
  std::fclose(f);
  Check(ok, "write PEM");
}

}  // namespace

TTestCa::TTestCa() {
  TKey caKey = NewKey();
  TCert caCert = NewCert(caKey.get(), "Tarvex Test CA", 1, nullptr, caKey.get(), true);
  TKey key = NewKey();
  TCert cert = NewCert(key.get(), "127.0.0.1", 2, caCert.get(), caKey.get(), false);
  caFile_ = dir_.Path() + "/ca.pem";
  certFile_ = dir_.Path() + "/server.pem";
  keyFile_ = dir_.Path() + "/server.key";
  WritePem(caFile_, [&](FILE* f) { return PEM_write_X509(f, caCert.get()) == 1; });
  WritePem(certFile_, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
  WritePem(keyFile_, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

}  // namespace tarvex::test
