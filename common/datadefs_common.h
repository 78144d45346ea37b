// Records that travel between threads, the process-wide lists that hold
// them, the one process-wide lock and the traffic counters.
//
// Lock order (outermost first); no code takes two of them the other way:
//   IpcMsgList's lock -> a pass lock -> GlobalLock -> a sender Queue's lock
//   -> ReturnList's lock -> LogQueue's lock -> the application's logger
//   pointer lock -> the logger's file lock; the main queue's lock (AddLog
//   wakes the main loop through it) is innermost.
// - GlobalLock guards the traffic counters and each endpoint's statistics,
//   the receive path's processors and its copying into the sender queues, a
//   send thread's taking of one block from its queue and its counting, and
//   a control command's answer. Nothing waits on a peer or a pause under
//   it: deliveries, the pauses of the send and write-back threads, the
//   console and the log file all run outside it, and so do the tests whether
//   a data-processor file exists (stat), made before it is taken. The disk
//   is touched under it in one place: the loading of a data processor
//   (dlopen), once per plug-in (a receiver's, and each sender's for all
//   receivers), and again with each block while its file does not load.
// - A pass lock (relay/pacing.h): each sender's send threads share one, and
//   each receiver's write-back threads share one, so that a thread replacing
//   another never delivers at the same time as the one it replaces and keeps
//   its pauses. Only those threads take it, for one pass and its pauses
//   after blocks.
// - A sender Queue's lock is taken only under GlobalLock, except alone (no
//   other lock held) by an idle send thread waiting for a block.
// - ReturnList's lock is held only to add or take one answer; the answer
//   path and the write-back threads never take GlobalLock.
// - LogQueue's lock is held only to add a line or take all waiting lines;
//   the main loop prints and logs them after letting it go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/datetime.h"
#include "common/dynlib.h"
#include "common/log_queue.h"
#include "common/proxy_datadefs.h"
#include "common/thread_list.h"

