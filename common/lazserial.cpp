#include "common/lazserial.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

#include "common/datetime.h"
#include "common/worker_thread.h"

namespace tarvex {

// Queued events reach the port through this link; the port clears it when
// it goes, so an event queued for a port that is gone does nothing.
struct TLazSerial::TLink {
  TLazSerial* Port;
};

namespace {

// Waits on the device and queues an event for each burst of input and one
// when the device hangs up or disappears. It holds the device, never the
// port, and ends when the device is shut or lost.
class TSerialReadThread : public TWorkerThread {
 public:
  using TNotify = std::function<void(bool lost)>;
  TSerialReadThread(std::shared_ptr<TSerialDevice> dev, TNotify notify)
      : TWorkerThread("SERIAL " + dev->Path() + " read", TPriority::Normal),
        dev_(std::move(dev)),
        notify_(std::move(notify)) {}

 protected:
  void Execute() override {
    Wait();
    // Lost here, or by a read or write of another thread: tell the owner
    // once. A device its owner shut is not reported.
    if (dev_->IsLost() && !dev_->IsShut()) notify_(true);
  }
  void OnUnhandled(const std::string&) noexcept override {
    dev_->MarkLost();
    try {
      if (!dev_->IsShut()) notify_(true);
    } catch (...) {
    }
  }

