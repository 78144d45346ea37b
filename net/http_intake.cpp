#include "net/http_intake.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/datetime.h"

namespace tarvex {
namespace {

// epoll tags besides the connections' slots (never at these addresses).
constexpr uint64_t kListenerTag = 1;
constexpr uint64_t kWakeTag = 2;
// Out of descriptors: how long no connection is accepted after one has
// been refused.
constexpr int kNoDescriptorPauseMs = 1000;
// The most connections accepted in one pass, so that those already
// waiting are looked at in between.
constexpr int kAcceptBatch = 64;
// The bounds are looked at no more often than this, whatever the count of
// connections waiting.
constexpr int64_t kSweepEveryMs = 100;
constexpr int kEventsPerWait = 256;

}  // namespace

THttpIntake::THttpIntake(std::shared_ptr<THttpListenSocket> sock, const THttpLimits& limits)
    : sock_(std::move(sock)), limits_(limits), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

// Sessions go before their descriptors, which leave the epoll set as they close.
THttpIntake::~THttpIntake() { CloseAll(); }

std::shared_ptr<THttpIntake::TTurn> THttpIntake::NextTurn() {
  std::lock_guard<std::mutex> g(turns_);
  auto turn = std::make_shared<TTurn>();
  turn->before_ = std::move(lastTurn_);
  lastTurn_ = turn;
  return turn;
}

void THttpIntake::EndTurn(const std::shared_ptr<TTurn>& turn) {
  if (!turn) return;
  {
    std::lock_guard<std::mutex> g(turns_);
    turn->ended_ = true;
  }
  turnEnded_.notify_all();
}

// A daemon replaced leaves its loop at once, so the wait is short.
THttpIntake::TServing::TServing(THttpIntake& intake, std::shared_ptr<TTurn> turn, int wakeFd)
    : intake_(intake), turn_(std::move(turn)), wakeFd_(wakeFd) {
  {
    std::unique_lock<std::mutex> lock(intake_.turns_);
    intake_.turnEnded_.wait(lock, [this] { return !turn_->before_ || turn_->before_->ended_; });
    turn_->before_.reset();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (intake_.Usable() && wakeFd_ >= 0) ::epoll_ctl(intake_.epoll_.Get(), EPOLL_CTL_ADD, wakeFd_, &ev);
}

THttpIntake::TServing::~TServing() {
  if (intake_.Usable() && wakeFd_ >= 0) ::epoll_ctl(intake_.epoll_.Get(), EPOLL_CTL_DEL, wakeFd_, nullptr);
  intake_.EndTurn(turn_);
}

void THttpIntake::Serve(int ms, const std::shared_ptr<const TTlsServerContext>& tls, const TReport& report) {
  int64_t now = MonotonicMs();
  ArmListener(now);
  int64_t wakeAt = now + ms;
  if (!pending_.empty()) wakeAt = std::min(wakeAt, std::max(nextSweepMs_, lastSweepMs_ + kSweepEveryMs));
  if (pausedUntilMs_ > now) wakeAt = std::min(wakeAt, pausedUntilMs_);
  epoll_event events[kEventsPerWait];
  const int n =
      ::epoll_wait(epoll_.Get(), events, kEventsPerWait, static_cast<int>(std::max<int64_t>(0, wakeAt - now)));
  bool accept = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kListenerTag)
      accept = true;
    else if (events[i].data.u64 != kWakeTag)
      Advance(*static_cast<TSlot*>(events[i].data.ptr), events[i].events, report);
  }
  now = MonotonicMs();
  if (accept) AcceptWaiting(now, tls, report);
  if (now >= nextSweepMs_ && now >= lastSweepMs_ + kSweepEveryMs) Sweep(now, report);
  Counted();
}

