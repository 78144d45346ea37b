// The time bounds of the connections, the rule that cuts the slowest body
// while others wait for room, and the end of the server.
#include <sys/epoll.h>

#include <algorithm>

#include "common/datetime.h"
#include "net/http_intake.h"

namespace tarvex {
namespace {

// At the end, how long each wait for the answers still going out lasts.
constexpr int kEndWaitMs = 20;
// At the end, how long a request already on its way may take to arrive
// whole (and be answered 503) before its connection is reset.
constexpr int64_t kReadGraceMs = 200;

}  // namespace

void THttpIntake::Sweep(int64_t now, const TReport& report) {
  lastSweepMs_ = now;
  nextSweepMs_ = INT64_MAX;
  for (auto it = conns_.begin(); it != conns_.end();) {
    TSlot& slot = *it++;
    const int64_t deadline = slot.Conn->DeadlineMs();
    if (deadline > now) {
      nextSweepMs_ = std::min(nextSweepMs_, deadline);
      continue;
    }
    Cut(slot, report);
  }
  if (!roomLine_.empty()) CutSlowestBody(now, report);
  if (roomFreed_) ServeRoomLine(now, report);
  // Bodies wait for room: the rule is looked at again at the next sweep.
  if (!roomLine_.empty()) nextSweepMs_ = std::min(nextSweepMs_, now + kSweepEveryMs);
}

// Of the bodies admitted for a whole window, the one that brought the
// fewest bytes in it, when that is below the minimum rate: slow clients
// cannot hold the room that others wait for.
void THttpIntake::CutSlowestBody(int64_t now, const TReport& report) {
  TSlot* slowest = nullptr;
  int64_t fewest = INT64_MAX;
  for (TSlot& slot : conns_) {
    const int64_t admitted = slot.Conn->BodyAdmittedMs();
    if (admitted == 0 || now - admitted < limits_.SlowWindowMs) continue;
    const int64_t bytes = slot.Conn->RecentBodyBytes(now);
    if (bytes < fewest) {
      fewest = bytes;
      slowest = &slot;
    }
  }
  if (slowest == nullptr || fewest * 1000 >= limits_.MinBodyRate * limits_.SlowWindowMs) return;
  Cut(*slowest, report);
}

void THttpIntake::Cut(TSlot& slot, const TReport& report) {
  slot.Conn->TimedOut();
  if (!slot.Conn->FailureLine().empty()) report(slot.Conn->FailureLine(), false);
  Drop(slot);
}

void THttpIntake::Shutdown(int64_t untilMs, const std::shared_ptr<const TTlsServerContext>& tls,
                           const TReport& report) {
  shuttingDown_ = true;
  int64_t now = MonotonicMs();
  const int64_t graceEndMs = std::min(untilMs, now + kReadGraceMs);
  if (Usable()) {
    // Requests sent whole before the end are answered, not reset.
    AcceptWaiting(now, tls, report, true);
    sock_->Shutdown();
    // Neither the listening socket, shut now, nor the wake descriptor,
    // signalled for the end, may make each wait below return at once.
    if (listenerAdded_) ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, sock_->Fd(), nullptr);
    listenerAdded_ = false;
    if (wakeFd_ >= 0) ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, wakeFd_, nullptr);
    for (auto it = conns_.begin(); it != conns_.end();) {
      TSlot& slot = *it++;
      if (slot.Conn->Reading()) {
        Step(slot, now, report);  // a request now whole gets its 503
      } else if (slot.Job && slot.Job->Cancel()) {
        slot.Job->Slot = nullptr;
        slot.Job.reset();
        AnswerUnavailable(slot, now, report);
      }
    }
    // The handlers that have begun finish their requests; the answers go out.
    while (!conns_.empty() && (now = MonotonicMs()) < untilMs) {
      epoll_event events[64];
      const int n = ::epoll_wait(epoll_.Get(), events, 64, static_cast<int>(std::min<int64_t>(kEndWaitMs, untilMs - now)));
      now = MonotonicMs();
      // Answers are taken after the events: taking one may close a
      // connection whose event is still in the batch.
      for (int i = 0; i < n; ++i)
        if (events[i].data.u64 > kAnswersTag) Step(*static_cast<TSlot*>(events[i].data.ptr), now, report);
      TakeAnswers(now, report);
      RunAgain(now, report);
      // Requests that were on their way get a moment to arrive whole; then
      // the connections still reading are reset, and those answered closed.
      const bool graceOver = now >= graceEndMs;
      for (auto it = conns_.begin(); it != conns_.end();) {
        TSlot& slot = *it++;
        if (graceOver && slot.Conn->Reading()) slot.Conn->ResetOnClose();
        if ((graceOver && slot.Conn->Reading()) || slot.Conn->Phase() == THttpConnection::TPhase::Closing) Drop(slot);
      }
    }
  }
  CloseAll();
  pool_.Stop(std::max(untilMs, MonotonicMs() + 1));
}

}  // namespace tarvex
