/*
 * Reads the relay's INI configuration into the program's global settings. The file is first
 * checked to look like a configuration at all. Then the log and control keys are read and the log
 * directory is made ready, and both endpoint counts are checked. Next each receiver and sender
 * entry is built from the sections numbered after it. Last, every key or section that no read
 * touched is reported. NoteUnread depends on every read having happened first, so it must stay the
 * last step.
 */
#include "common/config_loader.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/datadefs_common.h"
#include "common/ini_file.h"
#include "common/proxy_datadefs.h"
#include "common/string_util.h"

namespace tarvex {

namespace {

std::string WithSlash(std::string path) {
  // An empty path becomes "/".
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// HOME, else the first of TEMP, TMP, TMPDIR that is set, else /tmp/.
std::string DefaultLogDir() {
  // A variable set to an empty string counts as unset, so the next one is tried.
  for (const char* name : {"HOME", "TEMP", "TMP", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return WithSlash(v);
  }
  return "/tmp/";
}

// Makes sure the log directory exists; a directory that cannot be had
// switches logging off and leaves the path as it is. Returns why it was
// switched off, "" when it was not.
std::string PrepareLogDir(std::string& path, bool& logAct) {
  namespace fs = std::filesystem;
  if (path.empty()) path = DefaultLogDir();
  std::error_code ec;
  // A failing query leaves ec set and counts as "not a directory", so the path falls through to
  // the checks below.
  if (fs::is_directory(path, ec)) {
    path = WithSlash(std::move(path));
    return "";
  }
  std::string why;
  if (fs::exists(path, ec)) {
    why = "is not a directory";
  } else if (fs::create_directories(path, ec); ec) {
    why = "cannot be created: " + ec.message();
  } else if (fs::is_directory(path, ec)) {
    path = WithSlash(std::move(path));
    return "";
  } else {
    why = "cannot be created";
  }
  // When logging is already off, a bad directory is not reported, and the path keeps its unslashed
  // form.
  if (!logAct) return "";
  logAct = false;
  return "log directory " + path + " " + why + "; logging is off";
}

// A file with content but no section, or with a NUL byte, is no relay
// configuration: started with the built-in relay, a wrong file would open
// ports nobody asked for.
void CheckIsConfiguration(const TIniFile& ini, const std::string& fileName) {
  // The NUL check comes first. An empty file passes both checks, because it has no content.
  if (ini.HasNulByte())
    throw std::runtime_error("configuration file " + fileName + " holds a NUL byte: it is no configuration");
  if (ini.HasContent() && !ini.HasSectionLine())
    throw std::runtime_error("configuration file " + fileName + " has no [section] line: it is no configuration");
}

void ReadLogProps(const TIniFile& ini, TLogProperties& p) {
  const char* s = "Log";
  p.OrvendelPath = ini.ReadString(s, "OrvendelPath", "");
  p.LogLevel = static_cast<TLogLevel>(ini.ReadInteger(s, "LogLevel", lvInfo));
  p.DiskSize = ini.ReadInteger(s, "DiskSize", 1000);
  p.NoOfFiles = ini.ReadInteger(s, "NoOfFiles", 500);
  p.OldestFile = ini.ReadInteger(s, "OldestFile", 500);
  p.ShowLog = ini.ReadBool(s, "ShowLog", false);
  p.FilterAct = ini.ReadBool(s, "FilterAct", false);
  p.ZipArchive = ini.ReadBool(s, "ZipArchive", false);
  p.EntryLen = ini.ReadInteger(s, "EntryLen", 1000);
  p.EntryHex = ini.ReadBool(s, "EntryHex", true);
  p.EntryStr = ini.ReadBool(s, "EntryStr", false);
  p.EntryAct = ini.ReadBool(s, "EntryAct", false);
  p.DateTime = ini.ReadBool(s, "DateTime", true);
  p.EntryColor = ini.ReadBool(s, "EntryColor", false);
  p.NoOfEntries = ini.ReadInteger(s, "NoOfEntries", 1000);
}

int32_t ReadEndpointCount(const TIniFile& ini, const char* key) {
  const int32_t n = ini.ReadInteger("General", key, 1);
  // Only the upper bound is checked. A count of 0 or below loads no entries, since the load loops
  // run from 1 to the count.
  if (n > kMaxConfiguredEndpoints) {
    throw std::runtime_error(std::string("configuration: ") + key + " " + std::to_string(n) +
                             " is more than " + std::to_string(kMaxConfiguredEndpoints));
  }
  return n;
}

// The keys read before the serial port section.
void ReadAddressKeys(const TIniFile& ini, const std::string& s, TConfigData& c) {
  c.IpAddr = ini.ReadString(s, "IpAddr", "127.0.0.1");
  c.IpPort = ini.ReadInteger(s, "IpPort", 12345);
  c.bBind = ini.ReadBool(s, "bBind", false);
  c.BindIp = ini.ReadString(s, "BindIp", "127.0.0.1");
  c.BindPort = ini.ReadInteger(s, "BindPort", 11111);
  c.bMcast = ini.ReadBool(s, "bMcast", false);
  c.McastIp = ini.ReadString(s, "McastIp", "224.0.0.1");
  c.Protocol = static_cast<TIpProtocol>(ini.ReadInteger(s, "Protocol", protUdp));
  c.bIpServer = ini.ReadBool(s, "bIpServer", true);
}

// The keys read after the serial port section.
void ReadEndpointKeys(const TIniFile& ini, const std::string& s, bool isReceiver,
                      const std::string& defaultIpcId, TConfigData& c) {
  c.RcvTimeOut = ini.ReadInteger(s, "RcvTimeOut", 1000);
  c.Duplex = ini.ReadBool(s, "Duplex", false);
  c.ProcFn = ini.ReadString(s, "ProcFn", "");
  // The relay loads a plug-in once its file is there, so a missing one is
  // no refusal; but a mistyped path would otherwise go unseen.
  if (!c.ProcFn.empty() && !ProcFileExists(c.ProcFn))
    ini.Tell(s, "ProcFn " + c.ProcFn + " names no file yet; used once it exists");
  c.ProcParam = ini.ReadString(s, "ProcParam", "");
  // Commas become line breaks, so "a,b" is stored as "a" LF "b".
  std::replace(c.ProcParam.begin(), c.ProcParam.end(), ',', '\n');
  c.bLogHex = ini.ReadBool(s, "bLogHex", true);
  // Senders never read bLogDpi, so that key in a Sender section is reported as unknown.
  if (isReceiver) c.bLogDpi = ini.ReadBool(s, "bLogDpi", false);
  c.IpcId = ini.ReadString(s, "IpcId", defaultIpcId);
  c.iIpcTime = ini.ReadInteger(s, "iIpcTime", 5);
  c.bMonitoring = ini.ReadBool(s, "bMonitoring", false);
  c.iMonTimeout = ini.ReadInteger(s, "iMonTimeout", 5);
}

void ReadReceiverHttp(const TIniFile& ini, const std::string& s, TConfigData& c) {
  THttpServerConfig& h = c.HttpServer;
  h.HttpAuth = ini.ReadBool(s, "HttpAuth", false);
  h.HttpUser = ini.ReadString(s, "HttpUser", "");
  h.HttpPw = ini.ReadString(s, "HttpPw", "");
  h.HttpRoot = ini.ReadString(s, "HttpRoot", "");
  h.Https = ini.ReadBool(s, "Https", false);
  h.HttpDefUri = ini.ReadString(s, "HttpDefUri", "index.html");
  h.HttpCertFile = ini.ReadString(s, "HttpCertFile", "");
  h.HttpCAFile = ini.ReadString(s, "HttpCAFile", "");
  h.HttpPrivKey = ini.ReadString(s, "HttpPrivKey", "");
  h.HttpKeyPw = ini.ReadString(s, "HttpKeyPw", "");
  h.HttpUploadDir = ini.ReadString(s, "HttpUploadDir", "");
  h.HttpUploadFiles = ini.ReadInteger(s, "HttpUploadFiles", 100);
  h.HttpUploadSize = ini.ReadInteger(s, "HttpUploadSize", 10);
  h.HttpUploadAct = ini.ReadBool(s, "HttpUploadAct", true);
  h.HttpUploadFull = ini.ReadBool(s, "HttpUploadFull", true);
  c.HttpClient.HttpClientUrl = ini.ReadString(s, "HttpClientUrl", "");
  c.HttpClient.HttpClientGetFreq = ini.ReadInteger(s, "HttpClientGetFreq", 1);
}

bool IsBlankOrControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Covers space, the control bytes below it and DEL. Bytes from 0x80 up count as content.
  return u <= 0x20 || u == 0x7F;
}

// The extra header lines: keys HttpClientAddHeader_<cnt> down to _0, blank
// ones left out. Only keys present can give a line, so they are looked up
// from the section instead of trying every index up to the count.
std::string ReadHeaderLines(const TIniFile& ini, const std::string& s) {
  // Kept in lower case because only the lowered head of each key is compared with it.
  static constexpr std::string_view kPrefix = "httpclientaddheader_";
  const int32_t cnt = ini.ReadInteger(s, "HttpClientAddHeaderCnt", 0);
  std::vector<int32_t> indices;
  for (const std::string& key : ini.ReadSection(s)) {
    if (key.size() <= kPrefix.size()) continue;
    std::string head = key.substr(0, kPrefix.size());
    std::transform(head.begin(), head.end(), head.begin(), AsciiLower);
    if (head != kPrefix) continue;
    const std::string digits = key.substr(kPrefix.size());
    int32_t k = 0;
    // Only the key spelt exactly as "<prefix><k in decimal>" is ever read.
    if (!ParseDecimalInt32(digits, k) || k < 0 || std::to_string(k) != digits) continue;
    // With HttpClientAddHeaderCnt=2, indices 0, 1 and 2 are kept and an index of 5 is told about.
    // The default count of 0 keeps only _0.
    if (k <= cnt) {
      indices.push_back(k);
    } else {
      ini.Tell(s, key + " not read: HttpClientAddHeaderCnt=" + std::to_string(cnt));
      (void)ini.FindValue(s, key);  // told here, not again as unknown
    }
  }
  // In descending order, the value of _2 comes before _1 and _0 in the result.
  std::sort(indices.begin(), indices.end(), std::greater<>());

  std::string lines;
  for (const int32_t k : indices) {
    const std::string v = ini.ReadString(s, "HttpClientAddHeader_" + std::to_string(k), "");
    // An empty value also passes all_of, so it gives no line.
    if (std::all_of(v.begin(), v.end(), IsBlankOrControl)) continue;
    lines += v;
    lines += '\n';
  }
  return lines;
}

void ReadSenderHttp(const TIniFile& ini, const std::string& s, TConfigData& c) {
  THttpClientConfig& h = c.HttpClient;
  h.HttpClientUrl = ini.ReadString(s, "HttpClientUrl", "");
  h.HttpClientUserAgent = ini.ReadString(s, "HttpClientUserAgent", "");
  h.HttpClientMimeType = ini.ReadString(s, "HttpClientMimeType", "");
  h.HttpClientAddHeaders = ReadHeaderLines(ini, s);
}

void LoadReceiver(const TIniFile& ini, int32_t n) {
  auto e = std::make_unique<TReceiverEntry>();
  TConfigData& c = e->Config;
  InitConfigData(c);
  const std::string section = "Receiver_" + std::to_string(n);
  ReadAddressKeys(ini, section, c);
  LoadSerialSettings(*c.Serial, ini, n, true);
  ReadEndpointKeys(ini, section, true, "Tarvex_In", c);
  // The HTTP server listens on BindIp when bBind is set, otherwise on IpAddr, turned into a number
  // by ConfigIpToNumber.
  c.HttpServer.ListenAddr = ConfigIpToNumber(c.bBind ? c.BindIp : c.IpAddr);
  c.HttpServer.ListenPort = c.IpPort;
  // The section is spelt "Http" here and "HTTP" for senders. NoteUnread compares in lower case, so
  // both spellings match there.
  ReadReceiverHttp(ini, "Receiver_Http_" + std::to_string(n), c);
  // Each entry gets a queue of its own.
  e->Queue = std::make_shared<TIpDataList>();
  ReceiverList.push_back(std::move(e));
}

void LoadSender(const TIniFile& ini, int32_t n) {
  auto e = std::make_unique<TSenderEntry>();
  TConfigData& c = e->Config;
  InitConfigData(c);
  const std::string number = std::to_string(n);
  ReadAddressKeys(ini, "Sender_" + number, c);
  LoadSerialSettings(*c.Serial, ini, n, false);
  // Every receiver shares the default IpcId "Tarvex_In", while each sender's default carries its
  // number.
  ReadEndpointKeys(ini, "Sender_" + number, false, "Tarvex_Out_" + number, c);
  ReadSenderHttp(ini, "Sender_HTTP_" + number, c);
  e->Queue = std::make_shared<TIpDataList>();
  SenderList.push_back(std::move(e));
}

// The number after one of the prefixes of a section read per endpoint
// ("Receiver_3" gives 3), as the loader writes it; 0 when name is none.
int32_t EndpointNumber(const std::string& name, std::initializer_list<std::string_view> prefixes) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), AsciiLower);
  for (const std::string_view prefix : prefixes) {
    if (lower.rfind(prefix, 0) != 0) continue;
    const std::string digits = lower.substr(prefix.size());
    int32_t n = 0;
    // Prefixes are tried in list order. "receiver_http_3" first matches "receiver_", whose
    // remainder "http_3" does not parse, and then "receiver_http_" gives 3. "SERIAL_R_02" gives 0,
    // because "2" is not "02".
    if (ParseDecimalInt32(digits, n) && n >= 1 && std::to_string(n) == digits) return n;
  }
  return 0;
}

