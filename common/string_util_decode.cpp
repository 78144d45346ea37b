// Decoders of hex text: encoded object identifiers and UTF-16 code units.
#include <cstdint>
#include <string>

#include "common/string_util.h"
#include "common/string_util_internal.h"

namespace tarvex {

void ReadOidSubId(std::string_view hex, size_t& pos, int32_t& value) {
  // Seven bits per byte, most significant first. A value past 31 bits would
  // come out wrapped, so it is refused like a cut-off one.
  uint32_t acc = 0;
  bool tooBig = false;  // once set, acc stays above the limit
  for (;;) {
    if (pos >= hex.size() || hex.size() - pos < 2) {
      value = -1;
      return;
    }
    const uint8_t b = detail::ReadHexPair(hex, pos);
    pos += 2;
    if (acc > 0x7FFFFFFFu >> 7)
      tooBig = true;  // seven more bits would pass 31
    else
      acc = acc << 7 | (b & 0x7Fu);
    if ((b & 0x80) == 0) break;
  }
  value = tooBig ? -1 : static_cast<int32_t>(acc);
}

std::string HexToOidText(std::string_view hex) {
  const std::string digits = CleanHexEven(hex);
  std::string out;
  size_t pos = 0;
  bool first = true;
  // The first byte is read before the text is looked at: no digit at all is
  // the parser's error, like any other unreadable byte.
  do {
    const uint8_t b = detail::ReadHexPair(digits, pos);
    uint32_t value = b;
    if (b & 0x80) {
      int32_t sub = -1;
      ReadOidSubId(digits, pos, sub);
      if (sub == -1) return std::string();
      value = static_cast<uint32_t>(sub);
    } else {
      pos += 2;
    }
    if (first) {
      // The first sub-identifier packs two arcs: 40 * first + second.
      const uint32_t arc = value < 40 ? 0 : value < 80 ? 1 : 2;
      out += std::to_string(arc) + ' ' + std::to_string(value - 40 * arc) + ' ';
      first = false;
    } else {
      out += std::to_string(value) + ' ';
    }
  } while (pos < digits.size());
  return out;
}

std::u16string HexToWideText(std::string_view hex) {
  std::u16string out;
  bool ended = false;
  // A group starts wherever two digits remain; one lone digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 4) {
    if (hex.size() - i < 4) throw detail::InvalidInteger("$" + std::string(hex.substr(i + 2)));
    const uint8_t high = detail::ReadHexPair(hex, i + 2);
    const uint8_t low = detail::ReadHexPair(hex, i);
    const auto unit = static_cast<char16_t>(high << 8 | low);
    if (unit == 0) ended = true;
    if (!ended) out += unit;
  }
  return out;
}

}  // namespace tarvex
