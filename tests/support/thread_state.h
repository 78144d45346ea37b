// Whether a thread of this process is blocked in a system call: lets a test
// wait until a worker is really inside its blocking wait before it acts,
// instead of sleeping and hoping.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <string>

namespace tarvex::test {

// The calling thread's id, for BlockedIn.
inline pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True when thread tid of this process is blocked in one of calls (SYS_*
// numbers), as the kernel shows in /proc/self/task/<tid>/syscall.
inline bool BlockedIn(pid_t tid, std::initializer_list<long> calls) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(in >> nr)) return false;  // "running", or the thread is gone
  for (long c : calls)
    if (c == nr) return true;
  return false;
}

}  // namespace tarvex::test
