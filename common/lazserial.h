// The serial port component: opens a device with the settings stored on
// its TSerialPort, reads it (one line in line mode, else what waits) and
// reports arriving data and status changes as events on the thread that
// serves its synchronised-call queue (the main thread for MainQueue()).
//
// A read thread waits on the descriptor and queues one receive event per
// burst of input; an idle port costs nothing. When the device hangs up or
// disappears the port closes itself, so a later Open can find it again.
//
// Threads: everything here runs on the queue's owner thread (create, open,
// close, read, write, destroy, and the events). Other threads write through
// the TSerialDevice that Device() hands out. The queue must outlive the
// port's read threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/serial_device.h"
#include "common/serial_port.h"
#include "common/sync_queue.h"

namespace tarvex {

enum THookSerialReason : int32_t {
  HR_SerialClose = 0,
  HR_Connect = 1,
  HR_CanRead = 2,
  HR_CanWrite = 3,
  HR_ReadCount = 4,
  HR_WriteCount = 5,
  HR_Wait = 6,
};

class TLazSerial;
using TSerialRxEvent = std::function<void(TLazSerial& sender)>;
using TSerialStatusEvent = std::function<void(TLazSerial& sender, THookSerialReason reason, const std::string& value)>;

class TLazSerial {
 public:
  // Line mode hands out lines of up to kMaxLine - 1 bytes whole; a longer
  // line comes in pieces of kMaxLine bytes without its end, then as a
  // shorter last piece (perhaps empty) with its end.
  static constexpr size_t kMaxLine = 65535;

  // settings stay shared with the configuration and are read at each Open.
  explicit TLazSerial(PSerialPort settings, TSyncQueue& queue = MainQueue());
  // Closes without a status event and without waiting: what the driver
  // still holds for the line is discarded.
  ~TLazSerial();
  TLazSerial(const TLazSerial&) = delete;
  TLazSerial& operator=(const TLazSerial&) = delete;

  TSerialPort& Settings() { return *settings_; }
  // Event handlers; assign them before Open.
  TSerialRxEvent OnRxData;
  TSerialStatusEvent OnStatus;

  // Opens the device named by the settings and applies them. Settings out
  // of their tables, or that the device does not take, are refused: false,
  // with the reason as an HR_Wait status event; so is a device that does not
  // open. Success raises HR_Connect. An open port is closed first.
  bool Open();
  // Why the last Open failed, without the device's name ("No such file or
  // directory", "the device does not take 7 data bits"); "" after one
  // that succeeded.
  const std::string& OpenError() const { return openError_; }
  // Line mode as the port was opened (the setting RcvLineCRLF).
  bool LineMode() const { return lineMode_; }
  // Closes (HR_SerialClose when it was open). The line first takes what
  // the driver still holds for it, until the time it needs for that and
  // never past notAfterMs (TSerialDevice::ShutWhenSent); what is left then
  // is discarded and told first, as an HR_Wait status event
  // "<device>: 312 bytes still queued at close, discarded".
  void Close(int64_t notAfterMs = INT64_MAX);
  // A device that was lost while its loss event still waits in the queue
  // (the caller came first): told and closed as that event would do it, so
  // the loss is never closed without its lines. Main thread.
  void CloseLost();
  // Open, and the device has not been lost.
  bool Active() const;

  // Whether input waits: in line mode a whole line (or a piece of kMaxLine
  // bytes of a longer one), else any byte. Waits up to waitMs for it.
  bool DataAvailable(int waitMs = 0);
  // Line mode: the next whole line without its line end (LF, or CR LF), or
  // the next piece of an over-long line (see kMaxLine), or "" when none is
  // complete yet. Otherwise what waits, at most kReadChunk bytes. "" when
  // the port is closed.
  std::string ReadData();
  // Writes all bytes; the count written, -1 when none could be.
  int32_t WriteData(const void* data, int32_t len);
  // The open device, for threads that write to it; nullptr while closed.
  // Holding it does not keep the port open.
  std::shared_ptr<TSerialDevice> Device() const;

  static constexpr size_t kReadChunk = 16384;

 private:
  struct TLink;
  enum class TEvent { Rx, Lost };
  void StartReadThread();
  void OnDeviceEvent(const std::shared_ptr<TSerialDevice>& dev, TEvent e);
  void Status(THookSerialReason reason, const std::string& value);
  bool Fill(size_t atMost);
  bool Deliverable() const;
  // The offset from rxHead_ of the next line end, npos when none waits.
  size_t LineEnd() const;
  // The length of the line that ends at end (from rxHead_), without its CR.
  size_t LineLength(size_t end) const;
  size_t Buffered() const { return rx_.size() - rxHead_; }
  size_t FillCap() const;  // how much waiting input rx_ takes
  // The count of bytes discarded (see Close).
  uint64_t CloseDevice(int64_t notAfterMs);
  // CloseDevice, and the status event of what it discarded. device_ set.
  void CloseTelling(int64_t notAfterMs);

  const PSerialPort settings_;
  TSyncQueue& queue_;
  std::shared_ptr<TLink> link_;  // how queued events find this port
  std::shared_ptr<TSerialDevice> device_;
  bool lineMode_ = false;
  // Read from the device; from rxHead_ on not yet handed out. Handing out
  // only moves rxHead_, so an event taking many short lines never moves the
  // rest of the buffer for each of them; Fill drops what was handed out.
  std::string rx_;
  size_t rxHead_ = 0;
  uint64_t handedOut_ = 0;  // bytes handed out by ReadData
  std::string openError_;
};

}  // namespace tarvex
