// An environment variable set for the daemons that a test starts.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tarvex::test {

// Sets name to value for the life of the object; the previous value (or its
// absence) comes back afterwards. Only while no other thread reads the
// environment: before the daemons of the test are started.
class TScopedEnv {
 public:
  TScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~TScopedEnv() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// The daemon's check, which reopens whatever is closed, every periodMs
// instead of every 5 s: for tests that wait for a reopening.
inline TScopedEnv ShortCheckPeriod(int periodMs) {
  return TScopedEnv("TARVEX_CHECK_PERIOD_MS", std::to_string(periodMs));
}

}  // namespace tarvex::test
