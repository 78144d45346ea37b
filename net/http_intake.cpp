#include "net/http_intake.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/datetime.h"

namespace tarvex {
namespace {

// Out of descriptors: how long no connection is accepted after one has
// been refused.
constexpr int kNoDescriptorPauseMs = 1000;
// The most connections accepted in one pass, so that those already held
// are looked at in between.
constexpr int kAcceptBatch = 64;
constexpr int kEventsPerWait = 256;

void Watch(int epoll, int fd, uint64_t tag) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
}

}  // namespace

THttpIntake::THttpIntake(std::shared_ptr<THttpListenSocket> sock, const THttpLimits& limits)
    : sock_(std::move(sock)),
      limits_(limits),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      room_(limits.MaxRequestBytes),
      pool_(limits.MaxHandlers, limits.HandlerIdleMs),
      completions_(std::make_shared<THttpCompletions>()) {
  if (Usable()) Watch(epoll_.Get(), completions_->Fd(), kAnswersTag);
}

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

// A server replaced leaves its loop at once, so the wait is short.
THttpIntake::TServing::TServing(THttpIntake& intake, std::shared_ptr<TTurn> turn, int wakeFd)
    : intake_(intake), turn_(std::move(turn)), wakeFd_(wakeFd) {
  {
    std::unique_lock<std::mutex> lock(intake_.turns_);
    intake_.turnEnded_.wait(lock, [this] { return !turn_->before_ || turn_->before_->ended_; });
    turn_->before_.reset();
  }
  if (intake_.Usable() && wakeFd_ >= 0) Watch(intake_.epoll_.Get(), wakeFd_, kWakeTag);
  intake_.wakeFd_ = wakeFd_;
}

THttpIntake::TServing::~TServing() {
  // The serving server's handle holds it: let go once it no longer serves.
  intake_.handle_ = nullptr;
  intake_.wakeFd_ = -1;
  if (intake_.Usable() && wakeFd_ >= 0) ::epoll_ctl(intake_.epoll_.Get(), EPOLL_CTL_DEL, wakeFd_, nullptr);
  intake_.EndTurn(turn_);
}

void THttpIntake::Serve(int ms, const std::shared_ptr<const TTlsServerContext>& tls, const TReport& report,
                        const THandle& handle) {
  handle_ = handle;
  int64_t now = MonotonicMs();
  ArmListener(now);
  int64_t wakeAt = now + ms;
  if (!conns_.empty()) wakeAt = std::min(wakeAt, std::max(nextSweepMs_, lastSweepMs_ + kSweepEveryMs));
  if (pausedUntilMs_ > now) wakeAt = std::min(wakeAt, pausedUntilMs_);
  if (!again_.empty()) wakeAt = now;
  epoll_event events[kEventsPerWait];
  const int n =
      ::epoll_wait(epoll_.Get(), events, kEventsPerWait, static_cast<int>(std::max<int64_t>(0, wakeAt - now)));
  now = MonotonicMs();
  bool accept = false, answers = false;
  for (int i = 0; i < n; ++i) {
    const uint64_t tag = events[i].data.u64;
    if (tag == kListenerTag)
      accept = true;
    else if (tag == kAnswersTag)
      answers = true;
    else if (tag != kWakeTag)
      Step(*static_cast<TSlot*>(events[i].data.ptr), now, report);
  }
  if (answers) TakeAnswers(now, report);
  RunAgain(now, report);
  if (accept) AcceptWaiting(now, tls, report, false);
  if (roomFreed_) ServeRoomLine(now, report);
  if (now >= nextSweepMs_ && now >= lastSweepMs_ + kSweepEveryMs) Sweep(now, report);
  Counted();
}

// The listening socket is watched while connections may be accepted: not
// while out of descriptors, nor while every place is taken by connections
// whose request is being read, handled or answered (the rest then wait in
// the listen backlog).
void THttpIntake::ArmListener(int64_t now) {
  const int fd = sock_->Fd();
  if (fd < 0) return;
  bool full = false;
  if (conns_.size() >= limits_.MaxWaiting)
    full = roomLine_.empty() &&
           std::none_of(conns_.begin(), conns_.end(), [](const TSlot& s) { return s.Conn->ReadingHead(); });
  const uint32_t want = sock_->Listening() && now >= pausedUntilMs_ && !full && !shuttingDown_ ? uint32_t{EPOLLIN} : 0u;
  if (listenerAdded_ && want == listenerEvents_) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = kListenerTag;
  if (::epoll_ctl(epoll_.Get(), listenerAdded_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) {
    listenerAdded_ = true;
    listenerEvents_ = want;
  }
}

// all: every connection waiting, whatever the bound (the server ends).
void THttpIntake::AcceptWaiting(int64_t now, const std::shared_ptr<const TTlsServerContext>& tls,
                                const TReport& report, bool all) {
  for (int i = 0; all || i < kAcceptBatch; ++i) {
    int error = 0;
    TFd fd = sock_->Accept(&error);
    if (!fd.Valid()) {
      AcceptFailed(error, now, report);
      return;
    }
    outOfDescriptors_ = false;
    conns_.emplace_back();
    TSlot& slot = conns_.back();
    slot.Conn = std::make_unique<THttpConnection>(std::move(fd), now, tls, room_, limits_);
    slot.Self = std::prev(conns_.end());
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &slot;
    if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, slot.Conn->Fd(), &ev) != 0) {
      Drop(slot);
      continue;
    }
    nextSweepMs_ = std::min(nextSweepMs_, slot.Conn->DeadlineMs());
    if (conns_.size() > limits_.MaxWaiting && !all) {
      if (!full_) {
        full_ = true;
        report("HTTP-Thread " + std::to_string(limits_.MaxWaiting) +
                   " connections wait for their request: the oldest are closed",
               false);
      }
      if (!CloseOldestReadingHead(slot)) continue;
    }
    // What it sent already is read now: a client that sent its request at
    // once raises no event after the one the accept consumed.
    Step(slot, now, report);
  }
}