// What nobody read: unknown keys and sections, and sections beyond the count.
void NoteUnread(const TIniFile& ini) {
  for (const TIniFile::TUnread& u : ini.Unread()) {
    if (!u.Key.empty()) {
      ini.Tell(u.Section, "unknown key " + u.Key + ", ignored");
    } else if (EndpointNumber(u.Section, {"receiver_", "serial_r_", "receiver_http_"}) > 0) {
      ini.Tell("", "[" + u.Section + "] not read: NoOfReceivers=" + std::to_string(NoOfReceivers));
    } else if (EndpointNumber(u.Section, {"sender_", "serial_s_", "sender_http_"}) > 0) {
      ini.Tell("", "[" + u.Section + "] not read: NoOfSenders=" + std::to_string(NoOfSenders));
    } else {
      ini.Tell("", "unknown section [" + u.Section + "], ignored");
    }
  }
}

}  // namespace

int32_t ConfigIpToNumber(const std::string& text) {
  uint32_t number = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    std::string_view piece;
    if (pos <= text.size()) {
      const size_t dot = text.find('.', pos);
      const size_t end = dot == std::string::npos ? text.size() : dot;
      piece = std::string_view(text).substr(pos, end - pos);
      // Once no dot is left, pos moves past the end, so every later part stays empty.
      pos = dot == std::string::npos ? text.size() + 1 : dot + 1;
    }
    int32_t value = 0;
    if (!ParseDecimalInt32(piece, value)) value = 0;
    number = number * 256u + static_cast<uint32_t>(value);
  }
  return static_cast<int32_t>(number);
}

