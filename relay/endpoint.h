// One endpoint of a receiver or a sender: what an endpoint kind (UDP/TCP,
// serial, IPC, HTTP server, HTTP poll, HTTP POST) does, behind one interface.
// TProxyListener and TProxySender hold one TEndpoint each and delegate to it;
// which kind a configuration gets is decided in relay/endpoint_factory.h
// alone.
//
// Adding a kind: write one class in a file of its own, deriving from
// TEndpoint when it only takes input (its blocks go to Context().OnBlock),
// from TDeliveringEndpoint when a worker writes blocks to its peer (or from
// TPortEndpoint when the kind is a port that opens, closes and is served by
// the role's worker); then give it its row in the factory's table. Status
// lines of most kinds start with StatusPrefix; the serial and IPC kinds have
// lines of their own ("Receiver_n: ", "SERIAL-IF: ", "IPC-Sender_n: " ...).
//
// Lifetime: the owner holds the only lasting reference. Worker threads hold
// the endpoint weakly and lock it for one pass, so an endpoint lives until
// the pass that uses it is over; callbacks of the endpoint's own objects
// hold nothing of the endpoint's owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/datadefs_common.h"
#include "common/sync_queue.h"

namespace tarvex {

class TDeliveringEndpoint;
class TNameLookups;
class TWorkerThread;

// What became of one delivery; the send thread settles each one in the
// same hold of GlobalLock in which the block leaves "in flight".
//
//   outcome    | the block                      | the sender
//   -----------+--------------------------------+------------------------------
//   Delivered  | logged and counted delivered   | up (slow when it ended over
//              |                                |   2 s after its last progress)
//   Failed     | counted not delivered; the     | as for Delivered: the peer
//              |   endpoint's line tells why    |   itself is fine
//   PeerFull   | back to the head of its queue, | slow; the connection stays,
//              |   uncounted                    |   the next pass tries again
//   PeerGone   | back to the head of its queue, | down, unless its endpoint
//              |   uncounted                    |   opened again meanwhile; the
//              |                                |   send thread ends
//
// A block the shutdown counted as not sent while it was in flight is
// neither put back nor counted again, whatever the outcome.
enum class TOutcome {
  // The peer took the block.
  Delivered,
  // This block cannot go (too large for a datagram, refused by the server
  // for what it is); the peer itself is fine.
  Failed,
  // The peer is there and keeps its connection, but takes no block now
  // (an IPC server that does not keep up): back-pressure, not an outage.
  PeerFull,
  // The peer takes no blocks now (gone, closed, reset, past its write bound,
  // or a server refusing for its own state), or the endpoint is closed or
  // its deliveries aborted.
  PeerGone,
};

struct TDelivery {
  TOutcome Outcome = TOutcome::PeerGone;
  bool Paused = true;  // the thread pauses 1 ms after it (all but IPC)
  bool Delivered() const { return Outcome == TOutcome::Delivered; }
};

enum class TEndpointRole { Receiver, Sender };

// Input an endpoint took from its peer and let go of without relaying it,
// counted for the main loop, which reports it like the queues' drops:
// "RECEIVER_n: <count> <What()>". Any thread.
class TUnrelayed {
 public:
  explicit TUnrelayed(std::string what) : what_(std::move(what)) {}
  void Count() { n_.fetch_add(1, std::memory_order_relaxed); }
  // The count since the last call.
  uint64_t Take() { return n_.exchange(0, std::memory_order_relaxed); }
  const std::string& What() const { return what_; }

