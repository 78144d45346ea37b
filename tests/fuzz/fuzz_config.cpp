// The configuration file: any file loads without an error or a crash, and
// every enumeration it loads (protocol, log level, serial settings) is
// usable by every table that reads it: each reader gives one of its table's
// entries or its defined "not in the table" answer, never a read outside.
//
// The loader creates the log directory named by LogPath. So that no input
// can create directories anywhere, every spelling of that key is made
// unreadable and HOME, its replacement, points into a private directory.
// Endpoint counts above kMaxEndpoints are skipped: their limit has its own
// tests, and a large count only slows every input down.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/config_loader.h"
#include "common/datadefs_common.h"
#include "common/datadefs_log.h"
#include "common/ini_file.h"
#include "common/proxy_datadefs.h"
#include "common/serial_port.h"
#include "common/serial_termios.h"
#include "fuzz_target.h"
#include "relay/cl_listener.h"
#include "relay/cl_sender.h"
#include "relay/endpoint_factory.h"

using namespace tarvex;

namespace {

constexpr int32_t kMaxEndpoints = 16;

class TSandbox {
 public:
  TSandbox() {
    dir_ = MakeFuzzDir("config");
    ::setenv("HOME", dir_.c_str(), 1);
    file_ = dir_ + "/relay.ini";
  }
  ~TSandbox() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }
  const std::string& File() const { return file_; }

 private:
  std::string dir_;
  std::string file_;
};

TSandbox* Sandbox = nullptr;

// Every "logpath", whatever its case, becomes "logpatx": no key of the
// input can then name the log directory.
std::string WithoutLogPath(std::string text) {
  static constexpr std::string_view kKey = "logpath";
  for (size_t i = 0; i + kKey.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < kKey.size() && std::tolower(static_cast<unsigned char>(text[i + k])) == kKey[k]) ++k;
    if (k == kKey.size()) text[i + kKey.size() - 1] = 'x';
  }
  return text;
}

bool InRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

void CheckEnumerations(const TConfigData& c, bool isSender, int32_t index) {
  const int32_t protocol = static_cast<int32_t>(c.Protocol);
  const std::string description =
      DescribeEndpoint(isSender ? TEndpointRole::Sender : TEndpointRole::Receiver, c);
  if (InRange(protocol, protUdp, protHttp)) FUZZ_CHECK(!description.empty(), "a protocol of the table is described");

  FUZZ_CHECK(c.Serial != nullptr, "every entry has its serial port object");
  const TSerialPort& s = *c.Serial;
  FUZZ_CHECK((SerialSpeedBps(s.BaudRate) >= 0) == InRange(s.BaudRate, 0, 30),
             "a speed ordinal gives a speed exactly when it is in the table");
  // Opening the port resolves all five ordinals: settings a tty can give
  // resolve to the tables' values, everything else is refused with a reason.
  const bool usable = InRange(s.BaudRate, 1, 30) && InRange(s.DataBits, 0, 3) && (s.StopBits == 0 || s.StopBits == 2) &&
                      InRange(s.Parity, 0, 4) && InRange(s.FlowControl, 0, 2);
  TSerialLineSettings line;
  std::string error;
  const bool resolved = ResolveSerialSettings(s, &line, &error);
  FUZZ_CHECK(resolved == usable, "exactly the settings of the tables resolve");
  if (resolved) {
    FUZZ_CHECK(line.Bps == static_cast<uint32_t>(SerialSpeedBps(s.BaudRate)) && line.DataBits == 8 - s.DataBits &&
                   line.StopBits == 1 + s.StopBits / 2 && static_cast<int32_t>(line.Parity) == s.Parity &&
                   static_cast<int32_t>(line.Flow) == s.FlowControl,
               "resolved settings are the tables' entries");
    FUZZ_CHECK(SerialBitsPerChar(line) >= 7 && SerialBitsPerChar(line) <= 12, "a character has 7 to 12 bits");
    SerialLineFlags(line);
  } else {
    FUZZ_CHECK(!error.empty(), "a refused setting names its reason");
  }

  // The endpoint objects pick their kind from the protocol; making them
  // opens nothing.
  if (isSender) {
    auto queue = std::make_shared<TIpDataList>();
    FUZZ_CHECK(TProxySender::Create(index, c, queue, ReturnList) != nullptr, "a sender is made");
  } else {
    FUZZ_CHECK(TProxyListener::Create(index, c, SenderList, ReturnList, IpcMsgList) != nullptr,
               "a receiver is made");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static TSandbox sandbox;
  Sandbox = &sandbox;
  LogQueue.Open();
  ReturnList.Open();
  IpcMsgList.Open();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(Sandbox->File(), std::ios::binary | std::ios::trunc);
    const std::string text = WithoutLogPath(std::string(reinterpret_cast<const char*>(data), size));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    FUZZ_CHECK(out.good(), "the input is written");
  }
  {
    const TIniFile ini(Sandbox->File());
    // Refused as a whole (a NUL byte, content without a section).
    if (ini.HasNulByte() || (ini.HasContent() && !ini.HasSectionLine())) return 0;
    if (ini.ReadInteger("General", "NoOfReceivers", 1) > kMaxEndpoints ||
        ini.ReadInteger("General", "NoOfSenders", 1) > kMaxEndpoints)
      return 0;
  }

  ReceiverList.clear();
  SenderList.clear();
  LoadConfiguration(Sandbox->File());

  FUZZ_CHECK(ConfigLogProps.LogPath == Sandbox->Dir() + "/", "the log directory stays in the sandbox");
  FUZZ_CHECK(ReceiverList.size() == static_cast<size_t>(std::max(NoOfReceivers, 0)), "one entry per receiver");
  FUZZ_CHECK(SenderList.size() == static_cast<size_t>(std::max(NoOfSenders, 0)), "one entry per sender");

  const int32_t level = static_cast<int32_t>(ConfigLogProps.LogLevel);
  FUZZ_CHECK(LogLevelTag(ConfigLogProps.LogLevel).empty() == !InRange(level, lvSys, lvDebug),
             "a log level has a tag exactly when it is in the table");

  for (size_t i = 0; i < ReceiverList.size(); ++i)
    CheckEnumerations(ReceiverList[i]->Config, false, static_cast<int32_t>(i));
  for (size_t i = 0; i < SenderList.size(); ++i)
    CheckEnumerations(SenderList[i]->Config, true, static_cast<int32_t>(i));

  ReceiverList.clear();
  SenderList.clear();
  LogQueue.Clear();
  return 0;
}
