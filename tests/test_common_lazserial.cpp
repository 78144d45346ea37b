// The serial port component on real pseudo-terminals: settings as the kernel
// keeps them, refused settings, receive and status events through the
// synchronised-call queue, line mode, writes, and a device that goes away.
#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/datetime.h"
#include "common/delivery_progress.h"
#include "common/lazserial.h"
#include "common/serial_device.h"
#include "common/serial_termios.h"
#include "common/worker_thread.h"
#include "support/pty_pair.h"
#include "support/wait.h"

using namespace tarvex;
using namespace tarvex::test;

namespace {

// The kernel's view of the terminal end's settings.
termios2 KernelSettings(const std::string& path) {
  termios2 t{};
  TFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ioctl(fd.Get(), TCGETS2, &t);
  return t;
}

struct TStatus {
  THookSerialReason Reason;
  std::string Value;
};

// A port on its own queue, which the test serves in place of a main loop.
class SerialPort : public ::testing::Test {
 protected:
  SerialPort() : settings(std::make_shared<TSerialPort>()) {
    settings->Device = pty.Path();
    port = std::make_unique<TLazSerial>(settings, queue);
    port->OnStatus = [this](TLazSerial&, THookSerialReason r, const std::string& v) { status.push_back({r, v}); };
  }
  ~SerialPort() override {
    port.reset();
    // The read threads post into the queue until they have ended.
    TWorkerThread::WaitForAll(10000);
  }

  // Serves the queue until cond holds or timeoutMs passed.
  bool Serve(const std::function<bool()>& cond, int timeoutMs = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond() && std::chrono::steady_clock::now() < until) queue.CheckSynchronize(20);
    return cond();
  }
  void ServeFor(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) queue.CheckSynchronize(20);
  }
  std::string LastStatus() const { return status.empty() ? "" : status.back().Value; }

  TPtyPair pty;
  PSerialPort settings;
  TSyncQueue queue;
  std::unique_ptr<TLazSerial> port;
  std::vector<TStatus> status;
};

TEST_F(SerialPort, EverySpeedOfTheTableReachesTheKernel) {
  for (int32_t ordinal = 1; ordinal <= 30; ++ordinal) {
    settings->BaudRate = ordinal;
    ASSERT_TRUE(port->Open()) << ordinal << ": " << LastStatus();
    const termios2 t = KernelSettings(pty.Path());
    EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(SerialSpeedBps(ordinal))) << ordinal;
    EXPECT_EQ(t.c_ispeed, static_cast<speed_t>(SerialSpeedBps(ordinal))) << ordinal;
    EXPECT_NE(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER)) << ordinal << ": a fixed rate has its constant";
  }
}

TEST_F(SerialPort, ASpeedWithoutAKernelConstantUsesTheArbitraryRate) {
  TFd fd(::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  TSerialLineSettings line;
  line.Bps = 31250;  // MIDI
  std::string error;
  ASSERT_TRUE(ApplySerialLine(fd.Get(), line, &error)) << error;
  const termios2 t = KernelSettings(pty.Path());
  EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
  EXPECT_EQ(t.c_ospeed, 31250u);
}

TEST_F(SerialPort, StopBitsAndFlowControlReachTheKernel) {
  struct TCase {
    int32_t StopBits, Flow;
    tcflag_t CflagSet, CflagClear, Iflag;
  };
  const TCase cases[] = {
      {0, 0, 0, CSTOPB | CRTSCTS, 0},
      {2, 0, CSTOPB, CRTSCTS, 0},
      {0, 1, 0, CSTOPB | CRTSCTS, IXON | IXOFF},
      {2, 2, CSTOPB | CRTSCTS, 0, 0},
  };
  for (const auto& c : cases) {
    settings->StopBits = c.StopBits;
    settings->FlowControl = c.Flow;
    ASSERT_TRUE(port->Open()) << c.StopBits << "/" << c.Flow << ": " << LastStatus();
    const termios2 t = KernelSettings(pty.Path());
    EXPECT_EQ(t.c_cflag & c.CflagSet, c.CflagSet) << c.StopBits << "/" << c.Flow;
    EXPECT_EQ(t.c_cflag & c.CflagClear, 0u) << c.StopBits << "/" << c.Flow;
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.Iflag) << c.StopBits << "/" << c.Flow;
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode";
    EXPECT_EQ(t.c_oflag & OPOST, 0u) << "raw mode";
    EXPECT_EQ(t.c_cflag & (CSIZE | CLOCAL | CREAD), static_cast<tcflag_t>(CS8 | CLOCAL | CREAD));
  }
}

