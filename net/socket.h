// A blocking IPv4 socket for TCP or UDP on Linux sockets.
//
// Every operation returns an error code (0 = success, otherwise an errno
// value or one of the codes below) and also leaves it as LastError(), so a
// caller may use either. A receive that waits in vain gives 110; a TCP peer
// that closed or reset gives 104.
//
// Threads: one thread may wait and receive while others send, read the
// addresses or Close()/Abort() the socket. Close() and Abort() shut the
// handle down first, so every call blocked on it returns at once, and close
// the descriptor only after those calls have left it: a descriptor number is
// never used after it was closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/unique_fd.h"

namespace tarvex {

// The longest a send to a stream peer waits for the peer to take the bytes.
constexpr int kStreamSendBoundMs = 1000;

// Codes beyond errno.
constexpr int32_t kSockErrTimedOut = 110;      // ETIMEDOUT: nothing came in time
constexpr int32_t kSockErrPeerClosed = 104;    // ECONNRESET: TCP peer closed or reset
constexpr int32_t kSockErrNotOpen = 107;       // ENOTCONN: no handle, or it was closed
constexpr int32_t kSockErrHostNotFound = 11001;  // a name that does not resolve
constexpr int32_t kSockErrBadPort = 11002;       // a port text that is not 0..65535

// An IPv4 address and port as the connection layer passes them on.
struct TSockAddr {
  uint32_t Ip = 0;  // first octet most significant
  int32_t Port = 0;
  std::string IpText() const;
};

// Room for the largest packet one receive returns; allocated on first use
// and never cleared, so an idle connection keeps no touched pages.
class TRecvBuffer {
 public:
  static constexpr size_t kSize = 65536;
  uint8_t* Data() {
    if (!p_) p_ = std::make_unique_for_overwrite<uint8_t[]>(kSize);
    return p_.get();
  }

 private:
  std::unique_ptr<uint8_t[]> p_;
};

class TBlockSocket {
 public:
  enum class TKind { Tcp, Udp };

  explicit TBlockSocket(TKind kind);
  ~TBlockSocket();
  TBlockSocket(const TBlockSocket&) = delete;
  TBlockSocket& operator=(const TBlockSocket&) = delete;

  bool IsTcp() const { return kind_ == TKind::Tcp; }

  // Binds to a local address and port (text); creates the handle when there
  // is none.
  int32_t Bind(const std::string& ip, const std::string& port);
  // TCP: connects, bounded by SetTimeout when one is set. UDP: only sets the
  // destination and creates the handle. newHandle false: only on the handle
  // that stands, so that a Close from another thread ends the connect even
  // before it began (then kSockErrNotOpen).
  int32_t Connect(const std::string& host, const std::string& port, bool newHandle = true);
  // Creates the handle when there is none.
  int32_t CreateHandle() { return Done(EnsureHandle()); }
  int32_t Listen();
  // Accepts one connection: returns its descriptor, or none. The remote
  // address becomes that of the new peer.
  TFd Accept();
  // After Accept() failed for lack of descriptors: RefuseWaitingConnection
  // on this socket.
  bool RefuseOne();
  // True when a receive or accept would not block within timeoutMs.
  bool WaitReadable(int timeoutMs);
  // Receives what is waiting (a datagram, or the bytes a TCP stream has
  // ready, at most 64 KiB) into buf, waiting up to timeoutMs (0: not at all)
  // for it in one blocking call; len is the count received. On UDP, from
  // is the datagram's sender and, when FollowSender is on, the remote
  // address becomes the sender. One receiving thread at a time.
  int32_t RecvPacket(int timeoutMs, TRecvBuffer& buf, size_t& len, TSockAddr* from = nullptr);
  // TCP: writes every byte, waiting at most kStreamSendBoundMs for a peer
  // that does not take them (then 110, and part of the bytes may have gone
  // out); a caller that sends to several peers may pass one shared
  // deadline (MonotonicMs() based) instead. UDP: one datagram to the remote
  // address; sentTo receives that address.
  int32_t SendBuffer(const void* data, size_t len, TSockAddr* sentTo = nullptr, int64_t deadlineMs = -1);
  // UDP: the remote address := to, then one datagram to it.
  int32_t SendTo(const void* data, size_t len, const TSockAddr& to);
  int32_t SetRemote(const std::string& ip, const std::string& port);
  // Send time-out of the handle, also the bound of a TCP connect; 0 = none.
  // (Each receive gives its own wait.)
  void SetTimeout(int ms);
  // UDP only: whether a received datagram's sender becomes the remote
  // address (on by default, as a server answers whoever spoke last).
  void SetFollowSender(bool on) { followSender_.store(on); }
  // Joins or leaves an IPv4 group on the interface whose address is iface;
  // without iface, on the interface of the bound address when the socket is
  // bound to a unicast one, else on the interface the route to the group
  // names (none: 19, "No such device").
  int32_t AddMulticast(const std::string& group, const std::string& iface = "");
  int32_t DropMulticast(const std::string& group, const std::string& iface = "");
  // Takes over an accepted descriptor and reads its addresses.
  int32_t Attach(TFd fd);

  TSockAddr Local() const;
  TSockAddr Remote() const;

  // Shuts the handle down and closes it; the object stays usable and a
  // later Bind or Connect creates a new handle. Any thread.
  void Close();
  // The same; named for the owners that stop a waiting thread with it.
  void Abort() { Close(); }
  // Only shuts the handle down, so that every call blocked on it returns at
  // once; whoever owns the socket closes it afterwards. Any thread.
  void Interrupt();
  bool HasHandle() const;

  int32_t LastError() const { return lastError_.load(); }
  std::string LastErrorText() const { return ErrorText(LastError()); }
  static std::string ErrorText(int32_t code);

 private:
  class TUse;  // holds the descriptor open for the length of one call

  int32_t Done(int32_t code);
  int32_t EnsureHandle();
  void ApplyTimeout(int fd);
  void ReadLocal(int fd);
  int32_t SendDatagram(int fd, const void* data, size_t len, const TSockAddr& to);
  int32_t ChangeMembership(int option, const std::string& group, const std::string& iface);

  const TKind kind_;
  std::atomic<int32_t> lastError_{0};
  std::atomic<bool> followSender_{true};
  std::atomic<int> timeoutMs_{0};
  std::atomic<int> recvTimeoutMs_{0};  // the receive time-out set on the handle

  // Lock order: handleMutex_ before addrMutex_; no call blocks under either.
  mutable std::mutex handleMutex_;
  std::condition_variable handleCv_;
  TFd fd_;
  int users_ = 0;       // calls that hold fd_ right now
  bool closing_ = false;

  mutable std::mutex addrMutex_;
  TSockAddr local_;
  TSockAddr remote_;
};

// Raises the soft limit of open descriptors to the hard one and sets the
// spare descriptor of RefuseOne() aside. Main thread, at start.
void RaiseDescriptorLimit();

// After an accept on listenFd failed for lack of descriptors (EMFILE,
// ENFILE): takes the first waiting connection with the process's spare
// descriptor and closes it at once, so that the peer learns it was refused
// instead of waiting. True when one was refused. Any thread.
bool RefuseWaitingConnection(int listenFd);

// A host name or dotted text resolved to a number (dotted text and back:
// common/ip_text.h).
int32_t ResolveIpv4(const std::string& host, uint32_t& ip);

// How an opening names what it tried: "bind to 127.0.0.1:12345", "connect
// to host:5000" (verb, then host:port). Any thread.
std::string TriedText(const char* verb, const std::string& host, const std::string& port);

}  // namespace tarvex
