// The integer parser that the string routines read numbers with.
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
  std::string_view pair = pos < text.size() ? text.substr(pos, 2) : std::string_view();
  if (pair.size() == 2) {
    int hi = HexDigitValue(pair[0]);
    int lo = HexDigitValue(pair[1]);
    if (hi >= 0 && lo >= 0) return static_cast<uint8_t>(hi << 4 | lo);
  }
  std::string shown = "$";
  shown += pair;
  throw InvalidInteger(shown);
}

}  // namespace detail

int32_t StrToInt(std::string_view text) {
  if (!text.empty() && text[0] == '$') {
    std::string_view digits = text.substr(1);
    if (digits.empty()) throw detail::InvalidInteger(text);
    uint64_t v = 0;
    for (char c : digits) {
      int d = detail::HexDigitValue(c);
      if (d < 0) throw detail::InvalidInteger(text);
      v = v << 4 | static_cast<unsigned>(d);
      if (v > 0xFFFFFFFFu) throw detail::InvalidInteger(text);
    }
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  }
  bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = text.substr(negative ? 1 : 0);
  if (digits.empty()) throw detail::InvalidInteger(text);
  const uint64_t limit = negative ? 2147483648u : 2147483647u;
  uint64_t v = 0;
  for (char c : digits) {
    if (!detail::IsDigit(c)) throw detail::InvalidInteger(text);
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > limit) throw detail::InvalidInteger(text);
  }
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(v)) : static_cast<int32_t>(v);
}

}  // namespace tarvex