 private:
  void Wait() {
    TFd ep(epoll_create1(EPOLL_CLOEXEC));
    // Edge-triggered: input that the owner leaves unread raises no new
    // event until more arrives, so a port nobody reads costs nothing.
    epoll_event dev{};
    dev.events = EPOLLIN | EPOLLET;
    dev.data.fd = dev_->Fd();
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = dev_->WakeFd();
    if (!ep.Valid() || epoll_ctl(ep.Get(), EPOLL_CTL_ADD, dev_->Fd(), &dev) != 0 ||
        epoll_ctl(ep.Get(), EPOLL_CTL_ADD, dev_->WakeFd(), &wake) != 0)
      return dev_->MarkLost();
    while (!Terminated() && dev_->Usable()) {
      epoll_event ev[2];
      const int n = epoll_wait(ep.Get(), ev, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return dev_->MarkLost();
      for (int i = 0; i < n; ++i) {
        if (ev[i].data.fd != dev_->Fd()) continue;
        if ((ev[i].events & EPOLLIN) && !dev_->RxPending.exchange(true)) notify_(false);
        if (ev[i].events & (EPOLLHUP | EPOLLERR)) return dev_->MarkLost();
      }
    }
  }

  const std::shared_ptr<TSerialDevice> dev_;
  const TNotify notify_;
};

}  // namespace

TLazSerial::TLazSerial(PSerialPort settings, TSyncQueue& queue)
    : settings_(settings ? std::move(settings) : std::make_shared<TSerialPort>()),
      queue_(queue),
      link_(std::make_shared<TLink>(TLink{this})) {}

TLazSerial::~TLazSerial() {
  link_->Port = nullptr;
  OnStatus = nullptr;
  OnRxData = nullptr;
  CloseDevice(MonotonicMs());
}

void TLazSerial::Status(THookSerialReason reason, const std::string& value) {
  if (OnStatus) OnStatus(*this, reason, value);
}

bool TLazSerial::Open() {
  if (device_) CloseTelling(INT64_MAX);
  const std::string path = settings_->Device;
  auto fail = [&](std::string error) {
    openError_ = std::move(error);
    Status(HR_Wait, path + ": " + openError_);
    return false;
  };
  TSerialLineSettings line;
  std::string error;
  if (!ResolveSerialSettings(*settings_, &line, &error)) return fail(error);
  device_ = TSerialDevice::Open(path, line, &error);
  if (!device_) return fail(error);
  lineMode_ = settings_->RcvLineCRLF;
  rx_.clear();
  rxHead_ = 0;
  StartReadThread();
  if (!Active()) {
    CloseDevice(MonotonicMs());
    return fail("no read thread");
  }
  openError_.clear();
  Status(HR_Connect, path);
  return true;
}

void TLazSerial::StartReadThread() {
  std::weak_ptr<TLink> link = link_;
  std::weak_ptr<TSerialDevice> weakDev = device_;
  TSyncQueue* queue = &queue_;
  auto notify = [queue, link, weakDev](bool lost) {
    queue->Post([link, weakDev, lost] {
      const auto l = link.lock();
      const auto dev = weakDev.lock();
      if (l && l->Port && dev) l->Port->OnDeviceEvent(dev, lost ? TEvent::Lost : TEvent::Rx);
    });
  };
  auto thread = TWorkerThread::Make<TSerialReadThread>(device_, std::move(notify));
  if (!thread->Start()) device_->MarkLost();
}

uint64_t TLazSerial::CloseDevice(int64_t notAfterMs) {
  const uint64_t discarded = device_ ? device_->ShutWhenSent(notAfterMs) : 0;
  device_.reset();
  rx_.clear();
  rxHead_ = 0;
  return discarded;
}

void TLazSerial::CloseTelling(int64_t notAfterMs) {
  const std::string path = device_->Path();
  if (const uint64_t discarded = CloseDevice(notAfterMs))
    Status(HR_Wait, path + ": " + std::to_string(discarded) + " bytes still queued at close, discarded");
}

void TLazSerial::Close(int64_t notAfterMs) {
  if (!device_) return;
  const std::string path = device_->Path();
  CloseTelling(notAfterMs);
  Status(HR_SerialClose, path);
}

void TLazSerial::CloseLost() {
  if (!device_ || !device_->IsLost()) return;
  Status(HR_Wait, device_->Path() + ": device lost");
  Close();
}

bool TLazSerial::Active() const { return device_ && device_->Usable(); }

std::shared_ptr<TSerialDevice> TLazSerial::Device() const { return device_; }

void TLazSerial::OnDeviceEvent(const std::shared_ptr<TSerialDevice>& dev, TEvent e) {
  if (dev != device_) return;  // an event of an earlier opening
  if (e == TEvent::Lost) return CloseLost();
  dev->RxPending.store(false);
  const uint64_t before = handedOut_;
  if (OnRxData) OnRxData(*this);
  // The read thread reports only new input. What the handler left behind
  // after taking some (a time limit, one line per event) gets an event of
  // its own; what it did not touch at all waits for more input.
  if (dev == device_ && handedOut_ != before && DataAvailable(0) && !dev->RxPending.exchange(true)) {
    std::weak_ptr<TLink> link = link_;
    std::weak_ptr<TSerialDevice> weakDev = dev;
    queue_.Post([link, weakDev] {
      const auto l = link.lock();
      const auto d = weakDev.lock();
      if (l && l->Port && d) l->Port->OnDeviceEvent(d, TEvent::Rx);
    });
  }
}

size_t TLazSerial::LineEnd() const {
  const size_t at = rx_.find('\n', rxHead_);
  return at == std::string::npos ? at : at - rxHead_;
}

size_t TLazSerial::LineLength(size_t end) const {
  return (end > 0 && rx_[rxHead_ + end - 1] == '\r') ? end - 1 : end;
}

// A line mode port looks one byte past kMaxLine: the CR LF behind a line of
// kMaxLine - 1 bytes must be seen to hand that line out whole.
size_t TLazSerial::FillCap() const { return lineMode_ ? kMaxLine + 1 : kReadChunk; }

bool TLazSerial::Deliverable() const {
  if (!lineMode_) return Buffered() > 0;
  return LineEnd() != std::string::npos || Buffered() > kMaxLine;
}

// Moves waiting input into rx_ until it holds atMost bytes not handed out;
// true when any came.
bool TLazSerial::Fill(size_t atMost) {
  rx_.erase(0, rxHead_);
  rxHead_ = 0;
  bool got = false;
  char buf[4096];
  while (device_ && rx_.size() < atMost) {
    const size_t want = std::min(sizeof buf, atMost - rx_.size());
    const int64_t n = device_->ReadSome(buf, want);
    if (n <= 0) break;
    rx_.append(buf, static_cast<size_t>(n));
    got = true;
  }
  return got;
}

bool TLazSerial::DataAvailable(int waitMs) {
  if (!device_) return false;
  const size_t cap = FillCap();
  if (Deliverable()) return true;
  Fill(cap);
  const int64_t until = MonotonicMs() + (waitMs > 0 ? waitMs : 0);
  while (!Deliverable()) {
    const int64_t left = until - MonotonicMs();
    if (left <= 0 || !device_->WaitReadable(static_cast<int>(left))) break;
    Fill(cap);
  }
  return Deliverable();
}

std::string TLazSerial::ReadData() {
  if (!device_) return "";
  if (!Deliverable()) Fill(FillCap());
  size_t take = 0, keep = 0;  // bytes taken from rx_, of which handed out
  if (!lineMode_) {
    take = keep = std::min(Buffered(), kReadChunk);
  } else if (const size_t end = LineEnd(); end != std::string::npos && LineLength(end) < kMaxLine) {
    take = end + 1;
    keep = LineLength(end);
  } else if (Buffered() >= kMaxLine) {
    // A piece of a longer line, never with its line end: that comes after.
    take = keep = kMaxLine;
  }
  std::string out = rx_.substr(rxHead_, keep);
  rxHead_ += take;
  if (rxHead_ == rx_.size()) {
    rx_.clear();
    rxHead_ = 0;
  }
  handedOut_ += take;
  return out;
}

int32_t TLazSerial::WriteData(const void* data, int32_t len) { return device_ ? device_->Write(data, len) : -1; }

}  // namespace tarvex
