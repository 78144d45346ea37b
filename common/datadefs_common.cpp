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

TLogQueue& LogQueue = *[] {
  auto* q = new TLogQueue;
  q->Release();
  return q;
}();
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

void AddLog(std::string line, bool whole) {
  if (!LogQueue.IsOpen()) return;
  auto entry = std::make_unique<TLogData>();
  entry->Time = Now();
  entry->Msg = std::move(line);
  entry->Whole = whole;
  LogQueue.AddLine(std::move(entry));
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

std::string TrafficTime(TDateTime t) { return FormatDateTimeText(LogFormatSettings.LongTimeFormat, t); }

std::string TrafficLine(TDateTime t, std::string_view marker, std::string_view data, bool hex) {
  const std::string len = std::to_string(data.size());
  std::string line;
  line.reserve(LogFormatSettings.LongTimeFormat.size() + 1 + marker.size() + len.size() + 6 + data.size() * (hex ? 2 : 1));
  AppendDateTimeText(line, LogFormatSettings.LongTimeFormat, t);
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
