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

TLineCut TrafficLineCut() { return LogAct ? kLogFileLineCut : kConsoleLineCut; }

std::string TrafficLine(TDateTime t, std::string_view marker, std::string_view data, bool hex, TLineCut cut) {
  const std::string len = std::to_string(data.size());
  std::string line;
  AppendDateTimeText(line, LogFormatSettings.LongTimeFormat, t);
  line += marker;
  line += " [";
  line += len;
  line += "] : ";
  const size_t head = line.size();
  const size_t perByte = hex ? 2 : 1;
  // Only the bytes that show are turned into text: for a console-only run
  // of blocks of MiB, a few dozen instead of twice the block.
  size_t shown = data.size();
  std::string note;
  if (head + data.size() * perByte > cut.MaxBytes) {
    const size_t room = cut.MaxBytes > head ? cut.MaxBytes - head : 0;
    if (cut.Tell) {
      // Room for the longest note: the number left out has at most as many
      // digits as the data's length.
      constexpr std::string_view kNoteHead = "... (", kNoteTail = " bytes not shown)";
      const size_t noteRoom = kNoteHead.size() + len.size() + kNoteTail.size();
      shown = (room > noteRoom ? room - noteRoom : 0) / perByte;
      note.append(kNoteHead).append(std::to_string(data.size() - shown)).append(kNoteTail);
    } else {
      shown = (room + perByte - 1) / perByte;
    }
  }
  line.reserve(head + shown * perByte + note.size());
  if (hex)
    AppendHex(line, data.substr(0, shown));
  else
    line += data.substr(0, shown);
  if (!cut.Tell && line.size() > cut.MaxBytes) line.resize(cut.MaxBytes);
  line += note;
  return line;
}

}  // namespace tarvex