// A pseudo-terminal takes no parity and no other character size, so these
// flags are checked as they are asked of a real port.
TEST(SerialLineFlags, ParityAndCharacterSize) {
  struct TCase {
    TSerialParity Parity;
    int DataBits;
    tcflag_t Want;
  };
  const TCase cases[] = {
      {TSerialParity::None, 8, CS8},
      {TSerialParity::Odd, 7, CS7 | PARENB | PARODD},
      {TSerialParity::Even, 6, CS6 | PARENB},
      {TSerialParity::Mark, 5, CS5 | PARENB | PARODD | CMSPAR},
      {TSerialParity::Space, 8, CS8 | PARENB | CMSPAR},
  };
  for (const auto& c : cases) {
    TSerialLineSettings line;
    line.Parity = c.Parity;
    line.DataBits = c.DataBits;
    const tcflag_t got = SerialLineFlags(line).Cflag & (CSIZE | PARENB | PARODD | CMSPAR);
    EXPECT_EQ(got, c.Want) << static_cast<int>(c.Parity);
  }
}

// Settings outside their tables, or that no tty or not this one can give,
// never open the port and never reach the kernel changed: each is told
// in a status line.
TEST_F(SerialPort, RefusedSettingsAreToldAndNeverChanged) {
  struct TCase {
    const char* Name;
    std::function<void(TSerialPort&)> Set;
    std::string Reason;
  };
  const std::vector<TCase> cases = {
      {"speed beyond the table", [](TSerialPort& p) { p.BaudRate = 31; }, "speed setting 31 is outside 0..30"},
      {"negative speed", [](TSerialPort& p) { p.BaudRate = -1; }, "speed setting -1 is outside 0..30"},
      {"hang-up speed", [](TSerialPort& p) { p.BaudRate = 0; }, "speed 0 hangs the line up and carries no data"},
      {"data bits", [](TSerialPort& p) { p.DataBits = 4; }, "data bits setting 4 is outside 0..3"},
      {"one and a half stop bits", [](TSerialPort& p) { p.StopBits = 1; },
       "one and a half stop bits are not available on this system"},
      {"stop bits", [](TSerialPort& p) { p.StopBits = 3; }, "stop bits setting 3 is outside 0..2"},
      {"parity", [](TSerialPort& p) { p.Parity = 5; }, "parity setting 5 is outside 0..4"},
      {"flow control", [](TSerialPort& p) { p.FlowControl = -3; }, "flow control setting -3 is outside 0..2"},
      // A pseudo-terminal carries 8 data bits only.
      {"7 data bits on a pty", [](TSerialPort& p) { p.DataBits = 1; }, "the device does not take 7 data bits"},
      {"5 data bits on a pty", [](TSerialPort& p) { p.DataBits = 3; }, "the device does not take 5 data bits"},
      {"mark parity on a pty", [](TSerialPort& p) { p.Parity = 3; }, "the device does not take mark parity"},
      {"even parity on a pty", [](TSerialPort& p) { p.Parity = 2; }, "the device does not take even parity"},
  };
  for (const auto& c : cases) {
    *settings = TSerialPort{};
    settings->Device = pty.Path();
    c.Set(*settings);
    status.clear();
    EXPECT_FALSE(port->Open()) << c.Name;
    EXPECT_FALSE(port->Active()) << c.Name;
    ASSERT_EQ(status.size(), 1u) << c.Name;
    EXPECT_EQ(status[0].Reason, HR_Wait) << c.Name;
    EXPECT_EQ(status[0].Value, pty.Path() + ": " + c.Reason) << c.Name;
  }
}

