#include "relay/receive_path.h"

#include "common/string_util.h"
#include "relay/cl_sender.h"
#include "relay/dataproc.h"
#include "relay/sender_queue.h"

namespace tarvex {

TReceiveState::TReceiveState(int32_t index, const TConfigData& config, std::vector<PSenderEntry>& senderList)
    : LastRecv(Now()),
      index_(index),
      indexText_(std::to_string(index)),
      incMarker_(" << inc_" + indexText_),
      config_(config),
      senderList_(senderList) {}

std::string TReceiveState::DataText(const std::string& bytes) const {
  return config_.bLogHex ? BytesToHex(bytes) : bytes;
}

void TReceiveState::RunProcessor(const TDynLib& lib, const std::string& param, const char* prefix, bool logOutput,
                                 std::string& block) const {
  AddLog(TrafficTime(Now()) + prefix + indexText_ + " start");
  std::string output;
  const int32_t r = StartDataProc(lib, block, param, output);
  std::string line = TrafficTime(Now()) + prefix + indexText_;
  if (r != 0) {
    line += " error: " + std::to_string(r);
  } else if (output.empty()) {
    block.clear();
    line += " end: no_data";
  } else {
    block = std::move(output);
    if (logOutput)
      line += " [" + std::to_string(block.size()) + "] : " + DataText(block);
    else
      line += " end: ok";
  }
  AddLog(line);
}

void TReceiveState::DataReceived(const void* data, int32_t len) { Receive(data, len, false); }

bool TReceiveState::OfferBlock(const void* data, int32_t len) {
  if (Receive(data, len, true)) return true;
  // Short enough to stand whole on the console.
  AddLog("RECEIVER_" + indexText_ + ": queue full, 503 [" + std::to_string(len) + "]");
  return false;
}

bool TReceiveState::PromiseSenders(size_t len, std::vector<bool>& promised) const {
  promised.assign(senderList_.size(), false);
  for (size_t i = 0; i < senderList_.size(); ++i) {
    const TSenderEntry& e = *senderList_[i];
    // A sender that is down or stalled keeps its newest blocks and holds
    // nobody back; its copy is not promised.
    if (!e.Obj || !e.Queue || !e.Obj->IsUp()) continue;
    if (!CanPromise(*e.Queue, len)) return false;
    promised[i] = true;
  }
  return true;
}

bool TReceiveState::Receive(const void* data, int32_t len, bool admit) {
  if (!data || len <= 0) return true;
  // What needs no shared state is made before GlobalLock, which every
  // receiver, send pass and control command waits for.
  const TDateTime received = Now();
  std::string block(static_cast<const char*>(data), static_cast<size_t>(len));
  std::string line = TrafficLine(received, incMarker_, block, config_.bLogHex);
  const bool hasProc = ProcFileExists(config_.ProcFn);

  std::lock_guard<std::mutex> global(GlobalLock);
  if (shut_) return true;
  // The copies of an admitted block are promised to the senders that are
  // up: decided here and queued below in this one hold of GlobalLock, so
  // the room that was found is still there. The length is that of the
  // block as received; a processor that makes it longer still gets it in,
  // as a promised block always is.
  std::vector<bool> promised;
  if (admit && !PromiseSenders(static_cast<size_t>(len), promised)) return false;

  RecvMsgCnt += 1;
  RecvMsgData += len;
  MsgCnt += 1;
  MsgData += len;
  LastRecv = received;
  AddLog(std::move(line));

  if (hasProc) {
    if (!procLib_) {
      auto lib = std::make_shared<TDynLib>();
      if (LoadProcLib(config_.ProcFn, *lib)) procLib_ = std::move(lib);
    }
    if (procLib_) RunProcessor(*procLib_, config_.ProcParam, " :: dpi_", config_.bLogDpi, block);
  }

  const size_t senders = senderList_.size();
  for (size_t i = 0; i < senders; ++i) {
    TSenderEntry& e = *senderList_[i];
    // Each sender gets its own copy; the last one takes the working block.
    auto copy = std::make_unique<TIpData>();
    copy->Data = i + 1 < senders ? block : std::move(block);
    if (ProcFileExists(e.Config.ProcFn)) {
      if (!e.ProcLib.Loaded()) LoadProcLib(e.Config.ProcFn, e.ProcLib);
      if (e.ProcLib.Loaded()) RunProcessor(e.ProcLib, e.Config.ProcParam, " :: dpo_", false, copy->Data);
    }
    copy->Time = Now();
    copy->Promised = admit && promised[i];
    if (!e.Queue) continue;
    const TQueued q = QueueBlock(*e.Queue, std::move(copy));
    if (q.Taken && e.Obj) e.Obj->NoteQueued(q.WasEmpty);
  }
  return true;
}

void TReceiveState::Shut() {
  std::shared_ptr<TDynLib> lib;
  {
    std::lock_guard<std::mutex> global(GlobalLock);
    shut_ = true;
    lib = std::move(procLib_);
  }
  // The library unloads here, outside the lock.
}

}  // namespace tarvex
