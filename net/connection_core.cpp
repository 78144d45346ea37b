/*
 * Keeps a connection's shared state under one mutex and hands callbacks to the owner through a
 * gate. An opening goes through BeginOpen, then Install, then ConnectDone when it connects first.
 * It ends through TearDownLocked, which moves the opening, its thread and its clients out under
 * the lock, and Stop, which shuts them down after the lock is released. A TCP server's client
 * table is a vector whose length is a power of two. Dropped slots are filled from the last one, so
 * slots 0 to clientCount_-1 stay dense.
 */
#include "net/connection_core.h"

#include "net/connection_threads.h"

namespace tarvex {
namespace {

// 0, 1 and 2 come back unchanged; anything larger rounds up starting from 4, so 3 gives 4, 5 gives
// 8 and 8 stays 8.
int64_t RoundUpPow2Abs(int64_t n) {
  if (n <= 2) return n;
  int64_t p = 4;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

int64_t RoundUpPow2(int32_t n) {
  // The value is widened before negation so that INT32_MIN does not overflow; negative values
  // mirror the positive case, so -3 gives -4.
  if (n < 0) return -RoundUpPow2Abs(-static_cast<int64_t>(n));
  return RoundUpPow2Abs(n);
}

TConnCore::TConnCore(TConnection* owner, bool tcp, bool server) : IsTcp(tcp), IsServer(server), owner_(owner) {}

void TConnCore::Detach() {
  // Closing the gate first makes Attached() false, so Install and AddClient refuse any new opening
  // or client that races with this teardown.
  gate_.Close();
  TTorn torn;
  {
    std::lock_guard<std::mutex> g(mutex_);
    torn = TearDownLocked();
  }
  // Stop runs outside mutex_ because it shuts sockets down, which the lock order forbids under the
  // mutex.
  Stop(torn);
}

void TConnCore::RaiseEvent(const TOpening& op, TConnectionEvent ev, int32_t id, const TSockAddr& addr) {
  if (!op.OnEvent) return;
  TCallbackGate::TPass pass(gate_);
  // The callback runs only when the gate grants the pass; once the gate is closed the call is
  // skipped.
  if (pass) op.OnEvent(owner_, ev, id, addr.Ip, addr.Port);
}

void TConnCore::DoData(const TOpening& op, int32_t id, const uint8_t* data, int32_t size, const TSockAddr& addr) {
  if (!op.OnData) return;
  TCallbackGate::TPass pass(gate_);
  if (pass) op.OnData(owner_, data, size, id, addr.Ip, addr.Port);
}

void TConnCore::DoError(const TOpening& op, int32_t code, int32_t id, const TSockAddr& addr) {
  if (!Attached()) return;
  // The text is built before locking, so the mutex is held only for the two stores.
  std::string text = TBlockSocket::ErrorText(code);
  {
    std::lock_guard<std::mutex> g(mutex_);
    lastErrorCode_ = code;
    lastErrorText_ = std::move(text);
  }
  RaiseEvent(op, ceError, id, addr);
}

void TConnCore::NotifyJoined(const TOpening& op, int32_t id) {
  if (!IsServer) return;
  const TSockAddr addr = op.Socket->Remote();
  // Accepted clients pass their non-negative ClientId and raise ceJoined; negative ids raise
  // ceConnected.
  RaiseEvent(op, id >= 0 ? ceJoined : ceConnected, id, addr);
}

bool TConnCore::Active() const {
  std::lock_guard<std::mutex> g(mutex_);
  return opening_ != nullptr && !connecting_;
}

bool TConnCore::Connecting() const {
  std::lock_guard<std::mutex> g(mutex_);
  return opening_ != nullptr && connecting_;
}

bool TConnCore::PeerKnown() const {
  std::lock_guard<std::mutex> g(mutex_);
  return peerKnown_;
}

int32_t TConnCore::LastErrorCode() const {
  std::lock_guard<std::mutex> g(mutex_);
  return lastErrorCode_;
}

std::string TConnCore::LastErrorText() const {
  std::lock_guard<std::mutex> g(mutex_);
  return lastErrorText_;
}

void TConnCore::WriteSucceeded() {
  std::lock_guard<std::mutex> g(mutex_);
  lastErrorCode_ = 0;
}

int32_t TConnCore::ClientCount() const {
  std::lock_guard<std::mutex> g(mutex_);
  return clientCount_;
}

int32_t TConnCore::ClientCapacity() const {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<int32_t>(clients_.size());
}

int32_t TConnCore::LastClientId() const {
  std::lock_guard<std::mutex> g(mutex_);
  return lastClientId_;
}

std::shared_ptr<TOpening> TConnCore::Current() const {
  std::lock_guard<std::mutex> g(mutex_);
  return opening_;
}

bool TConnCore::IsCurrent(const TOpening* op) const {
  std::lock_guard<std::mutex> g(mutex_);
  return opening_ != nullptr && opening_.get() == op;
}

std::shared_ptr<TOpening> TConnCore::Sendable(bool needPeer) const {
  std::lock_guard<std::mutex> g(mutex_);
  // The three conditions are read under one lock, so a send never sees an active-but-closed mix.
  if (opening_ == nullptr || connecting_ || (needPeer && !peerKnown_)) return nullptr;
  return opening_;
}

void TConnCore::SetPeerKnownFor(const TOpening* op, bool v) {
  std::lock_guard<std::mutex> g(mutex_);
  if (opening_ != nullptr && opening_.get() == op) peerKnown_ = v;
}

bool TConnCore::BeginOpen() {
  std::lock_guard<std::mutex> g(mutex_);
  if (opening_ != nullptr) return false;
  peerKnown_ = false;
  return true;
}

bool TConnCore::Install(const std::shared_ptr<TOpening>& op, const std::shared_ptr<TWorkerThread>& thread,
                        bool connecting) {
  std::lock_guard<std::mutex> g(mutex_);
  // Refusing when detached keeps an opening from being installed after Detach has already torn
  // down.
  if (opening_ != nullptr || !Attached()) return false;
  opening_ = op;
  thread_ = thread;
  connecting_ = connecting;
  if (IsServer) lastClientId_ = 0;
  return true;
}

bool TConnCore::ConnectDone(const TOpening* op) {
  std::lock_guard<std::mutex> g(mutex_);
  // A thread from an earlier opening gets false here and must not treat the connection as
  // connected.
  if (opening_ == nullptr || opening_.get() != op) return false;
  connecting_ = false;
  return true;
}

void TConnCore::CloseIfCurrent(const TOpening* op) {
  TTorn torn;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (opening_ == nullptr || opening_.get() != op) return;
    torn = TearDownLocked();
  }
  Stop(torn);
}

void TConnCore::InternalDisconnect(int32_t index) {
  if (index < 0) {
    TTorn torn;
    {
      std::lock_guard<std::mutex> g(mutex_);
      torn = TearDownLocked();
    }
    Stop(torn);
    return;
  }
  std::shared_ptr<TServerSubThread> victim;
  {
    std::lock_guard<std::mutex> g(mutex_);
    victim = DropSlotLocked(index);
  }
  if (victim) victim->Stop();
}

TConnCore::TTorn TConnCore::TearDownLocked() {
  TTorn t;
  peerKnown_ = false;
  connecting_ = false;
  t.Opening = std::move(opening_);
  t.Thread = std::move(thread_);
  // Null slots are skipped; clear plus shrink_to_fit frees the table so ClientCapacity reads 0
  // afterwards.
  for (int32_t i = clientCount_ - 1; i >= 0; --i) {
    if (clients_[i]) t.Clients.push_back(std::move(clients_[i]));
  }
  clients_.clear();
  clients_.shrink_to_fit();
  clientCount_ = 0;
  return t;
}

void TConnCore::Stop(TTorn& t) {
  for (auto& c : t.Clients) c->Stop();
  if (t.Thread) t.Thread->Terminate();
  if (t.Opening) {
    // The multicast group is dropped before Abort, while the socket is still usable.
    if (!t.Opening->JoinedGroup.empty()) t.Opening->Socket->DropMulticast(t.Opening->JoinedGroup, t.Opening->JoinedOn);
    // Wakes the opening's thread at once; it ends and raises ceDisconnected.
    t.Opening->Socket->Abort();
  }
}

std::shared_ptr<TServerSubThread> TConnCore::DropSlotLocked(int32_t index) {
  if (!IsServer || index >= clientCount_ || clientCount_ <= 0) return nullptr;
  std::shared_ptr<TServerSubThread> victim = std::move(clients_[index]);
  const int32_t last = clientCount_ - 1;
  // Swap-remove: with 3 clients, dropping slot 0 moves slot 2 into slot 0, sets its SlotIndex to
  // 0, and the count falls to 2 with capacity RoundUpPow2(2) = 2.
  if (index != last) {
    clients_[index] = std::move(clients_[last]);
    if (clients_[index]) clients_[index]->SlotIndex = index;
  }
  SetClientCountLocked(last);
  if (clientCount_ == 0) peerKnown_ = false;
  return victim;
}

void TConnCore::SetClientCountLocked(int32_t n) {
  clientCount_ = n;
  const auto cap = static_cast<size_t>(RoundUpPow2(n));
  if (cap != clients_.size()) {
    clients_.resize(cap);
    // Memory is released only when the new length is under half the allocated capacity, so small
    // swings around a size do not reallocate.
    if (cap < clients_.capacity() / 2) clients_.shrink_to_fit();
  }
}

int32_t TConnCore::NextClientIdLocked() {
  const auto bump = [this] {
    // The increment goes through uint32_t to avoid signed overflow; INT32_MAX + 1 wraps negative
    // and is reset to 0, so ids stay non-negative.
    lastClientId_ = static_cast<int32_t>(static_cast<uint32_t>(lastClientId_) + 1u);
    if (lastClientId_ < 0) lastClientId_ = 0;
  };
  bool clash;
  do {
    bump();
    clash = false;
    // If last is 4 and a client holds 5, the bump yields 6 and the scan continues; the outer loop
    // then rescans everything until one pass finds no clash.
    for (int32_t i = 0; i < clientCount_; ++i) {
      if (clients_[i] && clients_[i]->ClientId == lastClientId_) {
        bump();
        clash = true;
      }
    }
  } while (clash);
  return lastClientId_;
}

TConnCore::TAddResult TConnCore::AddClient(const std::shared_ptr<TOpening>& op, TFd& fd) {
  std::shared_ptr<TServerSubThread> t;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // This compares owning pointers, so a server thread of an earlier opening gets Closed and
    // ends.
    if (!Attached() || opening_ != op) return TAddResult::Closed;
    // fd is moved only past these returns, so on Full or Closed the caller still owns it.
    if (clientCount_ >= op->MaxClients) return TAddResult::Full;
    const int32_t id = NextClientIdLocked();
    const int32_t slot = clientCount_;
    SetClientCountLocked(clientCount_ + 1);
    // The thread is put in its slot before it starts, so its own DropClient call can always find
    // it.
    t = TServerSubThread::Create(shared_from_this(), op, std::move(fd), slot, id);
    clients_[slot] = t;
    peerKnown_ = true;
  }
  if (!t->Start()) {
    // No thread: the slot goes again and the socket closes with the object.
    DropClient(t.get());
  }
  return TAddResult::Added;
}

void TConnCore::DropClient(const TServerSubThread* t) {
  std::shared_ptr<TServerSubThread> victim;
  {
    std::lock_guard<std::mutex> g(mutex_);
    const int32_t slot = t->SlotIndex;
    // A thread whose slot was refilled or torn down no longer matches here and leaves the table
    // untouched.
    if (slot < 0 || slot >= clientCount_ || clients_[slot].get() != t) return;
    victim = DropSlotLocked(slot);
  }
  if (victim) victim->Stop();
}

void TConnCore::MarkJoined(TServerSubThread* t) {
  std::lock_guard<std::mutex> g(mutex_);
  // Checking Terminated under the lock keeps a thread already told to end from being marked
  // Joined.
  if (!t->Terminated()) t->Joined = true;
}

void TConnCore::MarkSocketGone(TServerSubThread* t) {
  std::lock_guard<std::mutex> g(mutex_);
  t->Joined = false;
  t->HasSocket = false;
}

std::vector<TConnCore::TTarget> TConnCore::Targets(const TOpening* op, int32_t id) const {
  std::vector<TTarget> out;
  std::lock_guard<std::mutex> g(mutex_);
  if (opening_ == nullptr || opening_.get() != op) return out;
  for (int32_t i = clientCount_ - 1; i >= 0; --i) {
    const auto& c = clients_[i];
    // Clients not yet announced, or whose socket is gone, are never chosen for a send.
    if (!c || (id >= 0 && c->ClientId != id) || !c->Joined || !c->HasSocket) continue;
    out.push_back(TTarget{c, c->Socket});
  }
  return out;
}

}  // namespace tarvex