TEST_F(SerialPort, AMissingDeviceDoesNotOpen) {
  settings->Device = "/dev/tarvex-no-such-tty";
  EXPECT_FALSE(port->Open());
  EXPECT_FALSE(port->Active());
  EXPECT_EQ(LastStatus(), "/dev/tarvex-no-such-tty: No such file or directory");
  settings->Device = "/dev/null";  // exists, but is no terminal
  EXPECT_FALSE(port->Open());
  EXPECT_EQ(LastStatus().rfind("/dev/null: not a serial device", 0), 0u) << LastStatus();
}

TEST_F(SerialPort, OpenAndCloseAreToldAsStatusEvents) {
  ASSERT_TRUE(port->Open());
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Reason, HR_Connect);
  EXPECT_EQ(status[0].Value, pty.Path());
  port->Close();
  EXPECT_FALSE(port->Active());
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1].Reason, HR_SerialClose);
  EXPECT_EQ(status[1].Value, pty.Path());
}

TEST_F(SerialPort, ReceivedBytesArriveAsAnEventOnTheQueuesThread) {
  std::string got;
  std::thread::id on;
  port->OnRxData = [&](TLazSerial& p) {
    on = std::this_thread::get_id();
    while (p.DataAvailable()) got += p.ReadData();
  };
  ASSERT_TRUE(port->Open());
  ASSERT_TRUE(pty.Write("hello"));
  EXPECT_TRUE(Serve([&] { return got == "hello"; })) << got;
  EXPECT_EQ(on, std::this_thread::get_id());
  // Every byte value passes unchanged: no translation, no flow characters
  // taken out when flow control is off.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  got.clear();
  ASSERT_TRUE(pty.Write(all));
  EXPECT_TRUE(Serve([&] { return got.size() >= all.size(); }));
  EXPECT_EQ(got, all);
}

TEST_F(SerialPort, LineModeHandsOutOneLineAtATime) {
  settings->RcvLineCRLF = true;
  std::vector<std::string> lines;
  port->OnRxData = [&](TLazSerial& p) {
    if (p.DataAvailable()) lines.push_back(p.ReadData());
  };
  ASSERT_TRUE(port->Open());
  ASSERT_TRUE(pty.Write("one\r\ntwo\nthr"));
  // The second line comes with an event of its own, without new input.
  EXPECT_TRUE(Serve([&] { return lines.size() >= 2; }));
  ServeFor(100);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));  // "thr" waits for its end
  ASSERT_TRUE(pty.Write("ee\r\n"));
  EXPECT_TRUE(Serve([&] { return lines.size() >= 3; }));
  EXPECT_EQ(lines.back(), "three");
}

// A line of up to kMaxLine - 1 bytes comes whole, whichever its line end; a
// longer one in a piece of kMaxLine bytes, then its rest with its end.
TEST_F(SerialPort, ALongLineIsHandedOutInPiecesAtTheLimit) {
  settings->RcvLineCRLF = true;
  std::vector<size_t> sizes;
  port->OnRxData = [&](TLazSerial& p) {
    while (p.DataAvailable()) sizes.push_back(p.ReadData().size());
  };
  ASSERT_TRUE(port->Open());
  constexpr size_t kMax = TLazSerial::kMaxLine;
  std::thread writer([&] {
    pty.Write(std::string(kMax + 10, 'x') + "\n" + std::string(kMax - 1, 'y') + "\r\n" + std::string(kMax, 'z') +
              "\n" + std::string(kMax, 'w') + "\r\n" + "end\n");
  });
  EXPECT_TRUE(Serve([&] { return sizes.size() >= 8; }));
  writer.join();
  EXPECT_EQ(sizes, (std::vector<size_t>{kMax, 10, kMax - 1, kMax, 0, kMax, 0, 3}));
}

