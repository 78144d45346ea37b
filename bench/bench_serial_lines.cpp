// The real daemon relaying a line mode serial receiver (LineCrLf=1) to a UDP
// peer through a pseudo-terminal: each line's way from the far side's write
// to the peer at 100 and 400 lines a second (below what one sender carries), and
// how many lines a second enter the receive path when the far side writes
// them as fast as it can. Lines of 20 bytes and CR LF. Runs about half a
// minute.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/loopback.h"

namespace {

using tarvex::TFd;
using tarvex::bench::NowNs;
using tarvex::bench::Percentile;
using tarvex::test::LocalPort;

void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t w = write(fd, s.data() + done, s.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else {
      pollfd q{fd, POLLOUT, 0};
      poll(&q, 1, 100);
    }
  }
}

// "L00000042-abcdefghij": 20 bytes carrying their number.
std::string Line(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "L%08d-abcdefghij", i);
  return text;
}

// Datagrams that arrive within ms of silence; each holds a line's number.
void Collect(int fd, int quietMs, const std::function<void(int seq, int64_t ns)>& onLine) {
  char buf[65536];
  for (;;) {
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, quietMs) <= 0) return;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 20 && buf[0] == 'L') onLine(std::atoi(buf + 1), NowNs());
  }
}

// Writes count lines numbered from first at rate lines/s and prints how
// many reached the peer, in order or not, and their way from the write to
// the peer's receive.
void Way(int master, int peer, int first, int count, double rate) {
  std::vector<int64_t> sent(count, 0), got(count, 0);
  const auto note = [&](int seq, int64_t ns) {
    if (seq >= first && seq - first < count) got[seq - first] = ns;
  };
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing) Collect(peer, 100, note);
    Collect(peer, 2000, note);
  });
  const int64_t start = NowNs();
  for (int i = 0; i < count; ++i) {
    tarvex::bench::SleepUntilNs(start + static_cast<int64_t>(i * 1e9 / rate));
    sent[i] = NowNs();
    WriteAll(master, Line(first + i) + "\r\n");
  }
  writing = false;
  reader.join();
  std::vector<double> way;
  int arrived = 0;
  bool inOrder = true;
  int64_t lastGot = 0;
  for (int i = 0; i < count; ++i) {
    if (got[i] == 0) continue;
    ++arrived;
    way.push_back(static_cast<double>(got[i] - sent[i]) / 1e6);
    if (got[i] < lastGot) inOrder = false;
    lastGot = got[i];
  }
  std::printf("at %.0f lines/s for %.0f s: %d of %d lines at the peer%s, the line's way p50 %.2f ms, p99 %.2f ms, "
              "max %.2f ms\n",
              rate, count / rate, arrived, count, inOrder ? " in order" : " OUT OF ORDER", Percentile(way, 0.5),
              Percentile(way, 0.99), Percentile(way, 1.0));
}

// The blocks the receiver took in so far, from the control server's
// STATISTICS answer; -1 when it did not answer.
int64_t Received(int ctrl) {
  static const TFd asker = tarvex::test::UdpSocket();
  tarvex::test::SendTo(asker.Get(), ctrl, "STATISTICS");
  const std::string answer = tarvex::test::Receive(asker.Get(), 2000);
  const size_t at = answer.find("Receiver_1 msg_cnt: ");
  return at == std::string::npos ? -1 : std::atoll(answer.c_str() + at + 20);
}

}  // namespace

int main() {
  std::string slave;
  const int master = tarvex::bench::OpenPtyMaster(&slave);
  if (master < 0) return 1;
  TFd peer = tarvex::bench::BigUdpSocket();
  const int ctrl = tarvex::test::FreePort();
  const std::string ini = tarvex::bench::WriteTempIni(
      "serial-lines", "[General]\nNoOfReceivers=1\nNoOfSenders=1\nCtrlAct=1\nCtrlPort=" + std::to_string(ctrl) +
                          "\n[Receiver_1]\nProtocol=2\n[Serial_R_1]\nLineCrLf=1\nDevice=" + slave +
                          "\n[Sender_1]\nProtocol=0\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort=" +
                          std::to_string(LocalPort(peer.Get())) + "\n");
  tarvex::bench::TChild daemon({tarvex::bench::BesideSelf("tarvex"), "-f", ini});

  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    WriteAll(master, "ping\r\n");
    pollfd q{peer.Get(), POLLIN, 0};
    up = poll(&q, 1, 200) == 1;
  }
  if (!up) {
    std::printf("the daemon did not relay from %s\n", slave.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Collect(peer.Get(), 200, [](int, int64_t) {});

  // The line's way below what one sender carries, and at a quarter of it.
  int next = 0;
  for (const double rate : {100.0, 400.0}) {
    Way(master, peer.Get(), next, static_cast<int>(rate * 15), rate);
    next += static_cast<int>(rate * 15);
  }

  // Throughput: 50,000 lines as fast as the pseudo-terminal takes them,
  // counted as they enter the receive path (the receiver's block count,
  // asked every 5 ms; the console may drop traffic lines of a burst).
  const int burst = 50000;
  std::string text;
  for (int i = 0; i < burst; ++i) text += Line(next + i) + "\r\n";
  const int64_t before = Received(ctrl);
  const int64_t t0 = NowNs();
  std::thread drain([&] { Collect(peer.Get(), 1000, [](int, int64_t) {}); });
  WriteAll(master, text);
  const double writeS = static_cast<double>(NowNs() - t0) / 1e9;
  int64_t in = 0;
  while ((in = Received(ctrl) - before) < burst && NowNs() - t0 < 60000000000LL)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double inS = static_cast<double>(NowNs() - t0) / 1e9;
  drain.join();
  std::printf("line mode throughput: %d lines of 20 bytes written in %.3f s, %lld entered the receive path "
              "after %.3f s: %.0f lines/s\n",
              burst, writeS, static_cast<long long>(in), inS, static_cast<double>(in) / inS);

  daemon.Stop(10000);
  close(master);
  tarvex::bench::RemoveTempIni(ini);
  return 0;
}
