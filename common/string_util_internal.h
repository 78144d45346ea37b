// Small pieces that the string_util sources share; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/string_util.h"

namespace tarvex::detail {

inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// 0-15 for a hex digit of either case, -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The integer parser's error for text.
EConvertError InvalidInteger(std::string_view text);

// The byte of the (up to) two characters at pos, read as "$" and them; fewer
// than two characters or a non-hex one throws the parser's error.
uint8_t ReadHexPair(std::string_view text, size_t pos);

}  // namespace tarvex::detail
