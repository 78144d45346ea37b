#include "relay/receive_path.h"

#include <climits>

#include "common/proxy_datadefs.h"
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

void TReceiveState::RunProcessor(const TDynLib& lib, const std::string& param, const char* prefix, bool logOutput,
                                 std::string& block) const {
  AddLog(TrafficTime(Now()) + prefix + indexText_ + " start");
  std::string output;
  const int32_t r = StartDataProc(lib, block, param, output);
  const TDateTime done = Now();
  const std::string marker = prefix + indexText_;
  std::string line;
  if (r != 0) {
    line = TrafficTime(done) + marker + " error: " + std::to_string(r);
  } else if (output.empty()) {
    block.clear();
    line = TrafficTime(done) + marker + " end: no_data";
  } else {
    block = std::move(output);
    // The output shown as a traffic line, built only as far as it goes.
    line = logOutput ? TrafficLine(done, marker, block, config_.bLogHex) : TrafficTime(done) + marker + " end: ok";
  }
  AddLog(std::move(line));
}

namespace {
std::string BlockOf(const void* data, int32_t len) {
  if (!data || len <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(len));
}
}  // namespace

void TReceiveState::DataReceived(const void* data, int32_t len) { Receive(BlockOf(data, len), false); }

void TReceiveState::DataReceived(std::string&& block) { Receive(std::move(block), false); }

bool TReceiveState::OfferBlock(const void* data, int32_t len) {
  const TReceived r = Receive(BlockOf(data, len), true);
  // Counted, and told by the main loop at most once a second.
  if (r == TReceived::Full) refused_.fetch_add(1);
  return r == TReceived::Taken;
}

uint64_t TReceiveState::TakeRefused() { return refused_.exchange(0); }

bool TReceiveState::PromiseSenders(size_t len, std::vector<bool>& promised) const {
  promised.assign(senderList_.size(), false);
  bool anyUp = false;
  for (size_t i = 0; i < senderList_.size(); ++i) {
    const TSenderEntry& e = *senderList_[i];
    // A sender that is slow or down keeps its newest blocks and holds
    // nobody back; its copy is not promised.
    promised[i] = e.Obj && e.Queue && e.Obj->IsUp();
    anyUp = anyUp || promised[i];
  }
  // With none up, the body waits in every queue for a peer to come back.
  for (size_t i = 0; i < senderList_.size(); ++i) {
    const TSenderEntry& e = *senderList_[i];
    if (!anyUp) promised[i] = e.Obj && e.Queue;
    if (promised[i] && !CanPromise(*e.Queue, len)) return false;
  }
  return true;
}

TReceiveState::TReceived TReceiveState::Receive(std::string block, bool admit) {
  // A block's length is a 32-bit count: a longer one is not taken.
  if (block.empty() || block.size() > static_cast<size_t>(INT32_MAX)) return TReceived::Taken;
  const auto len = static_cast<int32_t>(block.size());
  // What needs no shared state is made before GlobalLock, which every
  // receiver, send pass and control command waits for; so are the tests
  // whether the processor files exist, which may wait on the disk.
  const TDateTime received = Now();
  std::string line = TrafficLine(received, incMarker_, block, config_.bLogHex);
  const bool hasProc = ProcFileExists(config_.ProcFn);
  // The sender list does not change while receivers run, but the shutdown
  // clears it once every receive path is shut, whatever thread is still
  // on its way here: it is read under GlobalLock, and only while not shut.
  std::vector<std::string> senderProcFns;
  {
    std::lock_guard<std::mutex> global(GlobalLock);
    if (shut_) return TReceived::Shut;
    for (const auto& e : senderList_) senderProcFns.push_back(e->Config.ProcFn);
  }
  std::vector<bool> senderProc(senderProcFns.size());
  for (size_t i = 0; i < senderProcFns.size(); ++i) senderProc[i] = ProcFileExists(senderProcFns[i]);

  std::lock_guard<std::mutex> global(GlobalLock);
  if (shut_) return TReceived::Shut;
  // The copies of an admitted block are promised: decided here and queued
  // below in this one hold of GlobalLock, so the room that was found is
  // still there. The length is that of the block as received; a processor
  // that makes it longer still gets it in, as a promised block always is.
  std::vector<bool> promised;
  if (admit && !PromiseSenders(static_cast<size_t>(len), promised)) return TReceived::Full;

  RecvMsgCnt += 1;
  RecvMsgData += len;
  MsgCnt += 1;
  MsgData += len;
  LastRecv = received;
  AddLog(std::move(line));

  if (hasProc) {
    // The first block loads the library: the one disk wait under the lock.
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
    if (senderProc[i]) {
      if (!e.ProcLib.Loaded()) LoadProcLib(e.Config.ProcFn, e.ProcLib);
      if (e.ProcLib.Loaded()) RunProcessor(e.ProcLib, e.Config.ProcParam, " :: dpo_", false, copy->Data);
    }
    // A block that a processor emptied has nothing to send: it is not
    // queued, so it takes no room from the blocks that wait.
    if (!e.Queue || copy->Data.empty()) continue;
    copy->Time = Now();
    copy->Promised = admit && promised[i];
    QueueBlock(*e.Queue, std::move(copy));
  }
  return TReceived::Taken;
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
