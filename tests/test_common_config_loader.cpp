// The configuration loader: sections, keys and their loader defaults, the
// derived fields, the sender header lines and the log directory rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "common/config_loader.h"
#include "common/datadefs_common.h"
#include "common/proxy_datadefs.h"
#include "support/temp_dir.h"

using namespace tarvex;

namespace {

// The loader writes into these globals. Each test starts from values that differ from the loader
// defaults (for example CtrlPort 0, not 47800), so a check proves the loader assigned the value.
void ResetGlobals() {
  ReceiverList.clear();
  SenderList.clear();
  LogAct = false;
  CtrlIp = 0;
  CtrlPort = 0;
  CtrlAct = false;
  NoOfReceivers = 0;
  NoOfSenders = 0;
  ConfigLogProps = TLogProperties{};
}

// Sets or unsets an environment variable for one test and puts it back.
class TEnvVar {
 public:
  // Captures the variable's value at construction, or its absence, for the destructor to restore.
  explicit TEnvVar(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~TEnvVar() {
    // Restores the captured value, or removes the variable if it was unset at construction.
    if (saved_) setenv(name_, saved_->c_str(), 1); else unsetenv(name_);
  }
  void Set(const std::string& v) { setenv(name_, v.c_str(), 1); }
  void Unset() { unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

class ConfigLoaderTest : public ::testing::Test {
 public:
  // The directory each test writes its fixture into.
  std::string Dir() const { return dir_.Path(); }

 protected:
  void SetUp() override {
    ResetGlobals();
    // An empty LogPath falls back to HOME: keep that inside the test's directory.
    home_.Set(Dir() + "/home");
    std::filesystem::create_directories(Dir() + "/home");
  }
  // Clears the lists again so that no later test, in this suite or another, sees this test's
  // entries.
  void TearDown() override { ResetGlobals(); }

  // Writes the fixture, "@DIR@" standing for the test's directory, and loads it.
  void Load(std::string ini) {
    // Replaces every occurrence, searching from the start each time; 5 is the length of "@DIR@".
    for (size_t p; (p = ini.find("@DIR@")) != std::string::npos;) ini.replace(p, 5, Dir());
    // Each call overwrites the same tarvex.ini in the test directory.
    LoadConfiguration(dir_.WriteFile("tarvex.ini", ini));
  }

  tarvex::test::TTempDir dir_;
  // The four variables the log-directory rule looks at; each is restored when the fixture is
  // destroyed, so tests that change them leave the process environment as it was.
  TEnvVar home_{"HOME"}, temp_{"TEMP"}, tmp_{"TMP"}, tmpdir_{"TMPDIR"};
};

// at() throws std::out_of_range when the entry is missing, so a short list fails the test instead
// of reading out of bounds.
const TConfigData& R(size_t i) { return ReceiverList.at(i)->Config; }
const TConfigData& S(size_t i) { return SenderList.at(i)->Config; }

// The keys every entry read from the file shares, at the loader's defaults.
void ExpectLoaderEndpointDefaults(const TConfigData& c) {
  EXPECT_EQ(c.IpAddr, "127.0.0.1");
  EXPECT_EQ(c.IpPort, 12345);
  EXPECT_FALSE(c.bBind);
  EXPECT_EQ(c.BindIp, "127.0.0.1");
  EXPECT_EQ(c.BindPort, 11111);
  EXPECT_FALSE(c.bMcast);
  EXPECT_EQ(c.McastIp, "224.0.0.1");
  EXPECT_EQ(c.Protocol, protUdp);
  EXPECT_TRUE(c.bIpServer);
  EXPECT_EQ(c.RcvTimeOut, 1000);
  EXPECT_FALSE(c.Duplex);
  EXPECT_EQ(c.ProcFn, "");
  EXPECT_EQ(c.ProcParam, "");
  EXPECT_TRUE(c.bLogHex);
  EXPECT_FALSE(c.bLogDpi);
  EXPECT_EQ(c.iIpcTime, 5);
  EXPECT_FALSE(c.bMonitoring);
  EXPECT_EQ(c.iMonTimeout, 5);
  ASSERT_NE(c.Serial, nullptr);
  EXPECT_EQ(c.Serial->BaudRate, 13);
  EXPECT_EQ(c.Serial->DataBits, 0);
  EXPECT_EQ(c.Serial->StopBits, 0);
  EXPECT_EQ(c.Serial->Parity, 0);
  EXPECT_EQ(c.Serial->FlowControl, 0);
  EXPECT_EQ(c.Serial->Device, "COM1");
  EXPECT_FALSE(c.Serial->RcvLineCRLF);
  EXPECT_EQ(c.HttpClient.HttpClientUrl, "");
  EXPECT_FALSE(c.HttpClient.HttpClientHttps);
  EXPECT_EQ(c.HttpClient.HttpClientMethod, httpGet);
}

TEST_F(ConfigLoaderTest, FileWithoutTheRelaysSectionsGivesOneReceiverAndOneSenderAtLoaderDefaults) {
  // The second text puts NoOfReceivers before any section header, where it is not read. IpPort
  // sits in an unknown section, and "; [General]" is a comment line. Both texts must load like an
  // empty file.
  for (const char* ini : {"", "NoOfReceivers=5\n[Other]\nIpPort=1\n; [General]\n"}) {
    SCOPED_TRACE(ini);
    ResetGlobals();
    Load(ini);
    EXPECT_FALSE(LogAct);
    EXPECT_FALSE(CtrlAct);
    EXPECT_EQ(CtrlIp, 2130706433);
    EXPECT_EQ(CtrlPort, 47800);
    EXPECT_EQ(NoOfReceivers, 1);
    EXPECT_EQ(NoOfSenders, 1);

    const TLogProperties& p = ConfigLogProps;
    // LogPath is empty, so it falls back to HOME and gains a trailing slash even though logging is
    // off.
    EXPECT_EQ(p.LogPath, Dir() + "/home/");
    EXPECT_EQ(p.OrvendelPath, "");
    EXPECT_EQ(p.LogLevel, lvInfo);
    EXPECT_EQ(p.DiskSize, 1000);
    EXPECT_EQ(p.NoOfFiles, 500);
    EXPECT_EQ(p.OldestFile, 500);
    EXPECT_FALSE(p.ShowLog || p.FilterAct || p.ZipArchive || p.EntryStr || p.EntryAct ||
                 p.EntryColor);
    EXPECT_EQ(p.EntryLen, 1000);
    EXPECT_TRUE(p.EntryHex);
    EXPECT_TRUE(p.DateTime);
    EXPECT_EQ(p.NoOfEntries, 1000);

    ASSERT_EQ(ReceiverList.size(), 1u);
    ASSERT_EQ(SenderList.size(), 1u);
    const TConfigData& r = R(0);
    ExpectLoaderEndpointDefaults(r);
    EXPECT_EQ(r.IpcId, "Tarvex_In");
    EXPECT_EQ(r.HttpServer.ListenAddr, 2130706433);
    EXPECT_EQ(r.HttpServer.ListenPort, 12345);
    EXPECT_EQ(r.HttpServer.HttpDefUri, "index.html");
    EXPECT_EQ(r.HttpServer.HttpUploadFiles, 100);
    EXPECT_EQ(r.HttpServer.HttpUploadSize, 10);
    EXPECT_TRUE(r.HttpServer.HttpUploadAct);
    EXPECT_TRUE(r.HttpServer.HttpUploadFull);
    EXPECT_FALSE(r.HttpServer.HttpAuth || r.HttpServer.Https);
    EXPECT_EQ(r.HttpClient.HttpClientGetFreq, 1);
    EXPECT_EQ(r.HttpClient.HttpClientAddHeaders, "");
    ASSERT_NE(ReceiverList[0]->Queue, nullptr);
    EXPECT_EQ(ReceiverList[0]->Queue->Count(), 0u);
    // Right after loading, no processing library is loaded and no object is attached.
    EXPECT_FALSE(ReceiverList[0]->ProcLib.Loaded());
    EXPECT_EQ(ReceiverList[0]->Obj, nullptr);

    // A sender keeps the record defaults wherever no sender key reaches.
    const TConfigData& s = S(0);
    ExpectLoaderEndpointDefaults(s);
    // Sender IPC ids carry their position number; the receiver's id has none.
    EXPECT_EQ(s.IpcId, "Tarvex_Out_1");
    EXPECT_EQ(s.HttpServer.ListenAddr, 0);
    EXPECT_EQ(s.HttpServer.ListenPort, 0);
    EXPECT_EQ(s.HttpServer.HttpDefUri, "");
    EXPECT_EQ(s.HttpServer.HttpUploadFiles, 1000);
    EXPECT_FALSE(s.HttpServer.HttpUploadAct || s.HttpServer.HttpUploadFull);
    EXPECT_EQ(s.HttpClient.HttpClientGetFreq, 0);
    ASSERT_NE(SenderList[0]->Queue, nullptr);
    // Each endpoint owns its own queue and serial record, so the pointers differ.
    EXPECT_NE(SenderList[0]->Queue, ReceiverList[0]->Queue);
    EXPECT_NE(s.Serial, r.Serial);
  }
}

// One small fixture each; check looks at the globals after loading it.
struct TLoadCase {
  const char* name;
  const char* ini;
  std::function<void(const ConfigLoaderTest&)> check;
};

const TLoadCase kLoadCases[] = {
    {"EmptyValueIsEmptyTextButDefaultNumberAndBoolean",
     "[Receiver_1]\nIpAddr=\nIpPort=\nbIpServer=\nbLogHex=\nIpcId=\n"
     "[Receiver_Http_1]\nHttpDefUri=\nHttpUploadFiles=\n",
     [](const ConfigLoaderTest&) {
       // An empty value gives empty text, but numbers and Booleans keep their defaults.
       EXPECT_EQ(R(0).IpAddr, "");
       EXPECT_EQ(R(0).IpPort, 12345);
       EXPECT_TRUE(R(0).bIpServer);
       EXPECT_TRUE(R(0).bLogHex);
       EXPECT_EQ(R(0).IpcId, "");
       EXPECT_EQ(R(0).HttpServer.HttpDefUri, "");
       EXPECT_EQ(R(0).HttpServer.HttpUploadFiles, 100);
       // ConfigIpToNumber of an empty string is 0.
       EXPECT_EQ(R(0).HttpServer.ListenAddr, 0);  // the empty IpAddr converted
     }},
    {"BooleanIsTrueOnlyWhenItBeginsWithOne",
     "[Receiver_1]\nbIpServer=true\nbBind=1yes\nbLogHex=0\nDuplex=10\nbMcast=yes\n"
     "bMonitoring=1\nbLogDpi=on\n[Sender_1]\nbIpServer=\"1\"\nbLogDpi=1\n",
     [](const ConfigLoaderTest&) {
       // A non-empty Boolean is true only when it starts with '1'. "true" therefore gives false,
       // below the default true, while "1yes" and "10" give true and "yes" and "on" give false.
       EXPECT_FALSE(R(0).bIpServer);
       EXPECT_TRUE(R(0).bBind);
       EXPECT_FALSE(R(0).bLogHex);
       EXPECT_TRUE(R(0).Duplex);
       EXPECT_FALSE(R(0).bMcast);
       EXPECT_TRUE(R(0).bMonitoring);
       EXPECT_FALSE(R(0).bLogDpi);
       // The quotes are removed first, so the sender's value is "1" and reads as true.
       EXPECT_TRUE(S(0).bIpServer);
       EXPECT_FALSE(S(0).bLogDpi);  // senders have no bLogDpi
     }},
    {"CtrlIpIsANumberNotDottedText", "[General]\nCtrlIp=127.0.0.1\nCtrlPort=0x10\nCtrlAct=1\n",
     [](const ConfigLoaderTest&) {
       EXPECT_EQ(CtrlIp, 2130706433);
       EXPECT_EQ(CtrlPort, 47800);
       EXPECT_TRUE(CtrlAct);
     }},
    {"CtrlIpZeroIsTheAnyAddress", "[General]\nCtrlIp=0\nCtrlPort=+9000\n",
     [](const ConfigLoaderTest&) {
       EXPECT_EQ(CtrlIp, 0);
       // A leading '+' is accepted.
       EXPECT_EQ(CtrlPort, 9000);
     }},
    {"IntegersBeyondThirtyTwoBitsTakeTheDefault",
     "[General]\nCtrlIp=4294967295\nCtrlPort=-2147483648\n[Receiver_1]\nIpPort=2147483648\n"
     "BindPort=99999999999999999999\nRcvTimeOut=2147483647\n",
     [](const ConfigLoaderTest&) {
       // 4294967295 and 2147483648 lie beyond int32 and fall back to their defaults, while
       // INT32_MIN and INT32_MAX are kept. Twenty digits must not wrap around either.
       EXPECT_EQ(CtrlIp, 2130706433);
       EXPECT_EQ(CtrlPort, INT32_MIN);
       EXPECT_EQ(R(0).IpPort, 12345);
       EXPECT_EQ(R(0).BindPort, 11111);
       EXPECT_EQ(R(0).RcvTimeOut, INT32_MAX);
     }},
    {"SemicolonAfterAValueIsPartOfIt",
     "[Receiver_1]\nIpPort=5000 ; the peer\nIpAddr=10.0.0.1 ; the peer\n[Sender_1]\nIpPort=5000\n",
     [](const ConfigLoaderTest&) {
       // Text after the number makes IpPort no integer, so it takes the default; a text key keeps
       // the semicolon and comment.
       EXPECT_EQ(R(0).IpPort, 12345);
       EXPECT_EQ(R(0).IpAddr, "10.0.0.1 ; the peer");
       EXPECT_EQ(S(0).IpPort, 5000);
     }},
    {"MissingSectionsOfLaterEntriesGiveLoaderDefaults",
     "[General]\nNoOfReceivers=2\nNoOfSenders=3\n[Receiver_1]\nIpPort=1000\nProtocol=1\n"
     "[Sender_2]\nIpPort=2000\n",
     [](const ConfigLoaderTest&) {
       ASSERT_EQ(ReceiverList.size(), 2u);
       ASSERT_EQ(SenderList.size(), 3u);
       EXPECT_EQ(R(0).IpPort, 1000);
       // Protocol=1 is protTcp.
       EXPECT_EQ(R(0).Protocol, protTcp);
       ExpectLoaderEndpointDefaults(R(1));
       // Receiver 2 has no section and gets the loader defaults, including the unnumbered IpcId.
       EXPECT_EQ(R(1).IpcId, "Tarvex_In");
       EXPECT_EQ(S(0).IpPort, 12345);
       EXPECT_EQ(S(1).IpPort, 2000);
       EXPECT_EQ(S(0).IpcId, "Tarvex_Out_1");
       // Sender ids follow list position whether or not the sender has a section.
       EXPECT_EQ(S(1).IpcId, "Tarvex_Out_2");
       EXPECT_EQ(S(2).IpcId, "Tarvex_Out_3");
     }},
    {"CountsOfZeroOrLessReadNothing", "[General]\nNoOfReceivers=0\nNoOfSenders=-3\n[Receiver_1]\n",
     [](const ConfigLoaderTest&) {
       // No entries are created for counts of 0 or below, yet the section is present and the count
       // keeps its written value -3.
       EXPECT_TRUE(ReceiverList.empty());
       EXPECT_TRUE(SenderList.empty());
       EXPECT_EQ(NoOfSenders, -3);
     }},
    {"OnlyTheFirstOfTwoSectionsAndTheFirstOfTwoKeysCount",
     "[Receiver_1]\nIpPort=1\nIpPort=2\n[Sender_1]\n[receiver_1]\nIpPort=3\nIpAddr=10.9.9.9\n",
     [](const ConfigLoaderTest&) {
       // The second IpPort in the same section is ignored. [receiver_1] repeats Receiver_1 when
       // case is ignored, so that whole section, IpAddr included, is ignored as well.
       EXPECT_EQ(R(0).IpPort, 1);
       EXPECT_EQ(R(0).IpAddr, "127.0.0.1");
     }},
    {"SectionAndKeyNamesIgnoreCase",
     "[GENERAL]\nctrlport=7\n[receiver_1]\nIPPORT=8\n[receiver_http_1]\nhttpclienturl=http://a/\n"
     "[sender_http_1]\nHttpClientUrl=http://b/\n[SERIAL_S_1]\ndevice=/dev/ttyS1\n",
     [](const ConfigLoaderTest&) {
       EXPECT_EQ(CtrlPort, 7);
       EXPECT_EQ(R(0).IpPort, 8);
       EXPECT_EQ(R(0).HttpClient.HttpClientUrl, "http://a/");
       EXPECT_EQ(S(0).HttpClient.HttpClientUrl, "http://b/");
       EXPECT_EQ(S(0).Serial->Device, "/dev/ttyS1");
     }},
    {"QuotedValuesLoseTheirQuotes",
     "[Receiver_1]\nIpAddr=\"10.0.0.1\"\nMcastIp='224.0.0.5'\nBindIp=\"\nProcFn=\"a'\nIpPort=\"77\"\n"
     "IpcId=''\n",
     [](const ConfigLoaderTest&) {
       // A matching pair of quotes, double or single, is removed. A lone quote or a mismatched
       // pair stays part of the value, and '' becomes empty text.
       EXPECT_EQ(R(0).IpAddr, "10.0.0.1");
       EXPECT_EQ(R(0).McastIp, "224.0.0.5");
       EXPECT_EQ(R(0).BindIp, "\"");
       EXPECT_EQ(R(0).ProcFn, "\"a'");
       EXPECT_EQ(R(0).IpPort, 77);
       EXPECT_EQ(R(0).IpcId, "");
     }},
    {"ProcParamCommasBecomeLineFeeds", "[Receiver_1]\nProcParam=a=1,b=2\n[Sender_1]\nProcParam=,x,\n",
     [](const ConfigLoaderTest&) {
       // Every comma becomes a line feed, leading and trailing ones included.
       EXPECT_EQ(R(0).ProcParam, "a=1\nb=2");
       EXPECT_EQ(S(0).ProcParam, "\nx\n");
     }},
    {"EnumerationValuesAreStoredWithoutRangeCheck",
     "[Log]\nLogLevel=9\n[Receiver_1]\nProtocol=7\n[Sender_1]\nProtocol=-1\n"
     "[Serial_R_1]\nBaudRate=99\nDataBits=4\nStopBits=3\nParity=-5\nFlowCtrl=3\n",
     [](const ConfigLoaderTest&) {
       // Enumeration fields take any int32 as written, and the FlowCtrl key fills FlowControl.
       EXPECT_EQ(static_cast<int32_t>(ConfigLogProps.LogLevel), 9);
       EXPECT_EQ(static_cast<int32_t>(R(0).Protocol), 7);
       EXPECT_EQ(static_cast<int32_t>(S(0).Protocol), -1);
       const TSerialPort& p = *R(0).Serial;
       EXPECT_EQ(p.BaudRate, 99);
       EXPECT_EQ(p.DataBits, 4);
       EXPECT_EQ(p.StopBits, 3);
       EXPECT_EQ(p.Parity, -5);
       EXPECT_EQ(p.FlowControl, 3);
     }},
    {"SerialSectionsReachTheirOwnEndpoint",
     "[Serial_R_1]\nBaudRate=17\nDataBits=1\nStopBits=2\nParity=2\nFlowCtrl=1\nDevice=/dev/ttyUSB0\n"
     "LineCrLf=1\n[Serial_S_1]\nDevice=\n",
     [](const ConfigLoaderTest&) {
       const TSerialPort& p = *R(0).Serial;
       EXPECT_EQ(p.BaudRate, 17);
       EXPECT_EQ(p.DataBits, 1);
       EXPECT_EQ(p.StopBits, 2);
       EXPECT_EQ(p.Parity, 2);
       EXPECT_EQ(p.FlowControl, 1);
       EXPECT_EQ(p.Device, "/dev/ttyUSB0");
       EXPECT_TRUE(p.RcvLineCRLF);
       // An empty Device gives empty text, while keys not written, such as BaudRate, keep the
       // default 13.
       EXPECT_EQ(S(0).Serial->Device, "");
       EXPECT_EQ(S(0).Serial->BaudRate, 13);
     }},
    {"ListenAddressComesFromBindIpOnlyWhenBinding",
     "[General]\nNoOfReceivers=3\n[Receiver_1]\nbBind=1\nBindIp=10.1\nIpAddr=1.2.3.4\nIpPort=81\n"
     "[Receiver_2]\nIpAddr=relay.example\nBindIp=10.0.0.1\n[Receiver_3]\nIpAddr=192.168.1.20.7\n"
     "[Sender_1]\nIpAddr=1.2.3.4\n",
     [](const ConfigLoaderTest&) {
       EXPECT_EQ(R(0).HttpServer.ListenAddr, 0x0A010000);
       EXPECT_EQ(R(0).HttpServer.ListenPort, 81);
       // Receiver 2 does not bind: the host name in IpAddr converts to 0 and BindIp is not used.
       EXPECT_EQ(R(1).HttpServer.ListenAddr, 0);
       // Only the first four parts of the five-part text count: 192.168.1.20.
       EXPECT_EQ(static_cast<uint32_t>(R(2).HttpServer.ListenAddr), 0xC0A80114u);
       // Senders get no listen address from IpAddr.
       EXPECT_EQ(S(0).HttpServer.ListenAddr, 0);
     }},
    {"ReceiverHttpSection",
     "[Receiver_Http_1]\nHttpAuth=1\nHttpUser=u\nHttpPw=p w\nHttpRoot=/srv/www\nHttps=1\n"
     "HttpDefUri=start.htm\nHttpCertFile=c.pem\nHttpCAFile=ca.pem\nHttpPrivKey=k.pem\nHttpKeyPw=kp\n"
     "HttpUploadDir=/up\nHttpUploadFiles=3\nHttpUploadSize=4\nHttpUploadAct=0\nHttpUploadFull=0\n"
     "HttpClientUrl=http://h/x\nHttpClientGetFreq=30\nHttpClientUserAgent=ua\n"
     "[Sender_HTTP_1]\nHttpClientGetFreq=9\nHttpDefUri=x\n",
     [](const ConfigLoaderTest&) {
       const THttpServerConfig& h = R(0).HttpServer;
       EXPECT_TRUE(h.HttpAuth && h.Https);
       EXPECT_EQ(h.HttpUser, "u");
       EXPECT_EQ(h.HttpPw, "p w");
       EXPECT_EQ(h.HttpRoot, "/srv/www");
       EXPECT_EQ(h.HttpDefUri, "start.htm");
       EXPECT_EQ(h.HttpCertFile, "c.pem");
       EXPECT_EQ(h.HttpCAFile, "ca.pem");
       EXPECT_EQ(h.HttpPrivKey, "k.pem");
       EXPECT_EQ(h.HttpKeyPw, "kp");
       EXPECT_EQ(h.HttpUploadDir, "/up");
       EXPECT_EQ(h.HttpUploadFiles, 3);
       EXPECT_EQ(h.HttpUploadSize, 4);
       EXPECT_FALSE(h.HttpUploadAct || h.HttpUploadFull);
       EXPECT_EQ(R(0).HttpClient.HttpClientUrl, "http://h/x");
       EXPECT_EQ(R(0).HttpClient.HttpClientGetFreq, 30);
       // The receiver HTTP section takes the server keys plus HttpClientUrl and HttpClientGetFreq,
       // but not the user agent.
       EXPECT_EQ(R(0).HttpClient.HttpClientUserAgent, "");  // not a receiver key
       EXPECT_EQ(S(0).HttpClient.HttpClientGetFreq, 0);      // not a sender key
       EXPECT_EQ(S(0).HttpServer.HttpDefUri, "");
     }},
    {"SenderHttpSectionAndHeaderLinesHighestIndexFirst",
     "[General]\nNoOfSenders=5\n"
     "[Sender_HTTP_1]\nHttpClientUrl=http://h/in\nHttpClientUserAgent=relay/1\n"
     "HttpClientMimeType=text/plain\nHttpClientAddHeaderCnt=2\nHttpClientAddHeader_0=X-A: 1\n"
     "HttpClientAddHeader_1=' \t '\nHttpClientAddHeader_2=X-B: 2\nHttpClientAddHeader_3=X-C: 3\n"
     "[Sender_HTTP_2]\nHttpClientAddHeaderCnt=-1\nHttpClientAddHeader_0=X-A: 1\n"
     "[Sender_HTTP_3]\nHttpClientAddHeader_0=X-Zero: 0\nHttpClientAddHeader_1=X-One: 1\n"
     "[Sender_HTTP_4]\nHttpClientAddHeaderCnt=2147483647\nHttpClientAddHeader_01=X-Pad: 1\n"
     "httpclientaddheader_7=X-Seven: 7\nHttpClientAddHeader_2147483647=X-Max: 1\n"
     "[Sender_HTTP_5]\nHttpClientAddHeaderCnt=1\nHttpClientAddHeader_0=\nHttpClientAddHeader_1=\n",
     [](const ConfigLoaderTest&) {
       const THttpClientConfig& h = S(0).HttpClient;
       EXPECT_EQ(h.HttpClientUrl, "http://h/in");
       EXPECT_EQ(h.HttpClientUserAgent, "relay/1");
       EXPECT_EQ(h.HttpClientMimeType, "text/plain");
       // Count 2 reads indexes 0 to 2. Index 1 is only whitespace and is dropped, and index 3 lies
       // beyond the count. The rest are joined from the highest index down, each ending in a line
       // feed.
       EXPECT_EQ(h.HttpClientAddHeaders, "X-B: 2\nX-A: 1\n");
       // A negative count reads no header, not even index 0.
       EXPECT_EQ(S(1).HttpClient.HttpClientAddHeaders, "");
       EXPECT_EQ(S(2).HttpClient.HttpClientAddHeaders, "X-Zero: 0\n");  // count 0: index 0 only
       // "_01" is not index 1, the key name ignores case for "_7", and index INT32_MAX is read,
       // highest first.
       EXPECT_EQ(S(3).HttpClient.HttpClientAddHeaders, "X-Max: 1\nX-Seven: 7\n");
       // Empty header values add nothing.
       EXPECT_EQ(S(4).HttpClient.HttpClientAddHeaders, "");
     }},
    {"LogSectionIntoLogProperties",
     "[Log]\nLogAct=1\nOrvendelPath=/o\nLogLevel=4\nDiskSize=1\nNoOfFiles=2\nOldestFile=3\n"
     "ShowLog=1\nFilterAct=1\nZipArchive=1\nEntryLen=5\nEntryHex=0\nEntryStr=1\nEntryAct=1\n"
     "DateTime=0\nEntryColor=1\nNoOfEntries=6\n",
     [](const ConfigLoaderTest&) {
       const TLogProperties& p = ConfigLogProps;
       EXPECT_TRUE(LogAct);
       EXPECT_EQ(p.OrvendelPath, "/o");
       // LogLevel=4 is lvDebug.
       EXPECT_EQ(p.LogLevel, lvDebug);
       EXPECT_EQ(p.DiskSize, 1);
       EXPECT_EQ(p.NoOfFiles, 2);
       EXPECT_EQ(p.OldestFile, 3);
       EXPECT_TRUE(p.ShowLog && p.FilterAct && p.ZipArchive && p.EntryStr && p.EntryAct &&
                   p.EntryColor);
       EXPECT_EQ(p.EntryLen, 5);
       EXPECT_FALSE(p.EntryHex || p.DateTime);
       EXPECT_EQ(p.NoOfEntries, 6);
     }},
    {"MissingLogDirectoryIsCreatedWithItsParents", "[Log]\nLogAct=1\nLogPath=@DIR@/logs/a/b\n",
     [](const ConfigLoaderTest& t) {
       EXPECT_TRUE(LogAct);
       // The missing directory and its parents are created, and the path gains a trailing slash.
       EXPECT_EQ(ConfigLogProps.LogPath, t.Dir() + "/logs/a/b/");
       EXPECT_TRUE(std::filesystem::is_directory(t.Dir() + "/logs/a/b"));
     }},
    {"ExistingLogDirectoryKeepsItsSlash", "[Log]\nLogAct=1\nLogPath=@DIR@/\n",
     [](const ConfigLoaderTest& t) {
       EXPECT_TRUE(LogAct);
       // A path that already ends in a slash gets no second one.
       EXPECT_EQ(ConfigLogProps.LogPath, t.Dir() + "/");
     }},
    {"LogDirectoryThatCannotBeHadSwitchesLoggingOff",
     "[Log]\nLogAct=1\nLogPath=@DIR@/tarvex.ini/logs\n",
     [](const ConfigLoaderTest& t) {
       EXPECT_FALSE(LogAct);
       // The path runs through the configuration file itself, a regular file, so the directory
       // cannot be made. Logging goes off and the path is kept as written, without a slash.
       EXPECT_EQ(ConfigLogProps.LogPath, t.Dir() + "/tarvex.ini/logs");
       ASSERT_EQ(ReceiverList.size(), 1u);  // the rest of the file is still read
     }},
    {"LineEndingsAndByteOrderMark",
     "\xEF\xBB\xBF[General]\r\nCtrlPort=1\r\n[Receiver_1]\rIpPort=2\r\tIpAddr = 10.0.0.2 \r",
     [](const ConfigLoaderTest&) {
       // The byte order mark is skipped, and CRLF and bare CR both end a line. A leading tab and
       // the spaces around '=' and the value are trimmed.
       EXPECT_EQ(CtrlPort, 1);
       EXPECT_EQ(R(0).IpPort, 2);
       EXPECT_EQ(R(0).IpAddr, "10.0.0.2");
     }},
};

class LoadCase : public ConfigLoaderTest, public ::testing::WithParamInterface<TLoadCase> {};

TEST_P(LoadCase, Fixture) {
  Load(GetParam().ini);
  GetParam().check(*this);
}

// Each case is named after its name field, so every name must be unique and usable as a test name.
INSTANTIATE_TEST_SUITE_P(Table, LoadCase, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<TLoadCase>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(ConfigLoaderTest, EmptyLogPathFallsBackFromHomeToTheTemporaryDirectories) {
  // HOME, TEMP, TMP and TMPDIR are tried in that order; an empty value counts as missing, and /tmp
  // comes last.
  const std::string t = Dir() + "/t";
  struct {
    std::optional<std::string> home, temp, tmp, tmpdir;
    std::string expected;
  } const cases[] = {
      {Dir() + "/home", t + "1", t + "2", t + "3", Dir() + "/home/"},
      {"", "", t + "2/", t + "3", t + "2/"},
      {std::nullopt, std::nullopt, "", t + "3", t + "3/"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ResetGlobals();
    // An empty optional removes the variable; otherwise it is set, even to empty text.
    auto put = [](TEnvVar& v, const std::optional<std::string>& s) { s ? v.Set(*s) : v.Unset(); };
    put(home_, c.home);
    put(temp_, c.temp);
    put(tmp_, c.tmp);
    put(tmpdir_, c.tmpdir);
    Load("[Log]\nLogAct=1\nLogPath=\n");
    EXPECT_EQ(ConfigLogProps.LogPath, c.expected);
    EXPECT_TRUE(LogAct);
    // The chosen directory is created when it does not exist yet.
    EXPECT_TRUE(std::filesystem::is_directory(c.expected));
  }
}

TEST_F(ConfigLoaderTest, UnreadableFileIsAnErrorNamingTheFile) {
  // Both a missing file and a directory fail to read as a configuration file.
  for (const std::string& name : {Dir() + "/missing.ini", Dir()}) {
    SCOPED_TRACE(name);
    try {
      LoadConfiguration(name);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // The message must contain the path in double quotes.
      EXPECT_NE(std::string(e.what()).find("\"" + name + "\""), std::string::npos) << e.what();
    }
    EXPECT_TRUE(ReceiverList.empty());
    EXPECT_FALSE(LogAct);
  }
}

TEST_F(ConfigLoaderTest, EndpointCountAboveTheLimitIsAnErrorBeforeAnyEntry) {
  // The counts are checked before any entry is created, so a too-large NoOfReceivers leaves both
  // lists empty.
  EXPECT_THROW(Load("[General]\nNoOfReceivers=2147483647\n"), std::runtime_error);
  EXPECT_TRUE(ReceiverList.empty());
  // A valid receiver count does not help: too many senders also stops loading before the two
  // receivers are made.
  EXPECT_THROW(Load("[General]\nNoOfReceivers=2\nNoOfSenders=65536\n"), std::runtime_error);
  EXPECT_TRUE(ReceiverList.empty());
  EXPECT_TRUE(SenderList.empty());
}

// Every key the loader reads, in every section it reads, gives no note:
// nothing an operator writes as documented is called unknown.
TEST_F(ConfigLoaderTest, AFileWrittenAsDocumentedGivesNoNotes) {
  const std::string endpoint =
      "IpAddr=127.0.0.1\nIpPort=1\nbBind=0\nBindIp=127.0.0.1\nBindPort=2\nbMcast=0\nMcastIp=224.0.0.1\n"
      "Protocol=0\nbIpServer=1\nRcvTimeOut=1\nDuplex=0\nProcFn=\nProcParam=\nbLogHex=1\nIpcId=x\n"
      "iIpcTime=1\nbMonitoring=0\niMonTimeout=1\n";
  const std::string serial = "BaudRate=13\nDataBits=0\nStopBits=0\nParity=0\nFlowCtrl=0\nDevice=COM1\nLineCrLf=0\n";
  const std::string ini =
      "[General]\nCtrlIp=2130706433\nCtrlPort=1\nCtrlAct=0\nNoOfReceivers=1\nNoOfSenders=1\n"
      "[Log]\nLogAct=0\nLogPath=" + Dir() + "\nOrvendelPath=\nLogLevel=3\nDiskSize=1\nNoOfFiles=1\nOldestFile=1\n"
      "ShowLog=0\nFilterAct=0\nZipArchive=0\nEntryLen=1\nEntryHex=1\nEntryStr=0\nEntryAct=0\nDateTime=1\n"
      "EntryColor=0\nNoOfEntries=1\n"
      "[Receiver_1]\n" + endpoint + "bLogDpi=0\n[Serial_R_1]\n" + serial +
      "[Receiver_Http_1]\nHttpAuth=0\nHttpUser=\nHttpPw=\nHttpRoot=\nHttps=0\nHttpDefUri=i\nHttpCertFile=\n"
      "HttpCAFile=\nHttpPrivKey=\nHttpKeyPw=\nHttpUploadDir=\nHttpUploadFiles=1\nHttpUploadSize=1\n"
      "HttpUploadAct=1\nHttpUploadFull=1\nHttpClientUrl=\nHttpClientGetFreq=1\n"
      "[Sender_1]\n" + endpoint + "[Serial_S_1]\n" + serial +
      "[Sender_HTTP_1]\nHttpClientUrl=\nHttpClientUserAgent=\nHttpClientMimeType=\nHttpClientAddHeaderCnt=1\n"
      "HttpClientAddHeader_0=A: 1\nHttpClientAddHeader_1=B: 2\n";
  // The vector starts non-empty; the loader must replace its contents, not append.
  std::vector<std::string> notes = {"stale"};
  LoadConfiguration(dir_.WriteFile("tarvex.ini", ini), &notes);
  EXPECT_EQ(notes, std::vector<std::string>{});
}

// What is not taken as written: one note each, naming the file, section,
// key and what counts instead; the file loads all the same.
TEST_F(ConfigLoaderTest, WhatIsNotTakenAsWrittenGivesOneNoteEach) {
  // CtrlPort is empty and CtrlAct, bBind and the sender IpPort hold bad values, while "+80" is
  // valid and gets no note. bLogDpi is valid only for receivers. HttpClientAddHeader_2 lies beyond
  // count 0, "_02" is no index, Serial_S_2 lies beyond one sender, and Receiver_01 and Extra are
  // no known sections.
  const std::string file = dir_.WriteFile(
      "t.ini",
      "[General]\nNoOfReceivers=1\nNoOfSenders=1\nCtrlPort=\nCtrlAct=yes\n"
      "[Receiver_1]\nbBind=10\nIpPort=+80\nbLogDpi=1\n"
      "[Sender_1]\nbLogDpi=1\nIpPort=99999999999\n"
      "[Sender_HTTP_1]\nHttpClientAddHeader_2=X: 1\nHttpClientAddHeader_02=X: 2\n"
      "[Serial_S_2]\n[Receiver_01]\n[Extra]\n");
  std::vector<std::string> notes;
  LoadConfiguration(file, &notes);
  const std::string f = file;
  // Notes on values come in file order, then notes on unknown keys, then notes on sections.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       f + " [General]: CtrlPort= is no integer, 47800 taken",
                       f + " [General]: CtrlAct=yes is no Boolean (1 or 0), false taken",
                       f + " [Receiver_1]: bBind=10 is no Boolean (1 or 0), true taken",
                       f + " [Sender_1]: IpPort=99999999999 is no integer, 12345 taken",
                       f + " [Sender_HTTP_1]: HttpClientAddHeader_2 not read: HttpClientAddHeaderCnt=0",
                       f + " [Sender_1]: unknown key bLogDpi, ignored",
                       f + " [Sender_HTTP_1]: unknown key HttpClientAddHeader_02, ignored",
                       f + ": [Serial_S_2] not read: NoOfSenders=1",
                       f + ": unknown section [Receiver_01], ignored",
                       f + ": unknown section [Extra], ignored",
                   }));
  // Values with a note are still applied as the note says: +80 is read as 80, "10" as true and
  // "yes" as false.
  EXPECT_EQ(R(0).IpPort, 80);
  EXPECT_TRUE(R(0).bBind);
  EXPECT_FALSE(CtrlAct);
}

// A plug-in path that names no file yet is kept (the relay uses the file
// once it is there) and told once, so that a mistyped path shows.
TEST_F(ConfigLoaderTest, AProcFnThatNamesNoFileGetsANote) {
  // An empty file is enough to count as an existing plug-in.
  const std::string plugin = dir_.WriteFile("dp.so", "");
  const struct {
    const char* name;
    std::string procFn;
    bool note;
  } cases[] = {{"none", "", false}, {"existing file", plugin, false},
               {"missing file", Dir() + "/x/y.so", true}, {"directory", Dir(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetGlobals();
    const std::string file =
        dir_.WriteFile("relay.ini", "[General]\nNoOfReceivers=1\nNoOfSenders=0\n[Receiver_1]\nProcFn=" + c.procFn + "\n");
    std::vector<std::string> notes;
    LoadConfiguration(file, &notes);
    // The path is stored unchanged whether or not a note is given.
    EXPECT_EQ(R(0).ProcFn, c.procFn);
    const std::vector<std::string> expected =
        c.note ? std::vector<std::string>{file + " [Receiver_1]: ProcFn " + c.procFn +
                                          " names no file yet; used once it exists"}
               : std::vector<std::string>{};
    EXPECT_EQ(notes, expected);
  }
}

TEST(ConfigIpToNumber, LenientDottedText) {
  // The dotted parts fill the bytes from the most significant down, and missing parts are 0. A
  // part that is no number gives 0 but the parts after it still count. Parts after the fourth are
  // ignored, so "1..3." gives 1.0.3.0.
  const std::pair<const char*, uint32_t> cases[] = {
      {"127.0.0.1", 2130706433u}, {"10.1", 0x0A010000u}, {"", 0u},
      {"host.example", 0u},       {"1.2.x.4", 0x01020004u}, {"1.2.3.4.5.6", 0x01020304u},
      {"255.255.255.255", 0xFFFFFFFFu}, {"1..3.", 0x01000300u},
  };
  for (const auto& [text, number] : cases) {
    EXPECT_EQ(static_cast<uint32_t>(ConfigIpToNumber(text)), number) << text;
  }
}

}  // namespace
