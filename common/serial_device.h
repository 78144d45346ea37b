// One opened serial device: the descriptor with its line settings applied,
// shared by the port component that reads it and the threads that write it.
// It lives as long as any of them holds it; the port shuts it when it closes
// the port, and the read thread marks it lost when the device hangs up or
// disappears. Either state makes writers and waiters return at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/serial_port.h"
#include "common/unique_fd.h"

namespace tarvex {

// How many written bytes still wait in the driver for the line (TIOCOUTQ);
// -1 when the device cannot tell.
using TOutputQuery = std::function<int64_t(int fd)>;
int64_t QueuedOutput(int fd);

class TSerialDevice {
 public:
  // Opens path (never as the controlling terminal) and applies line; on
  // failure nullptr with the reason in *error. Any thread.
  static std::shared_ptr<TSerialDevice> Open(const std::string& path, const TSerialLineSettings& line,
                                             std::string* error);
  // Closes without waiting: output still queued in the driver is discarded
  // first, so that close() never waits on a stopped line (a UART's
  // closing_wait). Any thread (the last holder).
  ~TSerialDevice();
  TSerialDevice(const TSerialDevice&) = delete;
  TSerialDevice& operator=(const TSerialDevice&) = delete;

  const std::string& Path() const { return path_; }
  const TSerialLineSettings& Line() const { return line_; }

  // Writes all len bytes; waits while the line is stopped (flow control or a
  // full output buffer), but not past a time limit of one second plus twice
  // the time the bytes take on the line. Returns the count written, -1 when
  // none could be (shut, lost, error). Writers are served one at a time. Any thread.
  int32_t Write(const void* data, int32_t len);
  // Reads what waits, up to max bytes, without waiting: the count, 0 when
  // nothing waits, -1 when the device is gone (it is then marked lost).
  // The reading thread only (the port's owner thread).
  int64_t ReadSome(char* buf, size_t max);
  // Waits up to ms for input; true when some waits. The reading thread only.
  bool WaitReadable(int ms);

  // Ends every use of the device. Any thread.
  void Shut();
  // Shuts the device, then lets the line take what the driver still holds
  // for it: waits while the query reads bytes queued, at most the time the
  // line needs for those read at the start (plus kDrainSlackMs) and never
  // past notAfterMs. Only what is still queued then is discarded; returns
  // its count, 0 when all went (nothing is discarded then: a
  // pseudo-terminal reads 0 while its bytes still wait for the reader).
  // Input is discarded. A lost device is left as it is. Any thread that
  // holds no lock another thread needs; the first call drains, later ones
  // return 0.
  uint64_t ShutWhenSent(int64_t notAfterMs);
  static constexpr int64_t kDrainSlackMs = 100;
  // Replaces the query of the driver's output queue (a stand-in for tests).
  // Before ShutWhenSent.
  void SetOutputQuery(TOutputQuery query);
  // The device hung up or disappeared. Any thread.
  void MarkLost();
  bool IsShut() const { return shut_.load(std::memory_order_acquire); }
  bool IsLost() const { return lost_.load(std::memory_order_acquire); }
  bool Usable() const { return !IsShut() && !IsLost(); }

  // For the read thread's wait: the device and the descriptor that becomes
  // readable once the device is shut or lost.
  int Fd() const { return fd_.Get(); }
  int WakeFd() const { return wake_.Get(); }

  // Set by the read thread when it has queued a receive event that the
  // owner thread has not taken yet, so that a burst queues one event.
  std::atomic<bool> RxPending{false};

 private:
  TSerialDevice(std::string path, const TSerialLineSettings& line, TFd fd, TFd wake);
  void Wake();

  const std::string path_;
  const TSerialLineSettings line_;
  TFd fd_;
  TFd wake_;  // eventfd, signalled once and never drained
  std::atomic<bool> shut_{false};
  std::atomic<bool> lost_{false};
  std::mutex writeMutex_;
  // Under writeMutex_ (the destructor alone needs none).
  TOutputQuery outputQuery_ = QueuedOutput;
  bool drained_ = false;
};

}  // namespace tarvex
