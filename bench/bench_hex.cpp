// Throughput of the traffic-line hex conversion, both ways, over block sizes
// typical of datagrams and of large TCP reads.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "common/string_util.h"

namespace {

template <class F>
double SecondsFor(F fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::mt19937 rng(1);
  const size_t sizes[] = {64, 1500, 65536};
  // 256 MiB of input for each block size and direction; for example, 1500-byte blocks give
  // 268435456 / 1500 = 178956 rounds, the remainder dropped.
  const size_t totalBytes = size_t{256} << 20;  // per size and direction
  for (size_t size : sizes) {
    std::string block(size, '\0');
    for (char& c : block) c = static_cast<char>(rng());
    const size_t rounds = totalBytes / size;
    size_t sink = 0;
    std::string hex;
    const double encode = SecondsFor([&] {
      for (size_t i = 0; i < rounds; ++i) {
        hex = tarvex::BytesToHex(block);
        // Each round reads one character of its result into sink, which is printed, so the
        // conversions' output is used.
        sink += static_cast<unsigned char>(hex[i % hex.size()]);
      }
    });
    std::string back;
    const double decode = SecondsFor([&] {
      for (size_t i = 0; i < rounds; ++i) {
        tarvex::HexToBytes(hex, back);
        sink += static_cast<unsigned char>(back[i % back.size()]);
      }
    });
    // The last decode must give back the random block, or the run ends with status 1 before any
    // rate is printed.
    if (back != block) {
      std::printf("round trip mismatch at block size %zu\n", size);
      return 1;
    }
    // Rates count the input bytes (rounds * size), not the hex characters.
    const double mib = static_cast<double>(rounds * size) / (1 << 20);
    std::printf("block %6zu B: BytesToHex %8.1f MiB/s of bytes, HexToBytes %8.1f MiB/s of bytes (sink %zu)\n", size,
                mib / encode, mib / decode, sink % 10);
  }
  return 0;
}
