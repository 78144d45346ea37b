// The write-back thread of a UDP, TCP or serial receiver: it takes the
// answers that senders' peers sent back out of ReturnList and sends them to
// the receiver's own peer.
//
// It holds its endpoint weakly: once the receiver released the endpoint the
// thread ends at its next pass, and an endpoint in use during a pass lives
// until that pass is over. Takes only the lock of ReturnList (and LogQueue),
// never GlobalLock.
#pragma once

#include <cstdint>
#include <memory>

#include "common/datadefs_common.h"
#include "common/worker_thread.h"

namespace tarvex {

class TClient;
class TServer;
class TPassPacer;

class TListenerThread : public TWorkerThread {
 public:
  // Exactly one of client, server and serial is given. Created suspended;
  // Start() runs it. returnList must outlive the thread.
  TListenerThread(int32_t index, std::weak_ptr<TClient> client, std::weak_ptr<TServer> server,
                  PSerialPort serial, const TConfigData& config, TThreadList<PIpData>& returnList);

  // One pass: up to 10 answers, oldest first, with a pause after each
  // answer sent. Returns the number of those pauses, or -1 when the thread
  // must end (its endpoint is gone, or a serial receiver without Duplex met
  // an answer, which stays for the other receivers). Its own thread only.
  int Pass(const TPassPacer& pacer);

 protected:
  void Execute() override;

 private:
  // Sends one answer to the receiver's peer; true when it went out.
  bool WriteBack(const std::string& bytes, TClient* client, TServer* server);

  const int32_t FIndex;
  const std::weak_ptr<TClient> FClient;
  const std::weak_ptr<TServer> FServer;
  const PSerialPort FSerial;
  const TConfigData FConfig;
  TThreadList<PIpData>& FReturnList;
};

}  // namespace tarvex
