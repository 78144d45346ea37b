// The application's part in reporting drops: which queues are watched,
// their lines, and what the shutdown discards.
#include "app/tarvex_app.h"
#include "common/cl_log.h"
#include "common/datadefs_common.h"
#include "relay/cl_listener.h"
#include "relay/cl_sender.h"
#include "relay/endpoint.h"

namespace tarvex {
namespace {
std::string Counted(uint64_t n, const char* what) { return std::to_string(n) + " " + what + " dropped"; }
}  // namespace

void TTarvex::WatchDrops() {
  drops_ = std::make_unique<TDropReport>();
  drops_->Watch([] { return LogQueue.TakeDropped(); }, [](uint64_t n) { return "Log : " + Counted(n, "lines"); });
  for (size_t i = 0; i < SenderList.size(); ++i) {
    const std::string prefix = "SENDER_" + std::to_string(i) + ": ";
    if (const PIpDataList queue = SenderList[i]->Queue)
      drops_->Watch([queue] { return queue->TakeDropped(); },
                    [prefix](uint64_t n) { return prefix + "queue full, " + Counted(n, "blocks"); });
    if (const auto& sender = SenderList[i]->Obj)
      drops_->Watch(sender->NotDeliveredCount(),
                    [prefix](uint64_t n) { return prefix + std::to_string(n) + " blocks not delivered"; });
  }
  for (size_t i = 0; i < ReceiverList.size(); ++i) {
    const auto& receiver = ReceiverList[i]->Obj;
    if (!receiver) continue;
    const std::string prefix = "RECEIVER_" + std::to_string(i) + ": ";
    drops_->Watch(receiver->RefusedCount(),
                  [prefix](uint64_t n) { return prefix + "queue full, " + std::to_string(n) + " bodies answered 503"; });
    // Input the endpoint let go of unrelayed (a polling receiver whose
    // previous answer was still in progress) is reported the same way.
    if (const std::shared_ptr<TUnrelayed> unrelayed = receiver->Unrelayed())
      drops_->Watch([unrelayed] { return unrelayed->Take(); },
                    [prefix, unrelayed](uint64_t n) { return prefix + std::to_string(n) + " " + unrelayed->What(); });
  }
  drops_->Watch([] { return ReturnList.TakeDropped(); },
                [](uint64_t n) { return "Answers : " + Counted(n, "answers"); });
  drops_->Watch([] { return IpcMsgList.TakeDropped(); },
                [](uint64_t n) { return "IPC : " + Counted(n, "messages"); });
  drops_->Watch(
      [this]() -> uint64_t {
        std::lock_guard<std::mutex> g(loggerMutex_);
        return Logger ? Logger->TakeDropped() : 0;
      },
      [](uint64_t n) { return "Logger : " + Counted(n, "entries"); });
}

void TTarvex::ReportDrops(bool final) {
  if (!drops_) return;
  // Written here, not queued: a full LogQueue cannot drop its own report.
  for (const std::string& line : drops_->Due(MonotonicMs(), final)) WriteMsg(line);
}

void TTarvex::ReportLeftovers() {
  // The shutdown discards them: said, so that no block goes unseen. A block
  // still being delivered is among them, and is not counted as delivered
  // when its delivery ends later.
  for (size_t i = 0; i < SenderList.size(); ++i) {
    const TSenderEntry& e = *SenderList[i];
    const size_t n = e.Obj ? e.Obj->TakeLeftovers() : e.Queue ? e.Queue->Count() : 0;
    if (n) WriteMsg("SENDER_" + std::to_string(i) + ": " + Counted(n, "blocks") + ", not sent at shutdown");
  }
  // The receivers are closed: nobody writes these answers back any more.
  if (const size_t n = ReturnList.Count()) WriteMsg("Answers : " + Counted(n, "answers") + ", not written back at shutdown");
}

}  // namespace tarvex
