// What every fuzz target provides. The same target source is linked two
// ways: with libFuzzer (clang, -DTARVEX_FUZZ=ON, `./dev fuzz`), which
// generates inputs, and with replay_main.cpp (any compiler, the normal test
// run), which feeds it each committed corpus file as one test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

// Called once before the first input; sets up what every input shares.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
// Runs one input and checks the target's property; 0 always (a broken
// property aborts).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// A property that must hold for every input: when it does not, the input is
// a finding; abort so that libFuzzer saves it and a replay test fails.
#define FUZZ_CHECK(cond, what)                                                     \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "fuzz property broken: %s (%s) at %s:%d\n", (what), #cond, \
                   __FILE__, __LINE__);                                            \
      std::abort();                                                                \
    }                                                                              \
  } while (0)

// A new private directory for a target's files, in memory where there is
// such a file system (every input may write there). Aborts when none can
// be made.
inline std::string MakeFuzzDir(const std::string& name) {
  const bool shm = ::access("/dev/shm", W_OK) == 0;
  std::string pattern = std::string(shm ? "/dev/shm" : "/tmp") + "/tarvex-fuzz-" + name + "-XXXXXX";
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "a private directory");
  return pattern;
}
