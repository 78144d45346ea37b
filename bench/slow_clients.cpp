#include "bench/slow_clients.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "support/loopback.h"

namespace tarvex::bench {

namespace {

const std::string kSlowHeader = "POST /in HTTP/1.0\r\nContent-Length: 4000000\r\n\r\n";

// The peer ended its side, reset the connection or failed it; an answer
// that came without an end (a TLS session ticket) does not count.
bool EndedByPeer(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

struct TSlowClients::TConn {
  TFd Fd;                                    // plain clients and readers
  std::unique_ptr<test::TTlsConnection> Tls;  // TLS clients
  std::string Pending;                       // TLS: sealed bytes not yet sent
  int Socket() const { return Tls ? Tls->Fd() : Fd.Get(); }
};

TSlowClients::TSlowClients(const test::TTlsClientContext& tls, int tlsPort, int plainPort, std::string bigPath,
                           const TSlowCounts& counts)
    : tls_(tls), tlsPort_(tlsPort), plainPort_(plainPort), bigPath_(std::move(bigPath)), counts_(counts) {}

TSlowClients::~TSlowClients() { Stop(); }

const char* TSlowClients::Name(TKind kind) {
  static const char* const names[kKinds] = {"TLS one byte per period after the handshake",
                                            "plain 4,000,000-byte body at one byte per period",
                                            "readers of a large file at one byte per period"};
  return names[kind];
}

void TSlowClients::Start() {
  const int count[kKinds] = {counts_.Tls, counts_.Plain, counts_.Readers};
  std::unique_lock<std::mutex> g(m_);
  opening_ = kKinds;
  for (int k = 0; k < kKinds; ++k)
    threads_.emplace_back([this, k, n = count[k]] { Run(static_cast<TKind>(k), n); });
  cv_.wait(g, [this] { return opening_ == 0; });
}

void TSlowClients::Stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

TSlowReport TSlowClients::Report(TKind kind) const {
  const TCounters& c = counters_[kind];
  return {c.Opened.load(), c.Failed.load(), c.Ended.load(), c.Moved.load()};
}

std::unique_ptr<TSlowClients::TConn> TSlowClients::Open(TKind kind) {
  auto c = std::make_unique<TConn>();
  bool ok = false;
  if (kind == kTls) {
    c->Tls = std::make_unique<test::TTlsConnection>(tls_, tlsPort_, 10000);
    ok = c->Tls->Ok();
    if (ok) c->Pending = c->Tls->Seal(kSlowHeader);
  } else {
    c->Fd = TFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A reader's small window keeps the server's answer waiting on it.
    const int small = 1024;
    if (kind == kReader) setsockopt(c->Fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const sockaddr_in a = test::Loopback(plainPort_);
    ok = connect(c->Fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    const std::string head = kind == kPlain ? kSlowHeader : "GET " + bigPath_ + " HTTP/1.0\r\n\r\n";
    ok = ok && send(c->Fd.Get(), head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  }
  (ok ? counters_[kind].Opened : counters_[kind].Failed).fetch_add(1);
  return ok ? std::move(c) : nullptr;
}

bool TSlowClients::Tick(TKind kind, TConn& c) {
  if (EndedByPeer(c.Socket())) return false;
  char byte = 'x';
  ssize_t n = 0;
  if (kind == kReader) {
    n = recv(c.Socket(), &byte, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  } else {
    // TLS: the record's bytes one by one, then a further record of body.
    if (kind == kTls && c.Pending.empty()) c.Pending = c.Tls->Seal(std::string(1024, 'x'));
    if (kind == kTls) byte = c.Pending[0];
    n = send(c.Socket(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == 1 && kind == kTls) c.Pending.erase(0, 1);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  }
  if (n != 1) return false;
  counters_[kind].Moved.fetch_add(1);
  return true;
}

void TSlowClients::Run(TKind kind, int count) {
  std::vector<std::unique_ptr<TConn>> conns;
  for (int i = 0; i < count; ++i) {
    conns.push_back(Open(kind));
    if (conns.back()) Tick(kind, *conns.back());
  }
  std::unique_lock<std::mutex> g(m_);
  --opening_;
  cv_.notify_all();
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::milliseconds(counts_.PeriodMs);
    if (cv_.wait_until(g, next, [this] { return stop_; })) break;
    g.unlock();
    for (auto& c : conns) {
      if (c && Tick(kind, *c)) continue;
      if (c) counters_[kind].Ended.fetch_add(1);
      c = Open(kind);
      if (c) Tick(kind, *c);
    }
    g.lock();
  }
}

}  // namespace tarvex::bench
