// One accepted HTTP connection's descriptor, plain or with its TLS session,
// read and written without ever blocking; files go out by sendfile on
// plain connections.
//
// Belongs to the server's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/unique_fd.h"

namespace tarvex {

class TTlsHttpStream;
class TTlsServerContext;

class THttpWire {
 public:
  // What one step did. Bytes: read or written; Code: the error of Failed.
  enum class TIo { Done, WantRead, WantWrite, Ended, Failed };
  struct TStep {
    TIo Io = TIo::Done;
    size_t Bytes = 0;
    int32_t Code = 0;
  };

  // fd: non-blocking, so that no call (sendfile among them) ever waits.
  // tls: the server's TLS context, null for plain HTTP.
  THttpWire(TFd fd, std::shared_ptr<const TTlsServerContext> tls);
  ~THttpWire();
  THttpWire(const THttpWire&) = delete;
  THttpWire& operator=(const THttpWire&) = delete;

  int Fd() const { return fd_.Get(); }
  bool Tls() const { return tlsContext_ != nullptr; }
  // The TLS handshake as far as it goes; Done once it is done (at once on
  // plain connections).
  TStep Handshake();
  bool Established() const { return established_; }
  // The client's certificate's common name; "" when none.
  std::string PeerName() const;
  // The last TLS failure was the client's own (net/http_tls_stream.h).
  bool ClientFault() const;

  TStep Read(char* buf, size_t cap);
  // more: bytes follow at once (a file after its head), so these wait to
  // go out with them rather than in a packet of their own.
  TStep Write(const char* data, size_t len, bool more = false);
  // Up to max bytes of file from offset (advanced by what went): by
  // sendfile on plain connections (read into piece and sent where the file
  // cannot be sent so), read into piece and written over TLS. A piece read
  // but not yet written stays in piece (pieceAt: its part already written)
  // for the next call.
  TStep WriteFile(int file, int64_t& offset, int64_t left, std::string& piece, size_t& pieceAt, size_t pieceSize);
  // A plain connection whose client has sent nothing we have not read.
  bool NothingUnread() const;
  // Ends our side (over TLS with its close), so that the client sees the
  // end of the answer at once.
  void EndOutput();
  std::string ErrorText(int32_t code) const;

 private:
  TStep FromTls(int32_t rc, size_t n) const;
  TStep WritePiece(std::string& piece, size_t& pieceAt);

  TFd fd_;
  const std::shared_ptr<const TTlsServerContext> tlsContext_;
  std::unique_ptr<TTlsHttpStream> tls_;  // once the TLS client has sent its first byte
  bool established_ = false;
  bool noSendfile_ = false;  // the file system refused sendfile once
};

}  // namespace tarvex