namespace tarvex {

class TProxyListener;
class TProxySender;

// One block in flight. Data holds the bytes (any value, NUL included).
struct TIpData {
  std::string Data;
  TDateTime Time = 0;  // when it was received or queued
  // In a sender's queue: its client was answered 200 for it, so the queue
  // never drops it (relay/sender_queue.h).
  bool Promised = false;
  // In a sender's queue: its bytes were counted when a send thread first
  // took it; a block put back and taken again adds nothing.
  bool Taken = false;
  int32_t Len() const { return static_cast<int32_t>(Data.size()); }
};
using PIpData = std::unique_ptr<TIpData>;
PIpData NewIpData(const void* data, size_t len, TDateTime time);

// Where a worker thread (IPC, HTTP GET) hands a block; the block stays the
// thread's, which frees it after the call, so the handler copies what it
// needs or takes its bytes.
using TOnDataReceived = std::function<void(TIpData*)>;

// One message from the IPC library, already turned from hex into bytes.
// Server is the handle of the IPC server that took it: only that server's
// receiver hands it on, so messages never change receivers.
struct TIpcMsg {
  std::string Msg;
  TDateTime Time = 0;
  const void* Server = nullptr;
};
using PIpcMsg = std::unique_ptr<TIpcMsg>;

using TIpDataList = TThreadList<PIpData>;
using PIpDataList = std::shared_ptr<TIpDataList>;

struct TSenderEntry {
  TConfigData Config;
  std::shared_ptr<TProxySender> Obj;
  PIpDataList Queue;  // blocks waiting to be sent; shared with the sender
  TDynLib ProcLib;    // the sender's data processor, once loaded
};
using PSenderEntry = std::unique_ptr<TSenderEntry>;

struct TReceiverEntry {
  TConfigData Config;
  std::shared_ptr<TProxyListener> Obj;
  PIpDataList Queue;  // created, never used
  TDynLib ProcLib;    // stays unloaded: receivers keep their own handle
};
using PReceiverEntry = std::unique_ptr<TReceiverEntry>;

// Bounds of the drop-oldest lists: one more than the bound can wait.
constexpr size_t kReturnListBound = 1000;
constexpr size_t kIpcMsgListBound = 100;  // per IPC server
// A sender's queue holds at most this many blocks and bytes (the rule is in
// relay/sender_queue.h); a promised block may take it beyond them by one
// block, never more.
constexpr size_t kSenderQueueMaxBlocks = 101;
constexpr size_t kSenderQueueMaxBytes = 64u << 20;

// Built on the main thread at start-up, read-only while endpoints run.
extern std::vector<PSenderEntry>& SenderList;
extern std::vector<PReceiverEntry>& ReceiverList;

// Thread-safe lists. They exist for the whole process but refuse entries
// until TTarvex opens them and after the shutdown released them.
extern TLogQueue& LogQueue;
extern TThreadList<PIpData>& ReturnList;
extern TThreadList<PIpcMsg>& IpcMsgList;

// Serialises the handling of a received block, a send thread's taking of a
// block and its counting, and each control command (see the lock order
// above). The four counters are read and written only under it.
extern std::mutex GlobalLock;
extern int64_t RecvMsgCnt, RecvMsgData, SentMsgCnt, SentMsgData;

// Queues one finished console line for the main thread and ends the main
// loop's wait for posted calls; drops (and counts) the oldest while the
// line does not fit in LogQueue's bytes; drops the line when LogQueue is
// released. Any thread. whole: the console shows it uncut (a line that
// tells the operator what to mend).
void AddLog(std::string line, bool whole = false);

// Empty the lists (the shutdown's release routines).
void ClearIpDataList(TIpDataList& list);
void ClearLogQueue();
void ClearIpcMsgList();
void ClearSenderList();
void ClearReceiverList();

// Time texts in the manner of a format setting (FormatDateTimeText in
// common/datetime.h).
struct TFormatSettings {
  char DecimalSeparator = '.';
  char DateSeparator = '-';
  char TimeSeparator = ':';
  std::string LongTimeFormat = "hh:nn:ss";
  std::string ShortDateFormat = "yyyy-mm-dd";
};

// The long time format "hh:nn:ss,zzz" of traffic lines; set by TTarvex.
extern TFormatSettings LogFormatSettings;
extern const TFormatSettings CompactFormatSettings;

// The console shows this many bytes of a queued line, then "...".
constexpr size_t kConsoleWidth = 50;

// How far a traffic line is built.
struct TLineCut {
  size_t MaxBytes;  // a longer line is cut to this many bytes
  bool Tell;        // a cut line ends with "... (N bytes not shown)"
};
// Without a log file nobody reads more of a traffic line than the console
// shows: one byte beyond its width, so that "..." still follows. With one,
// a line of a block of many MiB takes at most half of LogQueue's bytes, so
// it never pushes out the lines that wait beside it.
constexpr TLineCut kConsoleLineCut{kConsoleWidth + 1, false};
constexpr TLineCut kLogFileLineCut{TLogQueue::kMaxBytes / 2, true};
// The cut of every traffic line of the run, from LogAct alone (set before
// any endpoint opens). Any thread.
TLineCut TrafficLineCut();

// The time text of a traffic line: LogFormatSettings' long time format.
std::string TrafficTime(TDateTime t);
// A traffic line in one allocation, built only as far as cut lets it go:
// the time text of t, marker (for example " << inc_0"), " [", the data's
// length, "] : " and the data, as hex text when hex is set, else as it is.
// A cut that tells ends the line on a whole byte of the data, followed by
// "... (N bytes not shown)", N counting the data's bytes left out. Any
// thread.
std::string TrafficLine(TDateTime t, std::string_view marker, std::string_view data, bool hex,
                        TLineCut cut = TrafficLineCut());

}  // namespace tarvex