// The listening socket is watched while connections may be accepted: not
// while out of descriptors, nor while every room is taken by connections
// that wait for a handler (the rest then wait in the listen backlog).
void THttpIntake::ArmListener(int64_t now) {
  const int fd = sock_->Fd();
  if (fd < 0) return;
  const bool full = pending_.empty() && ready_.size() >= limits_.MaxWaiting;
  const uint32_t want = sock_->Listening() && now >= pausedUntilMs_ && !full ? uint32_t{EPOLLIN} : 0u;
  if (listenerAdded_ && want == listenerEvents_) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = kListenerTag;
  if (::epoll_ctl(epoll_.Get(), listenerAdded_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) {
    listenerAdded_ = true;
    listenerEvents_ = want;
  }
}

void THttpIntake::AcceptWaiting(int64_t now, const std::shared_ptr<const TTlsServerContext>& tls,
                                const TReport& report) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    int error = 0;
    TFd fd = sock_->Accept(&error);
    if (!fd.Valid()) {
      AcceptFailed(error, now, report);
      return;
    }
    outOfDescriptors_ = false;
    auto conn = std::make_unique<THttpPendingConnection>(std::move(fd), now, tls);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (tls ? uint32_t{EPOLLOUT} : 0u);
    pending_.push_back(TSlot{std::move(conn), {}});
    TSlot& slot = pending_.back();
    slot.Self = std::prev(pending_.end());
    ev.data.ptr = &slot;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, slot.Conn->Fd(), &ev) != 0) {
      Drop(slot.Self);
      continue;
    }
    // No connection accepted later has an earlier bound.
    nextSweepMs_ = std::min(nextSweepMs_, slot.Conn->DeadlineMs(limits_));
    if (pending_.size() + ready_.size() > limits_.MaxWaiting) {
      if (!full_) {
        full_ = true;
        report("HTTP-Thread " + std::to_string(limits_.MaxWaiting) +
                   " connections wait for their request: the oldest are closed",
               false);
      }
      Drop(pending_.begin());
    }
  }
}

// Out of descriptors, the waiting connection would make every wait return
// at once: one connection is refused and no other accepted for a while, so
// the receiver serves again as soon as descriptors are free. Said once
// until an accept succeeds again.
void THttpIntake::AcceptFailed(int error, int64_t now, const TReport& report) {
  if (error != EMFILE && error != ENFILE) return;
  if (!outOfDescriptors_) {
    outOfDescriptors_ = true;
    report(std::string("HTTP-Thread accept error: ") + std::strerror(error) +
               ", connections refused until descriptors are free",
           false);
  }
  sock_->RefuseOne();
  pausedUntilMs_ = now + kNoDescriptorPauseMs;
}

void THttpIntake::Advance(TSlot& slot, uint32_t events, const TReport& report) {
  const bool peerEnded = (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  switch (slot.Conn->Advance(limits_, peerEnded, scratch_)) {
    case THttpPendingConnection::TState::Waiting:
      return;
    case THttpPendingConnection::TState::Ready: {
      ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, slot.Conn->Fd(), nullptr);
      TReady ready;
      ready.AcceptMs = slot.Conn->AcceptMs();
      ready.ReadyMs = MonotonicMs();
      ready.Stream = slot.Conn->TakeStream();
      ready.Fd = slot.Conn->TakeFd();
      ready_.push_back(std::move(ready));
      break;
    }
    case THttpPendingConnection::TState::Failed:
      report(slot.Conn->FailureLine(), slot.Conn->TlsFailure());
      break;
  }
  Drop(slot.Self);
}

void THttpIntake::Sweep(int64_t now, const TReport& report) {
  lastSweepMs_ = now;
  nextSweepMs_ = INT64_MAX;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const int64_t deadline = it->Conn->DeadlineMs(limits_);
    if (deadline > now) {
      nextSweepMs_ = std::min(nextSweepMs_, deadline);
      ++it;
      continue;
    }
    it->Conn->TimedOut();
    report(it->Conn->FailureLine(), false);
    auto next = std::next(it);
    Drop(it);
    it = next;
  }
}

// Closing the descriptor takes it out of the epoll set.
void THttpIntake::Drop(std::list<TSlot>::iterator at) { pending_.erase(at); }

bool THttpIntake::TakeReady(TReady& ready) {
  if (ready_.empty()) return false;
  ready = std::move(ready_.front());
  ready_.pop_front();
  Counted();
  return true;
}

void THttpIntake::CloseAll() {
  pending_.clear();
  ready_.clear();
  Counted();
}

void THttpIntake::Counted() {
  const size_t n = pending_.size() + ready_.size();
  waiting_.store(n);
  if (n <= limits_.MaxWaiting / 2) full_ = false;
}

}  // namespace tarvex
