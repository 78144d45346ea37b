/*
 * Hands an in-memory request out in bounded pieces and collects the answer, and cuts any stream
 * into CR LF lines and exact-length bodies through one buffer whose consumed prefix start_ marks,
 * so ReadLine and ReadBytes can follow each other on one request.
 */
#include "net/http_stream.h"

#include <algorithm>

#include "net/socket.h"

namespace tarvex {

int32_t TMemoryHttpStream::Recv(std::string_view& chunk) {
  // Once all input is handed out, reports the end a closed socket would.
  if (pos_ >= input_.size()) return kSockErrPeerClosed;
  const size_t n = std::min(chunkSize_, input_.size() - pos_);
  chunk = std::string_view(input_).substr(pos_, n);
  pos_ += n;
  return 0;
}

int32_t TMemoryHttpStream::Send(const void* data, size_t len) {
  // After EndOutput a send fails like one on a closed socket and leaves the output unchanged.
  if (ended_) return kSockErrNotOpen;
  output_.append(static_cast<const char*>(data), len);
  return 0;
}

std::string TMemoryHttpStream::ErrorText(int32_t code) const { return TBlockSocket::ErrorText(code); }

int32_t THttpReader::Fill() {
  // Only the unconsumed tail moves, once per arrival.
  pending_.erase(0, start_);
  start_ = 0;
  std::string_view chunk;
  if (const int32_t rc = stream_.Recv(chunk); rc != 0) return rc;
  pending_.append(chunk);
  return 0;
}

int32_t THttpReader::ReadLine(std::string& line, size_t maxLen) {
  line.clear();
  size_t searched = start_;
  for (;;) {
    const size_t at = pending_.find("\r\n", searched);
    if (at != std::string::npos) {
      // A CR LF found after a Fill may lie beyond maxLen, so the found line's length is checked
      // too.
      if (at - start_ > maxLen) return kHttpErrLineTooLong;
      line.assign(pending_, start_, at - start_);
      start_ = at + 2;
      return 0;
    }
    // maxLen bytes and a CR may still be followed by the LF.
    if (pending_.size() - start_ > maxLen + 1) return kHttpErrLineTooLong;
    const size_t kept = pending_.size() - start_;
    if (const int32_t rc = Fill(); rc != 0) return rc;
    // Fill moved the tail to the front, so the search resumes one byte before the old end: a CR
    // last in the old data still pairs with an LF first in the new.
    searched = kept == 0 ? 0 : kept - 1;
  }
}

int32_t THttpReader::ReadBytes(std::string& out, size_t n) {
  size_t left = n;
  for (;;) {
    // Buffered bytes are taken first; the stream is read only for the rest.
    const size_t take = std::min(left, pending_.size() - start_);
    out.append(pending_, start_, take);
    start_ += take;
    left -= take;
    if (left == 0) return 0;
    if (const int32_t rc = Fill(); rc != 0) return rc;
  }
}

}  // namespace tarvex