 private:
  const std::string what_;
  std::atomic<uint64_t> n_{0};
};

// What an endpoint needs from its owner; fixed at creation.
struct TEndpointContext {
  int32_t Index = 0;
  TConfigData Config;
  // "RECEIVER_n: " or "SENDER_n: ", before the endpoint's event texts.
  std::string StatusPrefix;
  // Where the peer's blocks go: a receiver's receive path, a sender's answer
  // path. Any thread; holds nothing of the owner.
  std::function<void(const void* data, int32_t len)> OnBlock;
  // Receivers: where a block goes instead when the kind can tell its peer
  // to send it again (the HTTP server answers 503): false when the relay
  // has no room for it. Empty: OnBlock. Any thread.
  std::function<bool(const void* data, int32_t len)> OfferBlock;
  // Receivers: where a block goes whose bytes the receive path may keep
  // (an HTTP GET answer), saving their copy. Empty: OnBlock. Any thread.
  std::function<void(std::string&& block)> OnOwnedBlock;
  // Makes the role's worker for a delivering endpoint, not yet started: a
  // receiver's write-back thread, a sender's send thread. Empty or
  // returning null: no worker. Main thread.
  std::function<std::shared_ptr<TWorkerThread>(std::weak_ptr<TDeliveringEndpoint>)> MakeWorker;
  // Senders: the endpoint opened (a connection kind): its sender is up
  // again. Main thread.
  std::function<void()> OnOpened;
  // Receivers: the process-wide list of IPC messages.
  TThreadList<PIpcMsg>* IpcMsgList = nullptr;
  // The process's name look-ups, shared so that each name is looked up
  // once; null: the endpoint keeps its own.
  std::shared_ptr<TNameLookups> Names;
};

// Every kind: opened, reopened and closed by its owner on the main thread.
class TEndpoint : public std::enable_shared_from_this<TEndpoint> {
 public:
  explicit TEndpoint(TEndpointContext context) : context_(std::move(context)) {}
  virtual ~TEndpoint() = default;
  TEndpoint(const TEndpoint&) = delete;
  TEndpoint& operator=(const TEndpoint&) = delete;

  // Opens or reopens the endpoint and starts or replaces its worker threads;
  // the check timer calls it every 5000 ms. True when an opening was tried.
  // Main thread.
  virtual bool Open() = 0;
  // Whether the endpoint is open. Main thread; a sender's also any thread
  // (an HTTP receiver asks before it admits a body).
  virtual bool IsOpen() const = 0;
  // The receivers' keep-alive; only client connections send one. Main thread.
  virtual void SendKeepAlive() {}
  // A delivering kind: ends the delivery under way at once, and makes every
  // later one return PeerGone; the shutdown calls it before it counts what
  // was not sent. A kind whose writes are bounded to a short time anyway
  // may leave it. Main thread.
  virtual void AbortDeliveries() {}
  // The shutdown, outside every lock and before Close: a kind whose driver
  // still holds bytes it took (a serial line) lets its peer take them,
  // never past notAfterMs, and closes. Main thread.
  virtual void FinishOutput(int64_t /*notAfterMs*/) {}
  // Tells the threads to end and stops the timers; releases what must be
  // released on the main thread. Open does nothing afterwards. Main thread.
  virtual void Close() = 0;
  // What the kind counts of the input it let go of; none for most kinds.
  // It outlives the endpoint for whoever holds it. Main thread.
  virtual std::shared_ptr<TUnrelayed> Unrelayed() const { return nullptr; }

  const TEndpointContext& Context() const { return context_; }

 private:
  const TEndpointContext context_;
};

// A kind whose peer takes blocks: a sender's, or a receiver's that writes
// answers back. Its worker (Context().MakeWorker) calls Deliver.
class TDeliveringEndpoint : public TEndpoint {
 public:
  using TEndpoint::TEndpoint;

  // Writes one block to the peer. The worker threads of this endpoint, one
  // at a time, holding no shared lock.
  virtual TDelivery Deliver(const TIpData& block) = 0;
  // False when the peer takes no blocks at all (a serial receiver without
  // Duplex takes no answers): the worker then leaves the next block where
  // it is, for the other receivers, and ends. It decides before it takes
  // the block, so the blocks never change their order. Any thread.
  virtual bool TakesBlocks() const { return true; }
  // True when the endpoint stays open while its peer takes no blocks (an
  // HTTP server that does not answer, a serial line that takes nothing), so
  // that no opening will tell when the peer is back: a down sender's send
  // thread then tries its head block once, and the check starts one such
  // thread each time. Any thread.
  virtual bool RetriedWhileDown() const { return false; }

 protected:
  // This endpoint, weakly, for the worker that MakeWorker makes.
  std::weak_ptr<TDeliveringEndpoint> WeakSelf() {
    return std::static_pointer_cast<TDeliveringEndpoint>(shared_from_this());
  }
};

}  // namespace tarvex
