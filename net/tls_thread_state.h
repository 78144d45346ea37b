// OpenSSL keeps state per thread and frees it when the thread ends, after
// our thread body is over. A process that ends meanwhile frees it as well,
// a second time. A thread that may have used TLS, itself or through
// libcurl, therefore frees that state as the last step of its body, while
// the process still waits for it (see common/worker_thread.h).
#pragma once

#include <openssl/crypto.h>

namespace tarvex {

// Put first in a thread body: it frees the state when the body ends.
class TTlsThreadState {
 public:
  TTlsThreadState() = default;
  ~TTlsThreadState() { OPENSSL_thread_stop(); }
  TTlsThreadState(const TTlsThreadState&) = delete;
  TTlsThreadState& operator=(const TTlsThreadState&) = delete;
};

}  // namespace tarvex
