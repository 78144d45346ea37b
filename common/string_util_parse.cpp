// The integer parser that the string routines read numbers with.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/string_util.h"
#include "common/string_util_internal.h"

namespace tarvex {

namespace detail {

EConvertError InvalidInteger(std::string_view text) {
  std::string msg;
  msg.reserve(text.size() + 24);
  msg += '"';
  msg += text;
  msg += "\" is an invalid integer";
  return EConvertError(msg);
}

uint8_t ReadHexPair(std::string_view text, size_t pos) {
  // A pos at or past the end yields an empty pair; a single trailing character yields a pair of
  // size 1, which then throws.
  std::string_view pair = pos < text.size() ? text.substr(pos, 2) : std::string_view();
  if (pair.size() == 2) {
    int hi = HexDigitValue(pair[0]);
    int lo = HexDigitValue(pair[1]);
    if (hi >= 0 && lo >= 0) return static_cast<uint8_t>(hi << 4 | lo);
  }
  // The message shows "$" and what was found, e.g. "\"$G1\" is an invalid integer".
  std::string shown = "$";
  shown += pair;
  throw InvalidInteger(shown);
}

}  // namespace detail

bool ParseDecimal(std::string_view text, int64_t lo, int64_t hi, int64_t& out) {
  const bool negative = !text.empty() && text[0] == '-';
  const bool sign = negative || (!text.empty() && text[0] == '+');
  const std::string_view digits = text.substr(sign ? 1 : 0);
  if (digits.empty() || lo > hi) return false;
  // The magnitude is gathered unsigned against the bound on its own side,
  // so no text, however long, can overflow it.
  const uint64_t limit = negative ? (lo < 0 ? 0 - static_cast<uint64_t>(lo) : 0)
                                  : (hi > 0 ? static_cast<uint64_t>(hi) : 0);
  uint64_t v = 0;
  for (char c : digits) {
    if (!detail::IsDigit(c)) return false;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d never exceeds limit: with hi 127, "128" stops at v
    // 12, d 8, since (127 - 8) / 10 is 11.
    if (d > limit || v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negation is done in unsigned arithmetic, so a magnitude of 2^63 becomes INT64_MIN without
  // signed overflow.
  const int64_t value = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  // Still needed: "-0" passes with a zero limit, and "3" with lo 5 stays below the range.
  if (value < lo || value > hi) return false;
  out = value;
  return true;
}

bool ParseDecimalInt32(std::string_view text, int32_t& out) {
  int64_t v = 0;
  if (!ParseDecimal(text, INT32_MIN, INT32_MAX, v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool EnvDecimal(const char* name, int64_t lo, int64_t hi, int64_t& out) {
  const char* text = std::getenv(name);
  return text != nullptr && ParseDecimal(text, lo, hi, out);
}

int32_t StrToInt(std::string_view text) {
  if (!text.empty() && text[0] == '$') {
    std::string_view digits = text.substr(1);
    if (digits.empty()) throw detail::InvalidInteger(text);
    uint64_t v = 0;
    for (char c : digits) {
      int d = detail::HexDigitValue(c);
      if (d < 0) throw detail::InvalidInteger(text);
      v = v << 4 | static_cast<unsigned>(d);
      // Checked after each digit, so leading zeros such as "$00000000FF" are accepted while nine
      // significant digits throw.
      if (v > 0xFFFFFFFFu) throw detail::InvalidInteger(text);
    }
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  int32_t v = 0;
  // ParseDecimal accepts "+", so it is refused here first.
  if ((!text.empty() && text[0] == '+') || !ParseDecimalInt32(text, v)) throw detail::InvalidInteger(text);
  return v;
}

}  // namespace tarvex