void LoadSerialSettings(TSerialPort& port, const TIniFile& ini, int32_t n, bool isReceiver) {
  // Key names differ from field names: FlowCtrl fills FlowControl and LineCrLf fills RcvLineCRLF.
  const std::string s = (isReceiver ? "Serial_R_" : "Serial_S_") + std::to_string(n);
  port.BaudRate = ini.ReadInteger(s, "BaudRate", 13);
  port.DataBits = ini.ReadInteger(s, "DataBits", 0);
  port.StopBits = ini.ReadInteger(s, "StopBits", 0);
  port.Parity = ini.ReadInteger(s, "Parity", 0);
  port.FlowControl = ini.ReadInteger(s, "FlowCtrl", 0);
  port.Device = ini.ReadString(s, "Device", "COM1");
  port.RcvLineCRLF = ini.ReadBool(s, "LineCrLf", false);
}

std::string LoadConfiguration(const std::string& fileName, std::vector<std::string>* notes) {
  const TIniFile ini(fileName);
  CheckIsConfiguration(ini, fileName);

  // LogAct is read before PrepareLogDir, because that step may switch it off.
  LogAct = ini.ReadBool("Log", "LogAct", false);
  CtrlIp = ini.ReadInteger("General", "CtrlIp", 2130706433);
  CtrlPort = ini.ReadInteger("General", "CtrlPort", 47800);
  CtrlAct = ini.ReadBool("General", "CtrlAct", false);

  ConfigLogProps.LogPath = ini.ReadString("Log", "LogPath", "");
  std::string logNote = PrepareLogDir(ConfigLogProps.LogPath, LogAct);
  // ReadLogProps leaves LogPath alone, so the path prepared just above stays in place.
  ReadLogProps(ini, ConfigLogProps);

  // Both counts are checked before any entry is built, so a sender count that is too large throws
  // before any receiver is loaded.
  NoOfReceivers = ReadEndpointCount(ini, "NoOfReceivers");
  NoOfSenders = ReadEndpointCount(ini, "NoOfSenders");

  for (int32_t n = 1; n <= NoOfReceivers; ++n) LoadReceiver(ini, n);
  for (int32_t n = 1; n <= NoOfSenders; ++n) LoadSender(ini, n);
  NoteUnread(ini);
  // Notes reach the caller only when a vector is given. The returned text is empty unless the log
  // directory switched logging off.
  if (notes) *notes = ini.Notes();
  return logNote;
}

}  // namespace tarvex
