// The byte stream one HTTP request is read from and answered on, and the
// reader that cuts it into lines and a body within the server's bounds.
//
// A stream belongs to the one thread that reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex {

// Codes of the reader beyond the stream's own (errno values).
constexpr int32_t kHttpErrLineTooLong = -1;

class THttpStream {
 public:
  virtual ~THttpStream() = default;
  // The next bytes; chunk stays valid until the next call. 0, or an error
  // code (104: nothing more comes).
  virtual int32_t Recv(std::string_view& chunk) = 0;
  // Writes every byte; 0 or an error code.
  virtual int32_t Send(const void* data, size_t len) = 0;
  // Ends our side of the connection, so that the peer sees the end of the
  // answer at once.
  virtual void EndOutput() {}
  // The common name of the certificate the peer sent; "" when none.
  virtual std::string PeerName() const { return ""; }
  virtual std::string ErrorText(int32_t code) const = 0;
};

// Input given as bytes and output collected in memory: how a handler serves
// a request the server's thread has read whole (and tests and fuzzing).
// Recv hands the input out in pieces of at most chunkSize bytes, then
// reports 104. peerName: the TLS client certificate's common name.
class TMemoryHttpStream : public THttpStream {
 public:
  explicit TMemoryHttpStream(std::string input, size_t chunkSize = 4096, std::string peerName = "")
      : input_(std::move(input)), chunkSize_(chunkSize == 0 ? 1 : chunkSize), peerName_(std::move(peerName)) {}
  int32_t Recv(std::string_view& chunk) override;
  int32_t Send(const void* data, size_t len) override;
  void EndOutput() override { ended_ = true; }
  std::string PeerName() const override { return peerName_; }
  std::string ErrorText(int32_t code) const override;

  const std::string& Output() const { return output_; }
  std::string TakeOutput() { return std::move(output_); }
  bool Ended() const { return ended_; }

 private:
  const std::string input_;
  const size_t chunkSize_;
  const std::string peerName_;
  size_t pos_ = 0;
  std::string output_;
  bool ended_ = false;
};

class THttpReader {
 public:
  explicit THttpReader(THttpStream& stream) : stream_(stream) {}

  // The text before the next CR LF (a bare LF does not end a line). 0, a
  // stream error, or kHttpErrLineTooLong when more than maxLen bytes come
  // before the CR LF.
  int32_t ReadLine(std::string& line, size_t maxLen);
  // Appends exactly n bytes to out; 0 or a stream error (out then holds
  // what arrived).
  int32_t ReadBytes(std::string& out, size_t n);

 private:
  int32_t Fill();

  THttpStream& stream_;
  std::string pending_;  // received; consumed up to start_
  size_t start_ = 0;
};

}  // namespace tarvex
