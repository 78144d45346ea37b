#include "common/serial_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asm/termbits.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/datetime.h"
#include "common/delivery_progress.h"
#include "common/serial_termios.h"

namespace tarvex {
namespace {

// An errno of read(2) or write(2) that means the device is gone.
bool GoneError(int e) { return e == EIO || e == ENXIO || e == ENODEV || e == EBADF; }

}  // namespace

int64_t QueuedOutput(int fd) {
  int n = 0;
  return ioctl(fd, TIOCOUTQ, &n) == 0 ? n : -1;
}

std::shared_ptr<TSerialDevice> TSerialDevice::Open(const std::string& path, const TSerialLineSettings& line,
                                                   std::string* error) {
  TFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    *error = std::strerror(errno);
    return nullptr;
  }
  if (!ApplySerialLine(fd.Get(), line, error)) return nullptr;
  TFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) {
    *error = std::strerror(errno);
    return nullptr;
  }
  return std::shared_ptr<TSerialDevice>(new TSerialDevice(path, line, std::move(fd), std::move(wake)));
}

TSerialDevice::TSerialDevice(std::string path, const TSerialLineSettings& line, TFd fd, TFd wake)
    : path_(std::move(path)), line_(line), fd_(std::move(fd)), wake_(std::move(wake)) {}

TSerialDevice::~TSerialDevice() {
  if (!fd_.Valid()) return;
  // A pseudo-terminal's written bytes wait in its reader's buffer, which a
  // discard of the output would empty: only what the driver still holds
  // goes.
  if (outputQuery_(fd_.Get()) > 0) ioctl(fd_.Get(), TCFLSH, TCOFLUSH);
  ioctl(fd_.Get(), TCFLSH, TCIFLUSH);
}

void TSerialDevice::SetOutputQuery(TOutputQuery query) {
  std::lock_guard<std::mutex> g(writeMutex_);
  outputQuery_ = std::move(query);
}

uint64_t TSerialDevice::ShutWhenSent(int64_t notAfterMs) {
  Shut();
  // A write under way has returned once the lock is ours (Shut woke it).
  std::lock_guard<std::mutex> g(writeMutex_);
  if (drained_ || IsLost()) return 0;
  drained_ = true;
  const int fd = fd_.Get();
  int64_t queued = outputQuery_(fd);
  if (queued > 0) {
    const int64_t lineMs = queued * SerialBitsPerChar(line_) * 1000 / std::max<uint32_t>(line_.Bps, 1);
    const int64_t until = std::min(notAfterMs, MonotonicMs() + lineMs + kDrainSlackMs);
    for (int64_t left = until - MonotonicMs(); queued > 0 && left > 0; left = until - MonotonicMs()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 10)));
      queued = outputQuery_(fd);
    }
  }
  ioctl(fd, TCFLSH, TCIFLUSH);
  if (queued <= 0) return 0;
  ioctl(fd, TCFLSH, TCOFLUSH);
  return static_cast<uint64_t>(queued);
}

void TSerialDevice::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
}

void TSerialDevice::Shut() {
  shut_.store(true, std::memory_order_release);
  Wake();
}

void TSerialDevice::MarkLost() {
  lost_.store(true, std::memory_order_release);
  Wake();
}

int32_t TSerialDevice::Write(const void* data, int32_t len) {
  if (!data || len <= 0) return 0;
  std::lock_guard<std::mutex> g(writeMutex_);
  const int64_t lineMs = static_cast<int64_t>(len) * SerialBitsPerChar(line_) * 1000 / line_.Bps;
  const int64_t until = MonotonicMs() + 1000 + 2 * lineMs;
  if (!Usable()) return -1;
  size_t done = 0, noted = 0;
  const int err = WriteAll(fd_.Get(), data, static_cast<size_t>(len), false, done, [&] {
    // A block that takes seconds at the line's speed is still a delivery
    // that moves: its sender must not count as stalled meanwhile.
    if (done > noted) {
      noted = done;
      NoteDeliveryProgress();
    }
    const int64_t left = until - MonotonicMs();
    if (left <= 0) return ETIMEDOUT;
    pollfd fds[2] = {{fd_.Get(), POLLOUT, 0}, {wake_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) return errno;
    return Usable() ? 0 : ECANCELED;
  });
  if (GoneError(err)) MarkLost();
  return done > 0 ? static_cast<int32_t>(done) : -1;
}

int64_t TSerialDevice::ReadSome(char* buf, size_t max) {
  if (!Usable()) return -1;
  for (;;) {
    const ssize_t n = ::read(fd_.Get(), buf, max);
    if (n > 0) return n;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    // End of file on a tty, or an I/O error: it hung up or went away.
    MarkLost();
    return -1;
  }
}

bool TSerialDevice::WaitReadable(int ms) {
  if (!Usable()) return false;
  pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
  const int64_t until = MonotonicMs() + (ms > 0 ? ms : 0);
  for (;;) {
    const int64_t left = until - MonotonicMs();
    const int rc = ::poll(fds, 2, static_cast<int>(left > 0 ? left : 0));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && (fds[0].revents & POLLIN) && Usable();
  }
}

}  // namespace tarvex
