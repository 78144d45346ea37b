// Hex text: the traffic-line form of byte blocks and its relatives.
#include <array>
#include <string>

#include "common/string_util.h"
#include "common/string_util_internal.h"

namespace tarvex {

namespace {

using detail::kHexDigits;

// Hex digit values by character code, -1 for every other character; the
// traffic path decodes through this instead of branching per digit.
constexpr std::array<int8_t, 256> kHexValue = [] {
  // Built at compile time from HexDigitValue, so the lookup table and the branching reader always
  // agree on which characters are digits.
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<int8_t>(detail::HexDigitValue(static_cast<char>(c)));
  return t;
}();

// The cast to unsigned char makes bytes 128-255 index the upper half of the table instead of a
// negative position; all of them give -1.
inline int HexValue(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

// The pairs of text (already hex digits only) as bytes.
std::string DecodeCleanPairs(std::string_view text) {
  // The integer division drops an odd last digit, and the input is expected to hold hex digits
  // only, so ReadHexPair should not throw here.
  std::string out(text.size() / 2, '\0');
  for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<char>(detail::ReadHexPair(text, 2 * k));
  return out;
}

// No padding is asked for, so an odd count of digits stays odd and DecodeCleanPairs ignores the
// last one.
std::string CleanForDisplay(std::string_view hex) { return CleanHex(RemoveSpaces(hex), false); }

}  // namespace

std::string BytesToHex(const void* data, int32_t count) {
  if (data == nullptr || count <= 0) return std::string();
  return BytesToHex(std::string_view(static_cast<const char*>(data), static_cast<size_t>(count)));
}

std::string BytesToHex(std::string_view bytes) {
  std::string out;
  AppendHex(out, bytes);
  return out;
}

void AppendHex(std::string& out, std::string_view bytes) {
  const size_t at = out.size();
  // Grows out once and writes through a pointer; whatever out already held stays in front.
  out.resize(at + bytes.size() * 2);
  char* w = out.data() + at;
  for (unsigned char b : bytes) {
    *w++ = kHexDigits[b >> 4];
    *w++ = kHexDigits[b & 0x0F];
  }
}

// An odd last character is ignored, so a one-character text passes this check, decodes no pairs,
// empties bytes and gives true.
bool HexToBytes(std::string_view hex, std::string& bytes) {
  if (hex.empty()) return false;
  const size_t n = hex.size() / 2;
  // Check every pair before writing, so that a bad one leaves bytes as it was.
  for (size_t k = 0; k < n; ++k) {
    // The OR is negative exactly when either digit is -1; ReadHexPair is then called only to throw
    // the parser's error naming that pair.
    if ((HexValue(hex[2 * k]) | HexValue(hex[2 * k + 1])) < 0) detail::ReadHexPair(hex, 2 * k);
  }
  bytes.resize(n);
  char* w = bytes.data();
  // Every pair was checked above, so this loop cannot fail halfway.
  for (size_t k = 0; k < n; ++k) w[k] = static_cast<char>(HexValue(hex[2 * k]) << 4 | HexValue(hex[2 * k + 1]));
  return true;
}

std::string ZeroPadGroup(std::string_view text, int32_t width, int32_t groupLen, char separator) {
  if (text.empty()) return std::string();
  std::string padded;
  if (width > 0 && static_cast<size_t>(width) > text.size())
    padded.assign(static_cast<size_t>(width) - text.size(), '0');
  padded += text;
  if (groupLen <= 0 || padded.size() <= static_cast<size_t>(groupLen)) return padded;
  const size_t g = static_cast<size_t>(groupLen);
  // The leftmost group takes the remainder, or a full group when the length divides evenly:
  // "12345" with width 7 and groupLen 3 pads to "0012345", first is 1, giving "0,012,345".
  size_t first = padded.size() % g;
  if (first == 0) first = g;
  std::string out;
  out.reserve(padded.size() + padded.size() / g);
  out.append(padded, 0, first);
  for (size_t i = first; i < padded.size(); i += g) {
    out += separator;
    out.append(padded, i, g);
  }
  return out;
}

std::string ByteToHex(uint8_t value) {
  return std::string{kHexDigits[value >> 4], kHexDigits[value & 0x0F]};
}

bool IsHexWithCommas(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c != ',' && HexValue(c) < 0) return false;
  return true;
}

bool IsHexString(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (HexValue(c) < 0) return false;
  return true;
}

std::string StripNonHex(std::string_view text) {
  std::string out;
  for (char c : text)
    if (HexValue(c) >= 0) out += c;
  return out;
}

std::string CleanHexPadded(std::string_view text, int32_t mode) {
  std::string out = StripNonHex(text);
  if (out.size() % 2 == 1) {
    // A mode other than 1 or 2 leaves an odd result odd.
    if (mode == 1) out.insert(out.begin(), '0');
    if (mode == 2) out += '0';
  }
  return out;
}

std::string CleanHex(std::string_view text, bool pad) { return CleanHexPadded(text, pad ? 1 : 0); }

std::string CleanHexEven(std::string_view text) { return CleanHex(text, true); }

std::string HexToPrintable(std::string_view hex, char replacement) {
  std::string out = DecodeCleanPairs(CleanForDisplay(hex));
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b >= 127) c = replacement;
  }
  return out;
}

std::string HexToRawStr(std::string_view hex) {
  std::string out = DecodeCleanPairs(CleanForDisplay(hex));
  size_t zero = out.find('\0');
  if (zero != std::string::npos) out.resize(zero);
  return out;
}

bool HexToNewBuffer(std::string_view hex, std::unique_ptr<char[]>& buffer, int32_t& count) {
  if (hex.empty()) return false;
  const size_t n = hex.size() / 2;
  // The old array is released before decoding; a bad pair then throws with the partly written new
  // array in buffer and count unchanged.
  buffer.reset(new char[n]);
  for (size_t k = 0; k < n; ++k) buffer[k] = static_cast<char>(detail::ReadHexPair(hex, 2 * k));
  count = static_cast<int32_t>(n);
  return true;
}

}  // namespace tarvex
