#include "net/http_tls_context.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tarvex {
namespace {

template <class T, void (*F)(T*)>
struct TFree {
  void operator()(T* p) const { F(p); }
};
using TBioPtr = std::unique_ptr<BIO, TFree<BIO, BIO_free_all>>;
using TKeyPtr = std::unique_ptr<EVP_PKEY, TFree<EVP_PKEY, EVP_PKEY_free>>;
using TX509Ptr = std::unique_ptr<X509, TFree<X509, X509_free>>;
using TDecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, TFree<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;

// Gives the configured password to the key decoder, so that OpenSSL never
// asks a terminal for one.
int PassphraseCb(char* pass, size_t size, size_t* len, const OSSL_PARAM*, void* arg) {
  const auto* pw = static_cast<const std::string*>(arg);
  if (pw->size() > size) return 0;
  memcpy(pass, pw->data(), pw->size());
  *len = pw->size();
  return 1;
}

// A private key in PEM or DER, plain or encrypted with the password.
TKeyPtr LoadKey(const std::string& path, const std::string& password) {
  TBioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) return nullptr;
  EVP_PKEY* key = nullptr;
  TDecoderPtr dec(OSSL_DECODER_CTX_new_for_pkey(&key, nullptr, nullptr, nullptr, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dec) return nullptr;
  OSSL_DECODER_CTX_set_passphrase_cb(dec.get(), PassphraseCb, const_cast<std::string*>(&password));
  if (OSSL_DECODER_from_bio(dec.get(), bio.get()) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return TKeyPtr(key);
}

// A certificate chain in PEM, or one certificate in DER.
bool UseCertificate(SSL_CTX* ctx, const std::string& path) {
  if (SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) == 1) return true;
  ERR_clear_error();
  return SSL_CTX_use_certificate_file(ctx, path.c_str(), SSL_FILETYPE_ASN1) == 1;
}

// Trusted certificates in PEM, or one in DER; they are also the list of
// issuers the client is told to choose from.
bool UseCaFile(SSL_CTX* ctx, const std::string& path) {
  if (SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr) == 1) {
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(path.c_str())) SSL_CTX_set_client_CA_list(ctx, names);
    ERR_clear_error();
    return true;
  }
  ERR_clear_error();
  TBioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) return false;
  TX509Ptr cert(d2i_X509_bio(bio.get(), nullptr));
  if (!cert || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert.get()) != 1) return false;
  return SSL_CTX_add_client_CA(ctx, cert.get()) == 1;
}

// Why the file at path cannot be read, in the system's words; "" when it can.
std::string FileProblem(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return dir ? "is a directory" : "";
}

// "what path: reason", with the system's reason when the file cannot be
// read, else OpenSSL's (or fallback).
std::string FileError(const char* what, const std::string& path, const std::string& fallback) {
  std::string reason = FileProblem(path);
  if (reason.empty()) reason = TakeTlsErrorText(fallback);
  return std::string(what) + " " + path + ": " + reason;
}

}  // namespace

std::string TakeTlsErrorText(const std::string& fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

TTlsServerContext::TTlsServerContext(const THttpServerConfig& config) {
  ERR_clear_error();
  error_ = Load(config);
  if (!error_.empty() && ctx_ != nullptr) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

TTlsServerContext::~TTlsServerContext() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::string TTlsServerContext::Load(const THttpServerConfig& config) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) return TakeTlsErrorText("TLS context not created");
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (config.HttpCertFile.empty()) return "no certificate file configured (HttpCertFile)";
  if (!UseCertificate(ctx_, config.HttpCertFile))
    return FileError("certificate file", config.HttpCertFile, "holds no certificate");
  if (config.HttpPrivKey.empty()) return "no private key file configured (HttpPrivKey)";
  const TKeyPtr key = LoadKey(config.HttpPrivKey, config.HttpKeyPw);
  if (!key) return FileError("private key file", config.HttpPrivKey, "holds no key that the password opens");
  if (SSL_CTX_use_PrivateKey(ctx_, key.get()) != 1 || SSL_CTX_check_private_key(ctx_) != 1) {
    ERR_clear_error();
    return "private key file " + config.HttpPrivKey + " does not match certificate file " + config.HttpCertFile;
  }
  if (!config.HttpCAFile.empty() && !UseCaFile(ctx_, config.HttpCAFile))
    return FileError("CA file", config.HttpCAFile, "holds no certificate");
  // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT: a client without a
  // certificate is accepted, one with a certificate must verify.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // Client certificates make the session cache need an id context.
  static const unsigned char kSessionId[] = "tarvex-http";
  SSL_CTX_set_session_id_context(ctx_, kSessionId, sizeof kSessionId - 1);
  return "";
}

}  // namespace tarvex
