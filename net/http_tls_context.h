// The TLS settings of one HTTP server, loaded once and shared by its
// handlers: the certificate chain and private key (PEM or DER, the key
// opened with its password), the CA file that client certificates must
// verify against, TLS 1.2 and later only. A client certificate is asked
// for; a client without one is accepted.
#pragma once

#include <string>

#include "common/datadefs_http.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tarvex {

class TTlsServerContext {
 public:
  // Loads the files named in config; never throws. Any thread (the
  // receiver loads it on the main thread at each opening and hands it to
  // the daemons of that opening).
  explicit TTlsServerContext(const THttpServerConfig& config);
  ~TTlsServerContext();
  TTlsServerContext(const TTlsServerContext&) = delete;
  TTlsServerContext& operator=(const TTlsServerContext&) = delete;

  // The context, or null when it could not be set up; then Error() says
  // why, naming the file and the system's or OpenSSL's reason (never the
  // key password). Any thread.
  SSL_CTX* Get() const { return ctx_; }
  const std::string& Error() const { return error_; }

 private:
  std::string Load(const THttpServerConfig& config);

  SSL_CTX* ctx_ = nullptr;
  std::string error_;
};

// The description of the oldest error in this thread's OpenSSL error
// queue, which it empties; fallback when there is none.
std::string TakeTlsErrorText(const std::string& fallback);

}  // namespace tarvex
