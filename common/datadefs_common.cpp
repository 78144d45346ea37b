#include "common/datadefs_common.h"

#include "common/string_util.h"
#include "common/sync_queue.h"

namespace tarvex {

// The shared lists are never destroyed: a thread may still use them while
// the process ends (even through exit() called inside a plug-in, which
// destroys static objects under the feet of the running threads).
std::vector<PSenderEntry>& SenderList = *new std::vector<PSenderEntry>;
std::vector<PReceiverEntry>& ReceiverList = *new std::vector<PReceiverEntry>;

namespace {
template <class T>
struct TReleasedList : TThreadList<T> {
  TReleasedList() { this->Release(); }
};
}  // namespace

TThreadList<PLogData>& LogQueue = *new TReleasedList<PLogData>;
TThreadList<PIpData>& ReturnList = *new TReleasedList<PIpData>;
TThreadList<PIpcMsg>& IpcMsgList = *new TReleasedList<PIpcMsg>;

std::mutex GlobalLock;
int64_t RecvMsgCnt = 0, RecvMsgData = 0, SentMsgCnt = 0, SentMsgData = 0;

TFormatSettings LogFormatSettings;
const TFormatSettings CompactFormatSettings{'.', '.', ':', "hhnnsszzz", "ddmmyyyy"};

PIpData NewIpData(const void* data, size_t len, TDateTime time) {
  auto d = std::make_unique<TIpData>();
  if (len) d->Data.assign(static_cast<const char*>(data), len);
  d->Time = time;
  return d;
}

void AddLog(std::string line) {
  if (!LogQueue.IsOpen()) return;
  auto entry = std::make_unique<TLogData>();
  entry->Time = Now();
  entry->Msg = std::move(line);
  LogQueue.AddBounded(std::move(entry), kLogQueueBound);
  // The main loop prints it now rather than after its wait for posted calls,
  // which would let a steady flow of lines overrun the bound.
  MainQueue().Wake();
}

void ClearIpDataList(TIpDataList& list) { list.Clear(); }
void ClearLogQueue() { LogQueue.Clear(); }
void ClearIpcMsgList() { IpcMsgList.Clear(); }

namespace {
// Empties an endpoint list entry by entry, each in the order: library,
// endpoint object, queue, entry.
template <class TEntryPtr>
void ClearEntryList(std::vector<TEntryPtr>& list) {
  while (!list.empty()) {
    TEntryPtr& e = list.front();
    e->ProcLib.Unload();
    e->Obj.reset();
    if (e->Queue) ClearIpDataList(*e->Queue);
    list.erase(list.begin());
  }
}
}  // namespace

void ClearSenderList() { ClearEntryList(SenderList); }
void ClearReceiverList() { ClearEntryList(ReceiverList); }

std::string FormatDateTimeText(const std::string& f, TDateTime t) {
  const TDateParts p = DecodeDateTime(t);
  std::string out;
  auto put = [&out](int v, int width) {
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) < width) out.append(static_cast<size_t>(width) - s.size(), '0');
    out += s;
  };
  for (size_t i = 0; i < f.size();) {
    auto at = [&](const char* tok) { return f.compare(i, std::char_traits<char>::length(tok), tok) == 0; };
    if (at("yyyy")) { put(p.Year, 4); i += 4; }
    else if (at("zzz")) { put(p.Millisecond, 3); i += 3; }
    else if (at("hh")) { put(p.Hour, 2); i += 2; }
    else if (at("nn")) { put(p.Minute, 2); i += 2; }
    else if (at("ss")) { put(p.Second, 2); i += 2; }
    else if (at("dd")) { put(p.Day, 2); i += 2; }
    else if (at("mm")) { put(p.Month, 2); i += 2; }
    else { out += f[i]; ++i; }
  }
  return out;
}

namespace {

constexpr char kTrafficTimeFormat[] = "hh:nn:ss,zzz";

// The time text of a traffic line appended to out; the usual format is
// written digit by digit, as it is made for every line.
void AppendTrafficTime(std::string& out, TDateTime t) {
  if (LogFormatSettings.LongTimeFormat != kTrafficTimeFormat) {
    out += FormatDateTimeText(LogFormatSettings.LongTimeFormat, t);
    return;
  }
  const TDateParts p = DecodeDateTime(t);
  const char text[] = {static_cast<char>('0' + p.Hour / 10), static_cast<char>('0' + p.Hour % 10), ':',
                       static_cast<char>('0' + p.Minute / 10), static_cast<char>('0' + p.Minute % 10), ':',
                       static_cast<char>('0' + p.Second / 10), static_cast<char>('0' + p.Second % 10), ',',
                       static_cast<char>('0' + p.Millisecond / 100), static_cast<char>('0' + p.Millisecond / 10 % 10),
                       static_cast<char>('0' + p.Millisecond % 10)};
  out.append(text, sizeof text);
}

}  // namespace

std::string TrafficTime(TDateTime t) {
  std::string out;
  AppendTrafficTime(out, t);
  return out;
}

std::string TrafficLine(TDateTime t, std::string_view marker, std::string_view data, bool hex) {
  const std::string len = std::to_string(data.size());
  std::string line;
  line.reserve(sizeof kTrafficTimeFormat + marker.size() + len.size() + 6 + data.size() * (hex ? 2 : 1));
  AppendTrafficTime(line, t);
  line += marker;
  line += " [";
  line += len;
  line += "] : ";
  if (hex)
    AppendHex(line, data);
  else
    line += data;
  return line;
}

}  // namespace tarvex
