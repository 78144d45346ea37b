// Connection layer benchmark on 127.0.0.1:
//  1. datagrams per second delivered through a TUDPServer data callback;
//  2. a TTCPServer serving 1000 simultaneous clients that each get their
//     messages echoed: time to accept them all, echo round trips per second,
//     peak thread count and resident memory, and how long the server's
//     destruction takes until every thread has ended.
// Stops by itself well within a minute.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/worker_thread.h"
#include "net/nxNetwork.h"
#include "bench/bench_sampler.h"
#include "tests/support/loopback.h"

using namespace tarvex;
using Clock = std::chrono::steady_clock;

namespace {

using tarvex::test::Loopback;
using tarvex::bench::ProcStatus;
using tarvex::bench::TSampler;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Two sender threads flood the server's port with datagrams of payload bytes for the given seconds
// while the data callback counts each arrival; the rate divides that count by the time elapsed,
// including the drain pause.
void UdpBench(size_t payload, double seconds) {
  std::atomic<int64_t> got{0};
  // The destination below comes from GetLocalPort, not from the "0" passed here.
  TUDPServer srv("0");
  srv.OnData = [&got](TConnection*, const uint8_t*, int32_t, int32_t, uint32_t, int32_t) {
    got.fetch_add(1, std::memory_order_relaxed);
  };
  if (!srv.Open()) {
    std::printf("udp: open failed: %s\n", srv.LastErrorText().c_str());
    return;
  }
  const sockaddr_in to = Loopback(srv.GetLocalPort());
  std::atomic<bool> stop{false};
  std::atomic<int64_t> sent{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i) {
    senders.emplace_back([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      const std::string msg(payload, 'x');
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // Only sends that the kernel accepted are counted, so sent minus got is what the receiving
        // socket's queue dropped before the callback saw it.
        if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++n;
      }
      // Each thread adds its own count once, after its loop, so the hot loop touches no shared
      // counter.
      sent += n;
      ::close(fd);
    });
  }
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : senders) t.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the queue drain
  // The elapsed time includes the 200 ms drain, so 3 s of sending gives about 3.2 s, and the
  // reported rate is slightly below the rate during sending.
  const double el = Seconds(t0, Clock::now());
  std::printf("udp %4zu B: %10.0f datagrams/s delivered to the callback (%lld of %lld sent, %.1f%% lost in the kernel queue)\n",
              payload, got / el, static_cast<long long>(got.load()), static_cast<long long>(sent.load()),
              sent > 0 ? 100.0 * static_cast<double>(sent - got) / static_cast<double>(sent) : 0.0);
}

