#include "net/http_job.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

namespace tarvex {

THttpCompletions::THttpCompletions() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void THttpCompletions::Push(std::shared_ptr<THttpJob> job) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    done_.push_back(std::move(job));
  }
  const uint64_t one = 1;
  (void)!::write(fd_.Get(), &one, sizeof one);
}

std::vector<std::shared_ptr<THttpJob>> THttpCompletions::Take() {
  uint64_t count = 0;
  (void)!::read(fd_.Get(), &count, sizeof count);
  std::lock_guard<std::mutex> g(mutex_);
  return std::exchange(done_, {});
}

}  // namespace tarvex
