#include "bench/http_relay_run.h"

#include <sched.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/loopback.h"

namespace tarvex::bench {

TUdpSink::TUdpSink(std::string keptPrefix) : fd_(BigUdpSocket()), prefix_(std::move(keptPrefix)) {
  reader_ = std::thread([this] {
    char buf[65536];
    while (!stop_.load()) {
      if (!test::WaitReadable(fd_.Get(), 100)) continue;
      const ssize_t n = recv(fd_.Get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) continue;
      count_.fetch_add(1);
      const std::string_view got(buf, static_cast<size_t>(n));
      if (prefix_.empty() || got.compare(0, prefix_.size(), prefix_) != 0) continue;
      std::lock_guard<std::mutex> g(m_);
      kept_.emplace_back(got);
    }
  });
}

TUdpSink::~TUdpSink() {
  stop_ = true;
  reader_.join();
}

int TUdpSink::Port() const { return test::LocalPort(fd_.Get()); }

std::vector<std::string> TUdpSink::Kept() const {
  std::lock_guard<std::mutex> g(m_);
  return kept_;
}

std::unique_ptr<TChild> StartHttpRelay(const std::string& dir, const std::vector<THttpReceiver>& receivers,
                                       int sinkPort, const std::vector<std::string>& markers,
                                       const std::string& cpus) {
  std::ostringstream ini;
  ini << "[General]\nNoOfReceivers=" << receivers.size() << "\nNoOfSenders=1\n";
  for (size_t i = 0; i < receivers.size(); ++i) {
    const THttpReceiver& r = receivers[i];
    ini << "[Receiver_" << i + 1 << "]\nProtocol=4\nbIpServer=1\nIpAddr=127.0.0.1\nbLogHex=0\nIpPort=" << r.Port
        << "\n[Receiver_Http_" << i + 1 << "]\nHttpUploadAct=1\nHttpRoot=" << r.Root << "\n";
    if (!r.Cert.empty())
      ini << "Https=1\nHttpCertFile=" << r.Cert << "\nHttpPrivKey=" << r.Key << "\nHttpKeyPw=" << r.KeyPw << "\n";
  }
  ini << "[Sender_1]\nProtocol=0\nbIpServer=0\nIpAddr=127.0.0.1\nIpPort=" << sinkPort << "\n";
  const std::string path = dir + "/relay.ini";
  std::ofstream(path) << ini.str();
  std::vector<std::string> argv;
  if (!cpus.empty()) argv = {"/usr/bin/taskset", "-c", cpus};
  for (const std::string& a : {BesideSelf("tarvex"), std::string("-f"), path}) argv.push_back(a);
  return std::make_unique<TChild>(argv, markers);
}

bool WaitServing(int port, const std::string& path, int timeoutMs) {
  const int64_t until = NowNs() + static_cast<int64_t>(timeoutMs) * 1000000;
  while (HttpStatus(port, "GET " + path + " HTTP/1.0\r\n\r\n", 1000) != 200) {
    if (NowNs() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool PinSelf(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream list(cpus);
  std::string range;
  while (std::getline(list, range, ',')) {
    char* end = nullptr;
    const long first = std::strtol(range.c_str(), &end, 10);
    const long last = *end == '-' ? std::strtol(end + 1, &end, 10) : first;
    if (*end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) return false;
    for (long c = first; c <= last; ++c) CPU_SET(static_cast<int>(c), &set);
  }
  return CPU_COUNT(&set) > 0 && sched_setaffinity(0, sizeof set, &set) == 0;
}

double MsSince(int64_t aNs) { return static_cast<double>(NowNs() - aNs) / 1e6; }

}  // namespace tarvex::bench
