#include "net/http_job.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace tarvex {

THttpCompletions::THttpCompletions() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Only the first job of a batch wakes the server's thread: it takes the
// whole batch at once.
void THttpCompletions::Push(std::shared_ptr<THttpJob> job) {
  bool first = false;
  {
    std::lock_guard<std::mutex> g(mutex_);
    first = done_.empty();
    done_.push_back(std::move(job));
  }
  const uint64_t one = 1;
  if (first) (void)!::write(fd_.Get(), &one, sizeof one);
}

std::vector<std::shared_ptr<THttpJob>> THttpCompletions::Take() {
  uint64_t count = 0;
  (void)!::read(fd_.Get(), &count, sizeof count);
  std::lock_guard<std::mutex> g(mutex_);
  return std::exchange(done_, {});
}

}  // namespace tarvex
