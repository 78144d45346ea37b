// What the kernel tells about another process (the daemon under test):
// its resident memory, its first free descriptor number, its count of open
// descriptors, its threads and the CPU time of each. Header-only, so that
// benchmarks can use it too.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace tarvex::test {

// The resident memory of process pid in KiB (VmRSS); -1 when unknown.
inline long RssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The lowest descriptor number process pid has not open: with its limit of
// open descriptors set to it, the process can open none; -1 when unknown.
inline int FirstFreeFd(pid_t pid) {
  std::set<int> open;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') open.insert(std::atoi(e->d_name));
  closedir(d);
  int n = 0;
  while (open.count(n)) ++n;
  return n;
}

// The entries of directory path, "." and ".." left out; -1 when unknown.
inline int DirEntryCount(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// The count of descriptors process pid has open; -1 when unknown.
inline int OpenFdCount(pid_t pid) { return DirEntryCount("/proc/" + std::to_string(pid) + "/fd"); }

// The number of threads of process pid; 0 when unknown.
inline size_t ThreadCount(pid_t pid) {
  const int n = DirEntryCount("/proc/" + std::to_string(pid) + "/task");
  return n < 0 ? 0 : static_cast<size_t>(n);
}

// The CPU time (user and system, in clock ticks) of each thread of process
// pid, by thread id.
inline std::map<std::string, long> ThreadCpuTicks(pid_t pid) {
  std::map<std::string, long> ticks;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(base.c_str());
  if (!d) return ticks;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(base + "/" + e->d_name + "/stat");
    std::string stat;
    try {
      stat.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // the thread ended while it was read
    }
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // After the command's closing parenthesis: the state is field 3, utime
    // field 14, stime field 15.
    std::istringstream rest(stat.substr(paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    ticks[e->d_name] = utime + stime;
  }
  closedir(d);
  return ticks;
}

}  // namespace tarvex::test
