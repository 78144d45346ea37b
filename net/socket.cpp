/*
 * Wraps one IPv4 TCP or UDP descriptor in TBlockSocket for blocking calls made from several
 * threads, along with the address and port parsing they share. Each call holds a TUse for its
 * duration, which counts it in users_. Close sets closing_, shuts the descriptor down to wake
 * blocked calls, waits for users_ to reach zero, and only then closes it. Addresses live under
 * addrMutex_ and the handle under handleMutex_, and Done stores each result as the last error. A
 * spare descriptor kept aside lets a listener refuse connections when the process has none left.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/datetime.h"
#include "common/ip_text.h"
#include "common/string_util.h"
#include "common/unique_fd.h"
#include "net/name_lookups.h"

namespace tarvex {
namespace {

// ip and port come in host order and are converted to network order. The port is cast to 16 bits,
// so callers keep it within 0..65535.
sockaddr_in ToSockaddr(uint32_t ip, int32_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

TSockAddr FromSockaddr(const sockaddr_in& sa) {
  return TSockAddr{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

int32_t ParsePort(const std::string& text, int32_t& port) {
  // An empty port means port 0, which lets bind choose one.
  if (text.empty()) {
    port = 0;
    return 0;
  }
  // At most five digits and no sign: "+80" and "000080" are no ports.
  int64_t v = 0;
  // "8080" gives 8080, "65536" fails the range, and "123456" fails the length.
  if (text.size() > 5 || text[0] == '+' || text[0] == '-' || !ParseDecimal(text, 0, 65535, v))
    return kSockErrBadPort;
  port = static_cast<int32_t>(v);
  return 0;
}

int32_t ResolveAddr(const std::string& host, const std::string& port, TSockAddr& out) {
  // The port is checked before the host, so a bad port is reported without a name look-up.
  if (const int32_t rc = ParsePort(port, out.Port); rc != 0) return rc;
  return ResolveIpv4(host, out.Ip);
}

// poll() that resumes after signals until the time-out is spent.
int PollFor(int fd, short events, int timeoutMs) {
  const int64_t until = MonotonicMs() + timeoutMs;
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r >= 0 || errno != EINTR) return r;
    // With 1000 ms asked and a signal after 300 ms, the next poll waits the remaining 700 ms.
    const int64_t left = until - MonotonicMs();
    timeoutMs = left > 0 ? static_cast<int>(left) : 0;
  }
}

}  // namespace

std::string TSockAddr::IpText() const { return IpToText(Ip); }

int32_t ResolveIpv4(const std::string& host, uint32_t& ip) {
  // An empty host stands for any address, 0.
  if (host.empty()) {
    ip = 0;
    return 0;
  }
  if (TextToIp(host, ip)) return 0;
  // The resolver's reason text is dropped, and every failed look-up becomes kSockErrHostNotFound.
  return ResolveIpv4Blocking(host, ip).empty() ? 0 : kSockErrHostNotFound;
}

// Keeps the descriptor from being closed while one call uses it.
class TBlockSocket::TUse {
 public:
  explicit TUse(const TBlockSocket& s) : s_(const_cast<TBlockSocket&>(s)) {
    std::lock_guard<std::mutex> g(s_.handleMutex_);
    // An absent or closing handle leaves fd at -1, and the destructor then leaves the count alone.
    if (s_.fd_.Valid() && !s_.closing_) {
      fd = s_.fd_.Get();
      ++s_.users_;
    }
  }
  ~TUse() {
    if (fd < 0) return;
    std::lock_guard<std::mutex> g(s_.handleMutex_);
    // The last user leaving during Close wakes it, so it can release the descriptor.
    if (--s_.users_ == 0 && s_.closing_) s_.handleCv_.notify_all();
  }
  TUse(const TUse&) = delete;
  TUse& operator=(const TUse&) = delete;
  int fd = -1;

 private:
  TBlockSocket& s_;
};

TBlockSocket::TBlockSocket(TKind kind) : kind_(kind) {}

TBlockSocket::~TBlockSocket() { Close(); }

// Stores every result as the last error, 0 for success included, and passes it through.
int32_t TBlockSocket::Done(int32_t code) {
  lastError_.store(code);
  return code;
}

int32_t TBlockSocket::EnsureHandle() {
  std::unique_lock<std::mutex> lk(handleMutex_);
  // A Close under way is waited out so that it cannot reset the new handle.
  handleCv_.wait(lk, [this] { return !closing_; });
  // An existing handle is kept, so repeated calls open one socket.
  if (fd_.Valid()) return 0;
  const int type = (IsTcp() ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
  TFd fd(::socket(AF_INET, type, 0));
  if (!fd.Valid()) return errno;
  if (IsTcp()) {
    // A server that reopens must not wait for old connections in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  ApplyTimeout(fd.Get());
  recvTimeoutMs_.store(0);  // a new handle waits without limit until told otherwise
  fd_ = std::move(fd);
  return 0;
}

void TBlockSocket::ApplyTimeout(int fd) {
  const int ms = timeoutMs_.load();
  timeval tv{};
  tv.tv_sec = ms / 1000;
  // 2500 ms becomes 2 s and 500000 µs, and 0 leaves sends without a limit.
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void TBlockSocket::ReadLocal(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // On failure, local_ keeps its previous value.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return;
  std::lock_guard<std::mutex> g(addrMutex_);
  local_ = FromSockaddr(sa);
}

void TBlockSocket::SetTimeout(int ms) {
  // The value is stored even without a handle, and EnsureHandle applies it to the next one. Only
  // the send time-out is set from it.
  timeoutMs_.store(ms < 0 ? 0 : ms);
  TUse use(*this);
  if (use.fd >= 0) ApplyTimeout(use.fd);
}

int32_t TBlockSocket::Bind(const std::string& ip, const std::string& port) {
  TSockAddr a;
  if (const int32_t rc = ResolveAddr(ip, port, a); rc != 0) return Done(rc);
  if (const int32_t rc = EnsureHandle(); rc != 0) return Done(rc);
  TUse use(*this);
  if (use.fd < 0) return Done(kSockErrNotOpen);
  const sockaddr_in sa = ToSockaddr(a.Ip, a.Port);
  if (::bind(use.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return Done(errno);
  // The local address is read back after bind, so a request for port 0 records the port the system
  // chose.
  ReadLocal(use.fd);
  return Done(0);
}

int32_t TBlockSocket::Connect(const std::string& host, const std::string& port, bool newHandle) {
  TSockAddr a;
  if (const int32_t rc = ResolveAddr(host, port, a); rc != 0) return Done(rc);
  // With newHandle false, the handle is used as it is, for example one already bound. Without any
  // handle the call fails with kSockErrNotOpen.
  if (newHandle) {
    if (const int32_t rc = EnsureHandle(); rc != 0) return Done(rc);
  }
  {
    std::lock_guard<std::mutex> g(addrMutex_);
    // The remote address is recorded before connecting, so it stays even when the connect fails.
    remote_ = a;
  }
  TUse use(*this);
  if (use.fd < 0) return Done(kSockErrNotOpen);
  // UDP makes no connect call; the recorded remote_ is where SendBuffer sends.
  if (!IsTcp()) {
    ReadLocal(use.fd);
    return Done(0);
  }
  const sockaddr_in sa = ToSockaddr(a.Ip, a.Port);
  const int ms = timeoutMs_.load();
  const int flags = ::fcntl(use.fd, F_GETFL);
  // With a time-out, the connect runs non-blocking and poll waits for it. Without one it blocks as
  // long as the system allows. The earlier flags are put back afterwards.
  if (ms > 0) ::fcntl(use.fd, F_SETFL, flags | O_NONBLOCK);
  int32_t code = 0;
  if (::connect(use.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    code = errno;
    if (ms > 0 && code == EINPROGRESS) {
      const int r = PollFor(use.fd, POLLOUT, ms);
      if (r == 0) {
        code = kSockErrTimedOut;
      } else if (r < 0) {
        code = errno;
      } else {
        socklen_t len = sizeof code;
        // Once the socket is writable, SO_ERROR holds the connect's own result, 0 on success.
        if (::getsockopt(use.fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) code = errno;
        // A connect woken by our own Close has no error and no peer.
        sockaddr_in peer{};
        socklen_t peerLen = sizeof peer;
        if (code == 0 && ::getpeername(use.fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) code = errno;
      }
    }
  }
  if (ms > 0) ::fcntl(use.fd, F_SETFL, flags);
  if (code == 0) ReadLocal(use.fd);
  return Done(code);
}

int32_t TBlockSocket::Listen() {
  TUse use(*this);
  if (use.fd < 0) return Done(kSockErrNotOpen);
  // Works on the handle made by an earlier Bind, with the system's largest backlog.
  if (::listen(use.fd, SOMAXCONN) != 0) return Done(errno);
  ReadLocal(use.fd);
  return Done(0);
}

TFd TBlockSocket::Accept() {
  TUse use(*this);
  if (use.fd < 0) {
    Done(kSockErrNotOpen);
    return TFd();
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  TFd fd;
  do {
    // The accepted descriptor is handed to the caller, and remote_ records the client's address.
    fd = TFd(::accept4(use.fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC));
  } while (!fd.Valid() && errno == EINTR);
  if (!fd.Valid()) {
    Done(errno);
    return TFd();
  }
  {
    std::lock_guard<std::mutex> g(addrMutex_);
    remote_ = FromSockaddr(sa);
  }
  Done(0);
  return fd;
}

namespace {

// One descriptor held back for refusing connections when none is left.
// Never closed at the process end: a server thread may still use it.
struct TSpareFd {
  std::mutex mutex;
  TFd fd;
};
TSpareFd& Spare() {
  static auto* spare = new TSpareFd;
  return *spare;
}
TFd OpenSpare() { return TFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

void RaiseDescriptorLimit() {
  rlimit lim{};
  // The soft descriptor limit is raised to the hard one. A failure is ignored, and the spare is
  // opened either way.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::lock_guard<std::mutex> g(Spare().mutex);
  if (!Spare().fd.Valid()) Spare().fd = OpenSpare();
}

bool RefuseWaitingConnection(int listenFd) {
  if (listenFd < 0) return false;
  std::lock_guard<std::mutex> g(Spare().mutex);
  // Closing the spare frees one descriptor number, so accept4 can succeed even at the limit. The
  // mutex keeps two threads from competing for that one slot.
  Spare().fd.Reset();
  bool refused = false;
  // A zero time-out makes this return at once when nothing waits, instead of blocking in accept.
  pollfd p{listenFd, POLLIN, 0};
  // Taken and closed at once.
  if (::poll(&p, 1, 0) == 1) refused = TFd(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)).Valid();
  // The spare is taken back at once for the next refusal.
  Spare().fd = OpenSpare();
  return refused;
}

bool TBlockSocket::RefuseOne() {
  TUse use(*this);
  // Without a handle, fd is -1 and nothing is refused.
  return RefuseWaitingConnection(use.fd);
}

bool TBlockSocket::WaitReadable(int timeoutMs) {
  TUse use(*this);
  if (use.fd < 0) {
    Done(kSockErrNotOpen);
    return false;
  }
  const int r = PollFor(use.fd, POLLIN, timeoutMs);
  if (r < 0) {
    Done(errno);
    return false;
  }
  // A time-out is recorded as kSockErrTimedOut, and the call only returns false.
  Done(r == 0 ? kSockErrTimedOut : 0);
  return r > 0;
}

int32_t TBlockSocket::RecvPacket(int timeoutMs, TRecvBuffer& buf, size_t& len, TSockAddr* from) {
  len = 0;
  TUse use(*this);
  if (use.fd < 0) return Done(kSockErrNotOpen);
  // One blocking call per packet: the wait is the handle's receive time-out,
  // set only when it changes (a connection thread always waits as long).
  int flags = 0;
  // A zero or negative time-out reads without waiting. A positive one sets SO_RCVTIMEO, for
  // example 500 ms as 0 s and 500000 µs, and recvTimeoutMs_ remembers it so the option is set only
  // when it changes.
  if (timeoutMs <= 0) {
    flags = MSG_DONTWAIT;
  } else if (recvTimeoutMs_.load() != timeoutMs) {
    const timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (::setsockopt(use.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Done(errno);
    recvTimeoutMs_.store(timeoutMs);
  }
  // The largest datagram, and a fair share of what a stream has waiting.
  constexpr size_t kMax = TRecvBuffer::kSize;
  uint8_t* const data = buf.Data();
  ssize_t n;
  if (IsTcp()) {
    do {
      n = ::recv(use.fd, data, kMax, flags);
    } while (n < 0 && errno == EINTR);
    // A zero-length read on a stream is the peer's close.
    if (n == 0) return Done(kSockErrPeerClosed);
  } else {
    sockaddr_in sa{};
    socklen_t salen = sizeof sa;
    do {
      n = ::recvfrom(use.fd, data, kMax, flags, reinterpret_cast<sockaddr*>(&sa), &salen);
    } while (n < 0 && errno == EINTR);
    // A socket we shut down ourselves returns without a sender.
    if (n >= 0 && salen >= sizeof sa && sa.sin_family == AF_INET) {
      const TSockAddr sender = FromSockaddr(sa);
      if (from != nullptr) *from = sender;
      // With followSender_ set, later SendBuffer calls go back to whoever sent last.
      if (followSender_.load()) {
        std::lock_guard<std::mutex> g(addrMutex_);
        remote_ = sender;
      }
    }
  }
  // A receive time-out and an empty non-blocking socket both come back as kSockErrTimedOut.
  if (n < 0) return Done(errno == EAGAIN || errno == EWOULDBLOCK ? kSockErrTimedOut : errno);
  len = static_cast<size_t>(n);
  return Done(0);
}

int32_t TBlockSocket::SendBuffer(const void* data, size_t len, TSockAddr* sentTo, int64_t deadlineMs) {
  TUse use(*this);
  if (use.fd < 0) return Done(kSockErrNotOpen);
  const auto* p = static_cast<const uint8_t*>(data);
  if (IsTcp()) {
    // Senders may hold a shared lock: a peer that stops reading must not
    // hold them longer than the bound.
    if (deadlineMs < 0) deadlineMs = MonotonicMs() + kStreamSendBoundMs;
    size_t sent = 0;
    // A negative deadline has just been set to now plus kStreamSendBoundMs. WriteAll calls the
    // lambda whenever the socket is full: it gives kSockErrTimedOut once the deadline passes, the
    // poll's errno on failure, and 0 to try again.
    return Done(WriteAll(use.fd, p, len, true, sent, [&] {
      const int64_t left = deadlineMs - MonotonicMs();
      if (left <= 0) return static_cast<int>(kSockErrTimedOut);
      return PollFor(use.fd, POLLOUT, static_cast<int>(left)) < 0 ? errno : 0;
    }));
  }
  // A datagram goes to the current remote_, and sentTo tells the caller which address that was.
  const TSockAddr to = Remote();
  if (sentTo != nullptr) *sentTo = to;
  return SendDatagram(use.fd, p, len, to);
}

int32_t TBlockSocket::SendTo(const void* data, size_t len, const TSockAddr& to) {
  // to also becomes the remote, so a later SendBuffer goes to the same peer.
  if (to.Port < 0 || to.Port > 65535) return Done(kSockErrBadPort);
  {
    std::lock_guard<std::mutex> g(addrMutex_);
    remote_ = to;
  }
  TUse use(*this);
  if (use.fd < 0) return Done(kSockErrNotOpen);
  return SendDatagram(use.fd, data, len, to);
}

int32_t TBlockSocket::SendDatagram(int fd, const void* data, size_t len, const TSockAddr& to) {
  const sockaddr_in sa = ToSockaddr(to.Ip, to.Port);
  ssize_t n;
  do {
    // Retried only on EINTR; any other failure becomes the result code.
    n = ::sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (n < 0 && errno == EINTR);
  return Done(n < 0 ? errno : 0);
}

int32_t TBlockSocket::SetRemote(const std::string& ip, const std::string& port) {
  TSockAddr a;
  // Only records the address; no connect is made.
  if (const int32_t rc = ResolveAddr(ip, port, a); rc != 0) return Done(rc);
  std::lock_guard<std::mutex> g(addrMutex_);
  remote_ = a;
  return Done(0);
}

namespace {

int32_t Membership(int fd, int option, uint32_t group, uint32_t iface) {
  ip_mreq m{};
  // Both addresses go to the kernel in network order.
  m.imr_multiaddr.s_addr = htonl(group);
  m.imr_interface.s_addr = htonl(iface);
  return ::setsockopt(fd, IPPROTO_IP, option, &m, sizeof m) == 0 ? 0 : errno;
}

}  // namespace

int32_t TBlockSocket::ChangeMembership(int option, const std::string& group, const std::string& iface) {
  uint32_t g = 0;
  if (const int32_t rc = ResolveIpv4(group, g); rc != 0) return Done(rc);
  uint32_t i = INADDR_ANY;
  if (!iface.empty()) {
    if (const int32_t rc = ResolveIpv4(iface, i); rc != 0) return Done(rc);
  } else {
    // A socket bound to one of our unicast addresses joins on that interface.
    const uint32_t local = Local().Ip;
    if (local != 0 && (local >> 28) != 0xE) i = local;
  }
  TUse use(*this);
  if (use.fd < 0) return Done(kSockErrNotOpen);
  return Done(Membership(use.fd, option, g, i));
}

int32_t TBlockSocket::AddMulticast(const std::string& group, const std::string& iface) {
  return ChangeMembership(IP_ADD_MEMBERSHIP, group, iface);
}

int32_t TBlockSocket::DropMulticast(const std::string& group, const std::string& iface) {
  return ChangeMembership(IP_DROP_MEMBERSHIP, group, iface);
}

int32_t TBlockSocket::Attach(TFd attached) {
  const int fd = attached.Get();
  {
    std::unique_lock<std::mutex> lk(handleMutex_);
    // A Close under way is waited out so that it cannot reset the attached descriptor.
    handleCv_.wait(lk, [this] { return !closing_; });
    fd_ = std::move(attached);  // only an unused object is ever attached to
    // 0 makes the next RecvPacket with a positive time-out set SO_RCVTIMEO on this descriptor.
    recvTimeoutMs_.store(0);
  }
  // An invalid descriptor still replaces the handle, and the call then reports kSockErrNotOpen.
  if (fd < 0) return Done(kSockErrNotOpen);
  ReadLocal(fd);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // The peer address is read from the descriptor itself, so an accepted connection learns its
  // client.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Done(errno);
  std::lock_guard<std::mutex> g(addrMutex_);
  remote_ = FromSockaddr(sa);
  return Done(0);
}

TSockAddr TBlockSocket::Local() const {
  // A UDP socket gets its local port with its first datagram: ask again.
  TUse use(*this);
  if (use.fd >= 0) const_cast<TBlockSocket*>(this)->ReadLocal(use.fd);
  std::lock_guard<std::mutex> g(addrMutex_);
  return local_;
}

TSockAddr TBlockSocket::Remote() const {
  std::lock_guard<std::mutex> g(addrMutex_);
  return remote_;
}

bool TBlockSocket::HasHandle() const {
  std::lock_guard<std::mutex> g(handleMutex_);
  return fd_.Valid() && !closing_;
}

void TBlockSocket::Close() {
  std::unique_lock<std::mutex> lk(handleMutex_);
  // A second Close waits for the first to finish and then returns without doing anything more.
  if (closing_) {
    handleCv_.wait(lk, [this] { return !closing_; });
    return;
  }
  if (!fd_.Valid()) return;
  closing_ = true;
  // Wakes every call blocked on the handle (poll, recv, accept, send);
  // unconnected UDP sockets report ENOTCONN but are woken all the same.
  ::shutdown(fd_.Get(), SHUT_RDWR);
  // Waits until every TUse has gone, so the descriptor is never closed under a running call.
  handleCv_.wait(lk, [this] { return users_ == 0; });
  fd_.Reset();
  closing_ = false;
  // Wakes EnsureHandle, Attach and any second Close that wait for closing_ to clear.
  handleCv_.notify_all();
}

void TBlockSocket::Interrupt() {
  TUse use(*this);
  // Unlike Close, this keeps the handle; blocked calls and later ones find it shut down.
  if (use.fd >= 0) ::shutdown(use.fd, SHUT_RDWR);
}

std::string TBlockSocket::ErrorText(int32_t code) {
  switch (code) {
    case 0: return "";
    case kSockErrHostNotFound: return "Host not found";
    case kSockErrBadPort: return "Invalid port";
    default: break;
  }
  char buf[256] = {};
  // Other codes are errno values, and their text comes from strerror_r.
  return ::strerror_r(code, buf, sizeof buf);
}

std::string TriedText(const char* verb, const std::string& host, const std::string& port) {
  // TriedText("connect", "host", "80") gives "connect host:80".
  return std::string(verb) + " " + host + ":" + port;
}

}  // namespace tarvex