// A handler that leaves the input unread is not called again and again:
// the next event comes with the next input.
TEST_F(SerialPort, UnreadInputRaisesNoFurtherEvents) {
  std::atomic<int> events{0};
  port->OnRxData = [&](TLazSerial&) { ++events; };
  ASSERT_TRUE(port->Open());
  ASSERT_TRUE(pty.Write("abc"));
  EXPECT_TRUE(Serve([&] { return events == 1; }));
  ServeFor(300);
  EXPECT_EQ(events, 1);
  ASSERT_TRUE(pty.Write("d"));
  EXPECT_TRUE(Serve([&] { return events == 2; }));
  // What waited is still there for a reader.
  EXPECT_TRUE(port->DataAvailable());
  EXPECT_EQ(port->ReadData(), "abcd");
}

TEST_F(SerialPort, WritesReachTheFarSideFromAnyThread) {
  ASSERT_TRUE(port->Open());
  EXPECT_EQ(port->WriteData("main", 4), 4);
  std::shared_ptr<TSerialDevice> dev = port->Device();
  std::thread other([dev] { dev->Write("other", 5); });
  other.join();
  EXPECT_EQ(pty.Read(9), "mainother");
}

// A writer that waits on a line nobody drains returns at once when the port
// closes, instead of holding its caller until its time limit.
TEST_F(SerialPort, CloseReleasesAWriterOnAStoppedLine) {
  settings->BaudRate = 13;  // 9600: a time limit of minutes for this block
  ASSERT_TRUE(port->Open());
  std::shared_ptr<TSerialDevice> dev = port->Device();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    dev->Write(std::string(1 << 20, 'x').data(), 1 << 20);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);  // the pty's buffers are full
  port->Close();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 5000));
  writer.join();
  EXPECT_EQ(dev->Write("x", 1), -1);
}

// A pseudo-terminal's driver queue reads 0 while the bytes wait for its
// reader: a close discards nothing, and the reader still gets every byte.
TEST_F(SerialPort, BytesWrittenBeforeTheCloseStayForTheReader) {
  ASSERT_TRUE(port->Open());
  std::string data(10000, ' ');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(port->WriteData(data.data(), static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
  port->Close();
  TWorkerThread::WaitForAll(10000);  // the device has gone with its read thread
  EXPECT_EQ(pty.Read(data.size()), data);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1].Reason, HR_SerialClose);
}