// With none reading its head, the one that waited longest for room goes:
// nothing of it was taken, and bodies that wait for ever must not keep
// every client out.
// The connection just accepted goes only when no other can; false then.
bool THttpIntake::CloseOldestReadingHead(TSlot& fresh) {
  for (TSlot& s : conns_)
    if (&s != &fresh && s.Conn->ReadingHead()) {
      Drop(s);
      return true;
    }
  if (!roomLine_.empty()) {
    roomLine_.front()->Conn->ResetOnClose();
    Drop(*roomLine_.front());
    return true;
  }
  Drop(fresh);
  return false;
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

void THttpIntake::Step(TSlot& slot, int64_t now, const TReport& report) {
  if (slot.InRoomLine) return;  // resumed from its line only
  Apply(slot, slot.Conn->Advance(now), now, report);
}

void THttpIntake::Apply(TSlot& slot, TResult result, int64_t now, const TReport& report) {
  switch (result) {
    case TResult::Waiting:
      break;
    case TResult::Again:
      if (!slot.InAgain) {
        slot.AgainAt = again_.insert(again_.end(), &slot);
        slot.InAgain = true;
      }
      break;
    case TResult::NeedsRoom:
      if (!slot.InRoomLine) {
        slot.RoomAt = roomLine_.insert(roomLine_.end(), &slot);
        slot.InRoomLine = true;
      }
      if (!roomSaid_) {
        roomSaid_ = true;
        report("HTTP-Thread " + std::to_string(room_.Bound()) + " bytes of requests held: further ones wait", false);
      }
      // The slow-body rule is looked at while anything waits.
      nextSweepMs_ = std::min(nextSweepMs_, now + kSweepEveryMs);
      return;
    case TResult::Complete:
      return Submit(slot, now, report);
    case TResult::Done:
      return Drop(slot);
    case TResult::Failed:
      report(slot.Conn->FailureLine(), slot.Conn->TlsFailure());
      return Drop(slot);
  }
  nextSweepMs_ = std::min(nextSweepMs_, slot.Conn->DeadlineMs());
}

// A request the server will not hand on (it ends, or no handler can be
// had) is answered 503 at once.
void THttpIntake::Submit(TSlot& slot, int64_t now, const TReport& report) {
  if (!shuttingDown_ && handle_) {
    auto job = slot.Conn->TakeJob();
    job->Slot = &slot;
    const bool taken = pool_.Submit([job, handle = handle_, done = completions_] {
      if (!job->Begin()) return;
      try {
        handle(*job);
      } catch (...) {
        // Whatever failed, the connection gets its job back, with no
        // answer: it is closed rather than held for ever.
        job->Answer.clear();
        job->File.Reset();
      }
      done->Push(job);
    });
    if (taken) {
      slot.Job = std::move(job);
      return;
    }
  }
  AnswerUnavailable(slot, now, report);
}

void THttpIntake::AnswerUnavailable(TSlot& slot, int64_t now, const TReport& report) {
  slot.Conn->AnswerUnavailable(now);
  roomFreed_ = true;
  Step(slot, now, report);
}

void THttpIntake::TakeAnswers(int64_t now, const TReport& report) {
  for (const auto& job : completions_->Take()) {
    auto* slot = static_cast<TSlot*>(job->Slot);
    if (slot == nullptr) continue;  // its connection was closed meanwhile
    slot->Job.reset();
    slot->Conn->Answer(*job, now);
    roomFreed_ = true;
    Step(*slot, now, report);
  }
}

void THttpIntake::RunAgain(int64_t now, const TReport& report) {
  std::list<TSlot*> now_again;
  now_again.swap(again_);
  for (TSlot* s : now_again) s->InAgain = false;
  // A step drops no slot but its own, and each slot is in the list once.
  while (!now_again.empty()) {
    TSlot* s = now_again.front();
    now_again.pop_front();
    s->AgainAt = {};
    Step(*s, now, report);
  }
}

// In the order they came; one that does not fit keeps its place, and those
// after it that fit go on.
void THttpIntake::ServeRoomLine(int64_t now, const TReport& report) {
  roomFreed_ = false;
  for (auto it = roomLine_.begin(); it != roomLine_.end() && !room_.Full();) {
    TSlot& slot = **it;
    const TResult r = slot.Conn->Advance(now);
    if (r == TResult::NeedsRoom) {
      ++it;
      continue;
    }
    it = roomLine_.erase(it);
    slot.InRoomLine = false;
    Apply(slot, r, now, report);
  }
  if (roomLine_.empty()) roomSaid_ = false;
}

void THttpIntake::Drop(TSlot& slot) {
  if (slot.InRoomLine) roomLine_.erase(slot.RoomAt);
  if (slot.InAgain) again_.erase(slot.AgainAt);
  if (slot.Job) slot.Job->Slot = nullptr;
  roomFreed_ = true;
  // Taken out before the close: a copy of the descriptor held elsewhere (a
  // child between fork and exec) would keep it in the set, its events
  // naming this slot after it is gone.
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, slot.Conn->Fd(), nullptr);
  conns_.erase(slot.Self);
  if (roomLine_.empty()) roomSaid_ = false;
}

void THttpIntake::CloseAll() {
  while (!conns_.empty()) Drop(conns_.front());
  Counted();
}

void THttpIntake::Counted() {
  const size_t n = conns_.size();
  waiting_.store(n);
  if (n <= limits_.MaxWaiting / 2) full_ = false;
}

}  // namespace tarvex
