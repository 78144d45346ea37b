#include "kestrin_server.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "kestrin.h"

namespace kestrin {

namespace {
// Messages taken from one connection before the others get their turn.
constexpr int kReadsPerTurn = 64;

std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    hex[2 * i] = digits[b >> 4];
    hex[2 * i + 1] = digits[b & 15];
  }
  return hex;
}
}  // namespace

TServer::~TServer() {
  stop_.store(true);
  Wake();
  if (reader_.joinable()) reader_.join();
}

int32_t TServer::Start(const char* id) {
  TAddress address;
  if (const int32_t r = AddressOfId(id, address)) return r;
  std::lock_guard<std::mutex> lock(startMutex_);
  if (listen_.Valid()) return KESTRIN_E_STATE;
  TFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  TFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd.Valid() || !wake.Valid()) return KESTRIN_E_SYS;
  if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address.Addr), address.Len) != 0)
    return errno == EADDRINUSE ? KESTRIN_E_INUSE : KESTRIN_E_SYS;
  if (listen(fd.Get(), 128) != 0) return KESTRIN_E_SYS;
  try {
    buffer_.resize(1 + KESTRIN_MAX_MSG + 1);  // one more: a longer packet fills it
  } catch (const std::bad_alloc&) {
    return KESTRIN_E_NOMEM;
  }
  listen_ = std::move(fd);
  wake_ = std::move(wake);
  try {
    reader_ = std::thread([this] { ReadLoop(); });
  } catch (const std::system_error&) {
    listen_.Reset();
    wake_.Reset();
    return KESTRIN_E_SYS;
  }
  return KESTRIN_OK;
}

bool TServer::PollingOnThisThread() const { return pollingThread_.load() == std::this_thread::get_id(); }

int32_t TServer::Poll(const std::function<void(const char*)>& deliver) {
  if (PollingOnThisThread()) return KESTRIN_E_BUSY;
  std::lock_guard<std::mutex> pollLock(pollMutex_);
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    if (!listen_.Valid()) return KESTRIN_E_STATE;
  }
  std::deque<std::string> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(waiting_);
    waitingBytes_ = 0;
    if (readerBlocked_) {
      readerBlocked_ = false;
      Wake();
    }
  }
  pollingThread_.store(std::this_thread::get_id());
  size_t done = 0;
  try {
    for (; done < batch.size(); ++done) deliver(ToHex(batch[done]).c_str());
  } catch (...) {
    // A callback that throws loses nothing: what it did not take waits again.
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = batch.size(); i > done + 1; --i) {
      waitingBytes_ += batch[i - 1].size();
      waiting_.push_front(std::move(batch[i - 1]));
    }
    pollingThread_.store(std::thread::id());
    return KESTRIN_E_SYS;
  }
  pollingThread_.store(std::thread::id());
  return broken_.load() ? KESTRIN_E_SYS : KESTRIN_OK;
}

bool TServer::Full() const {
  return waiting_.size() >= KESTRIN_MAX_WAITING || waitingBytes_ >= KESTRIN_MAX_WAITING_BYTES;
}

void TServer::Wake() {
  if (wake_.Valid()) {
    const uint64_t one = 1;
    (void)!write(wake_.Get(), &one, sizeof one);
  }
}

void TServer::ReadLoop() {
  std::vector<pollfd> fds;
  while (!stop_.load()) {
    bool full;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      full = Full();
      readerBlocked_ = full;
    }
    fds.clear();
    fds.push_back({wake_.Get(), POLLIN, 0});
    fds.push_back({clients_.size() < KESTRIN_MAX_CLIENTS ? listen_.Get() : -1, POLLIN, 0});
    // A full store leaves the connections out altogether: a hung-up one
    // would otherwise report POLLHUP without end while its packets wait.
    if (!full)
      for (const TFd& c : clients_) fds.push_back({c.Get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      broken_.store(true);
      return;
    }
    if (fds[0].revents) {
      uint64_t count;
      (void)!read(wake_.Get(), &count, sizeof count);
    }
    if (fds[1].revents) AcceptWaiting();
    // Connections accepted just now are polled in the next round.
    std::vector<int> closing;
    for (size_t i = 2; i < fds.size(); ++i)
      if (fds[i].revents && !ReadFrom(fds[i].fd)) closing.push_back(fds[i].fd);
    for (int fd : closing)
      std::erase_if(clients_, [fd](const TFd& c) { return c.Get() == fd; });
  }
}

void TServer::AcceptWaiting() {
  while (clients_.size() < KESTRIN_MAX_CLIENTS) {
    TFd fd(accept4(listen_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.Valid()) {
      // Out of descriptors: the waiting connection stays readable, so give
      // the process a moment instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;  // otherwise none waits (or one gave up meanwhile)
    }
    // A connection of another user is closed before anything is read from it.
    if (!PeerIsSameUser(fd.Get())) continue;
    clients_.push_back(std::move(fd));
  }
}

bool TServer::ReadFrom(int fd) {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (Full()) return true;
    }
    iovec iov{buffer_.data(), buffer_.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;  // the client closed its end
    // Only a program that does not speak this library's packets gets here.
    // A packet that fills the buffer is one byte over the bound even when
    // the kernel had nothing to cut.
    const bool tooLong = (msg.msg_flags & MSG_TRUNC) || static_cast<size_t>(n) >= buffer_.size();
    if (tooLong || static_cast<unsigned char>(buffer_[0]) != kKindMsg) return false;
    std::string text(buffer_.data() + 1, static_cast<size_t>(n) - 1);
    std::lock_guard<std::mutex> lock(mutex_);
    waitingBytes_ += text.size();
    waiting_.push_back(std::move(text));
  }
  return true;
}

}  // namespace kestrin