void TcpBench(int clients, double echoSeconds) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Both ends of each connection live in this process, so each client costs two descriptors, plus
  // 64 spare: 1000 clients need 2064. The raise is capped at the hard limit; if it is too low,
  // connects fail and the loop below stops early.
  if (rl.rlim_cur < static_cast<rlim_t>(2 * clients + 64)) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2 * clients + 64);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Read before the server starts, so the peak can be compared with the process's own threads.
  const long baseThreads = ProcStatus("Threads");
  TSampler sampler;
  auto srv = std::make_unique<TTCPServer>("127.0.0.1", "0");
  TTCPServer* s = srv.get();
  srv->MaxClients = clients + 10;
  std::atomic<int> joined{0};
  srv->OnEvent = [&joined](TConnection*, TConnectionEvent ev, int32_t, uint32_t, int32_t) {
    if (ev == ceJoined) ++joined;
  };
  // Captures the raw pointer because srv is a unique_ptr; every received chunk is sent back to the
  // same connection id.
  srv->OnData = [s](TConnection*, const uint8_t* p, int32_t n, int32_t id, uint32_t, int32_t) {
    s->SendBuffer(id, p, n);
  };
  if (!srv->Open()) {
    std::printf("tcp: open failed: %s\n", srv->LastErrorText().c_str());
    return;
  }
  const sockaddr_in to = Loopback(srv->GetLocalPort());

  const auto t0 = Clock::now();
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The first failed connect ends the loop, and every later step works with fds.size() rather
    // than clients.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      std::printf("tcp: connect %d failed: %s\n", i, std::strerror(errno));
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Waits up to 20 s for one ceJoined event per connected client; the accept time also includes
  // the connect loop.
  while (joined < static_cast<int>(fds.size()) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double acceptSecs = Seconds(t0, Clock::now());
  std::printf("tcp: %d of %d clients joined in %.2f s (%d connected)\n", joined.load(), clients, acceptSecs,
              static_cast<int>(fds.size()));

  // Echo rounds: every client sends 32 bytes and waits for them back.
  const int ep = ::epoll_create1(0);
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
  }
  const char msg[33] = "0123456789abcdef0123456789abcdef";
  std::vector<size_t> pending(fds.size(), 0);
  int64_t echoes = 0, rounds = 0;
  const auto e0 = Clock::now();
  const auto eEnd = e0 + std::chrono::duration<double>(echoSeconds);
  bool stalled = false;
  while (Clock::now() < eEnd && !stalled) {
    for (size_t i = 0; i < fds.size(); ++i) {
      // open still counts a client whose send fell short. Its pending stays 0, so its echo is
      // never counted, and the round can only end at the 10 s deadline, which marks it stalled.
      if (::send(fds[i], msg, 32, MSG_NOSIGNAL) == 32) pending[i] = 32;
    }
    size_t open = fds.size();
    const auto roundDeadline = Clock::now() + std::chrono::seconds(10);
    while (open > 0) {
      epoll_event ev[256];
      // The 100 ms timeout lets the round deadline be checked even when no events arrive.
      const int n = ::epoll_wait(ep, ev, 256, 100);
      for (int k = 0; k < n; ++k) {
        const uint32_t i = ev[k].data.u32;
        char buf[256];
        const ssize_t r = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
        if (r <= 0 || pending[i] == 0) continue;
        // Echoes may arrive split: 20 then 12 bytes takes pending from 32 to 12 to 0, and only
        // then does the client count as done. Bytes read once pending is 0 are discarded.
        pending[i] -= std::min(pending[i], static_cast<size_t>(r));
        if (pending[i] == 0) {
          --open;
          ++echoes;
        }
      }
      if (Clock::now() > roundDeadline) {
        stalled = true;
        break;
      }
    }
    // A stalled round is still counted, and it also ends the outer loop.
    ++rounds;
  }
  const double echoSecs = Seconds(e0, Clock::now());
  std::printf("tcp: %lld echo round trips in %.2f s = %.0f/s (%lld rounds of %zu clients, %.2f ms per round)%s\n",
              static_cast<long long>(echoes), echoSecs, echoes / echoSecs, static_cast<long long>(rounds), fds.size(),
              rounds > 0 ? 1000.0 * echoSecs / static_cast<double>(rounds) : 0.0, stalled ? " STALLED" : "");
  std::printf("tcp: peak threads %ld (process had %ld before), peak resident memory %.1f MiB\n",
              sampler.PeakThreads(), baseThreads, sampler.PeakRssKb() / 1024.0);

  const auto d0 = Clock::now();
  // The client sockets are still open, so the destructor runs with every connection live; the
  // second figure also includes the wait for the worker threads.
  srv.reset();
  const double destroyMs = 1000.0 * Seconds(d0, Clock::now());
  const bool gone = TWorkerThread::WaitForAll(10000);
  std::printf("tcp: destroying the server took %.2f ms; all %s threads ended %.0f ms after it began\n", destroyMs,
              gone ? "its" : "(NOT all)", 1000.0 * Seconds(d0, Clock::now()));
  ::close(ep);
  for (int fd : fds) ::close(fd);
}

}  // namespace

int main() {
  const auto start = Clock::now();
  UdpBench(64, 3.0);
  UdpBench(1024, 3.0);
  TcpBench(1000, 5.0);
  std::printf("total %.1f s\n", Seconds(start, Clock::now()));
  return 0;
}
