// Binary texts, byte swaps, tick digits and hex-to-decimal of any length.
#include <algorithm>
#include <string>
#include <vector>

#include "common/datetime.h"
#include "common/string_util.h"
#include "common/string_util_internal.h"

namespace tarvex {

std::string IntToBinStr(int32_t value) {
  if (value <= 0) return "0";
  std::string out;
  for (auto v = static_cast<uint32_t>(value); v != 0; v >>= 1)
    out.insert(out.begin(), static_cast<char>('0' + (v & 1)));
  return out;
}

std::string IntToBinDigits(int32_t value, int32_t width) {
  if (width <= 0) return std::string();
  const auto bits = static_cast<uint32_t>(value);
  std::string out(static_cast<size_t>(width), '0');
  for (int32_t i = width - 1, k = 0; i >= 0; --i, ++k)
    if ((bits >> (i % 32)) & 1) out[static_cast<size_t>(k)] = '1';
  return out;
}

int32_t BinStrToInt(std::string_view text) {
  uint32_t sum = 0;
  size_t place = 0;
  for (auto it = text.rbegin(); it != text.rend() && detail::IsDigit(*it); ++it, ++place)
    sum += static_cast<uint32_t>(*it - '0') << (place % 32);
  return static_cast<int32_t>(sum);
}

std::string MaskByBits(std::string_view text, int32_t mask, char fill) {
  // Never shorter than the text: filled up to its length, or longer.
  const std::string bits = ZeroPadGroup(IntToBinStr(mask), static_cast<int32_t>(text.size()), 0, ' ');
  std::string out(text);
  for (size_t k = 0; k < out.size(); ++k)
    if (bits[k] == '0') out[k] = fill;
  return out;
}

uint16_t Swap16(uint16_t value) { return static_cast<uint16_t>(value << 8 | value >> 8); }

uint32_t Swap32(uint32_t value) {
  return static_cast<uint32_t>(Swap16(static_cast<uint16_t>(value))) << 16 | Swap16(static_cast<uint16_t>(value >> 16));
}

namespace detail {

std::string DigitsFromTicks(uint32_t ticks, int32_t n) {
  if (n < 0 || n > 8) n = 8;
  if (n == 0) return std::string();
  const auto want = static_cast<size_t>(n);
  uint32_t v = ticks;
  std::string digits = std::to_string(v);
  while (digits.size() < want) {
    const auto squared = static_cast<uint32_t>(static_cast<uint64_t>(v) * v);
    // Squaring modulo 2^32 ends every value in 0 or 1, which square to
    // themselves; there the text cannot grow any more.
    if (squared == v) break;
    v = squared;
    digits = std::to_string(v);
  }
  if (digits.size() < want) digits.insert(0, want - digits.size(), '0');
  // The window ends at the 7th digit (the 8th for 8 digits); a shorter text
  // moves it to its own end so that the result always has n digits.
  const size_t end = std::min(digits.size(), want == 8 ? size_t{8} : size_t{7});
  return digits.substr(end - want, want);
}

}  // namespace detail

std::string TickCountDigits(int32_t n) {
  return detail::DigitsFromTicks(static_cast<uint32_t>(MonotonicMs()), n);
}

void MulAdd16(uint16_t a, uint16_t b, uint16_t c, uint16_t& high, uint16_t& low) {
  const uint32_t t = static_cast<uint32_t>(a) * b + c;
  high = static_cast<uint16_t>(t >> 16);
  low = static_cast<uint16_t>(t);
}

bool DivMod16(uint16_t high, uint16_t low, uint16_t divisor, uint16_t& quotient, uint16_t& remainder) {
  if (divisor == 0) return false;
  const uint32_t t = static_cast<uint32_t>(high) << 16 | low;
  if (t / divisor > 0xFFFF) return false;
  quotient = static_cast<uint16_t>(t / divisor);
  remainder = static_cast<uint16_t>(t % divisor);
  return true;
}

std::string HexToDecimal(std::string_view text) {
  const size_t x = text.find_first_of("xX");
  const std::string_view digits = x == std::string_view::npos ? text : text.substr(x + 1);
  const size_t n = digits.size();
  // 16-bit limbs, least significant first; n div 4 + 1 of them always hold
  // n hex digits. Only the first `used` can be non-zero, which keeps the
  // quadratic work on long inputs to what the value needs.
  std::vector<uint16_t> limbs(n / 4 + 1, 0);
  size_t used = 0;
  for (char c : digits) {
    const int d = detail::HexDigitValue(c);
    if (d < 0) throw std::runtime_error("Bad input");
    uint16_t carry = static_cast<uint16_t>(d);
    for (size_t k = 0; k < used; ++k) MulAdd16(limbs[k], 16, carry, carry, limbs[k]);
    if (carry != 0 && used < limbs.size()) limbs[used++] = carry;
  }
  // trunc(n * 1.205) + 1 digits, in integers: log10(16) < 1.205.
  const size_t width = static_cast<size_t>(static_cast<uint64_t>(n) * 1205 / 1000) + 1;
  std::string out(width, '0');
  for (size_t pos = width; pos-- > 0;) {
    while (used > 0 && limbs[used - 1] == 0) --used;
    uint16_t rem = 0;
    for (size_t k = used; k-- > 0;) DivMod16(rem, limbs[k], 10, limbs[k], rem);
    out[pos] = static_cast<char>('0' + rem);
  }
  return out;
}

}  // namespace tarvex