// A close waits while the driver holds bytes for the line, at most the time
// the line needs for them and never past the caller's deadline; only what
// is left then is discarded, and told. The driver's queue is a stand-in
// that reads the given counts one after the other (the last one stays).
TEST_F(SerialPort, ACloseLetsTheLineTakeItsQueueWithinItsBound) {
  settings->BaudRate = 13;  // 9600 bit/s, 8N1: 960 bytes a second
  const struct {
    const char* name;
    std::vector<int64_t> readings;
    int deadlineMs;
    uint64_t discarded;
    int64_t leastMs;  // the wait the bound allows
  } cases[] = {
      {"the line takes it", {480, 240, 0}, 60000, 0, 0},
      {"bounded by the line's time", {480}, 60000, 480, 500},
      {"bounded by the deadline", {96000}, 300, 96000, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    status.clear();
    ASSERT_TRUE(port->Open());
    ASSERT_EQ(port->WriteData("abc", 3), 3);
    auto next = std::make_shared<std::atomic<size_t>>(0);
    port->Device()->SetOutputQuery([readings = c.readings, next](int) {
      return readings[std::min(next->fetch_add(1), readings.size() - 1)];
    });
    const int64_t start = MonotonicMs();
    port->Close(start + c.deadlineMs);
    const int64_t took = MonotonicMs() - start;
    EXPECT_GE(took, c.leastMs);
    EXPECT_LT(took, c.leastMs + 5000);  // far below the 100 s of the last case's queue
    std::vector<THookSerialReason> reasons;
    for (const auto& st : status) reasons.push_back(st.Reason);
    if (c.discarded == 0) {
      EXPECT_EQ(reasons, (std::vector<THookSerialReason>{HR_Connect, HR_SerialClose}));
      EXPECT_EQ(pty.Read(3), "abc");
      continue;
    }
    EXPECT_EQ(reasons, (std::vector<THookSerialReason>{HR_Connect, HR_Wait, HR_SerialClose}));
    EXPECT_EQ(status[1].Value,
              settings->Device + ": " + std::to_string(c.discarded) + " bytes still queued at close, discarded");
    pty.ReadFor(100);  // what the pseudo-terminal's reader kept anyway
  }
}

TEST_F(SerialPort, AVanishedDeviceClosesThePort) {
  ASSERT_TRUE(port->Open());
  std::shared_ptr<TSerialDevice> dev = port->Device();
  pty.Close();
  EXPECT_TRUE(Serve([&] { return !status.empty() && status.back().Reason == HR_SerialClose; }));
  EXPECT_FALSE(port->Active());
  ASSERT_GE(status.size(), 3u);
  EXPECT_EQ(status[status.size() - 2].Reason, HR_Wait);
  EXPECT_EQ(status[status.size() - 2].Value, settings->Device + ": device lost");
  EXPECT_EQ(dev->Write("x", 1), -1);
  // It opens again once the device is back.
  TPtyPair back;
  settings->Device = back.Path();
  EXPECT_TRUE(port->Open());
}

// The owner's check may come before the loss event that waits in the
// queue: the loss is told and closed then, and the late event adds nothing.
TEST_F(SerialPort, ALossFoundBeforeItsEventIsToldOnce) {
  ASSERT_TRUE(port->Open());
  std::shared_ptr<TSerialDevice> dev = port->Device();
  pty.Close();
  ASSERT_TRUE(WaitUntil([&] { return dev->IsLost(); }, 10000));
  EXPECT_FALSE(port->Active());
  port->CloseLost();
  ASSERT_EQ(status.size(), 3u);
  EXPECT_EQ(status[1].Reason, HR_Wait);
  EXPECT_EQ(status[1].Value, settings->Device + ": device lost");
  EXPECT_EQ(status[2].Reason, HR_SerialClose);
  ServeFor(300);
  port->CloseLost();
  EXPECT_EQ(status.size(), 3u);
}

TEST_F(SerialPort, AnIdlePortLeavesItsReadThreadAsleep) {
  ASSERT_TRUE(port->Open());
  const int threads = TWorkerThread::RunningCount();
  EXPECT_GE(threads, 1);
  // Nothing is queued while nothing arrives.
  EXPECT_FALSE(queue.CheckSynchronize(300));
  port->Close();
  EXPECT_TRUE(WaitUntil([&] { return TWorkerThread::RunningCount() == threads - 1; }));
}

}  // namespace

// A block that takes seconds to leave tells its send thread, piece by
// piece, that the line moves: a slow but working peer is not a stalled one.
TEST(SerialDevice, ALongWriteTellsThatItMoves) {
  TPtyPair pty;
  ASSERT_FALSE(pty.Path().empty());
  TSerialLineSettings line;
  line.Bps = 115200;
  std::string error;
  const auto dev = TSerialDevice::Open(pty.Path(), line, &error);
  ASSERT_TRUE(dev) << error;
  std::atomic<int64_t> stamp{0};
  std::atomic<bool> done{false};
  const std::string block(256 * 1024, 'w');
  std::thread writer([&] {
    const TDeliveryProgress progress(stamp);
    EXPECT_EQ(dev->Write(block.data(), static_cast<int32_t>(block.size())), static_cast<int32_t>(block.size()));
    done = true;
  });
  // The peer takes the block slowly, in pieces, over a few seconds.
  const int64_t start = MonotonicMs();
  size_t got = 0;
  int64_t seenLate = 0;
  while (got < block.size() && MonotonicMs() - start < 60000) {
    got += pty.Read(8 * 1024, 1000).size();
    if (MonotonicMs() - start >= 2500 && !done) seenLate = std::max(seenLate, stamp.load());
    if (got < block.size()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  writer.join();
  EXPECT_EQ(got, block.size());
  // Bytes moved later than two seconds into the write were told.
  EXPECT_GE(seenLate, start + 2000);
}
