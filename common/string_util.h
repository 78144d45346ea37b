// Hex text, text filters, number and version routines and safe-name mappings.
//
// Every function here is a free function without state: any thread may call
// any of them at any time, concurrently. Texts are 8-bit strings compared by
// unsigned code, without locale; byte blocks are std::string (NUL allowed).
// Hex text is written in upper case, two digits per byte, no separator; it is
// read in either case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvex {

// ---- Errors ---------------------------------------------------------------

// A text the integer parser rejects; what() is the text in double quotes
// followed by " is an invalid integer".
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A division by zero that a routine was asked to make ("Division by zero").
class EDivByZero : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Characters -----------------------------------------------------------

// An ASCII capital as its small letter; every other byte as it is.
constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// ---- Integer parser -------------------------------------------------------

// "[-]digits" in the 32-bit signed range, or "$" and 1+ hex digits up to
// FFFFFFFF (taken as two's complement); no blanks or "+". Else EConvertError.
int32_t StrToInt(std::string_view text);
// The one decimal reader: an optional "+" or "-", then one or more digits,
// nothing else (no blanks), the value within [lo, hi]. False, with out
// untouched, for anything else. Callers that take no sign test for it first.
bool ParseDecimal(std::string_view text, int64_t lo, int64_t hi, int64_t& out);
// ParseDecimal within the 32-bit signed range.
bool ParseDecimalInt32(std::string_view text, int32_t& out);
// The environment variable `name` read by ParseDecimal; false when it is
// unset or no such number (the test-only knobs of the daemon).
bool EnvDecimal(const char* name, int64_t lo, int64_t hi, int64_t& out);

// ---- Hex text -------------------------------------------------------------

// Two upper-case digits per byte; null data or a count <= 0 gives "".
std::string BytesToHex(const void* data, int32_t count);
// Two upper-case digits per byte of the block.
std::string BytesToHex(std::string_view bytes);
// The same, appended to out.
void AppendHex(std::string& out, std::string_view bytes);
// Decodes hex.size()/2 pairs into bytes and gives true; "" gives false. A bad
// pair throws EConvertError. Either way bytes is untouched unless true.
bool HexToBytes(std::string_view hex, std::string& bytes);
// Fills "0" in front up to width, then puts separator between groups of
// groupLen counted from the right (groupLen <= 0: no grouping); "" stays "".
std::string ZeroPadGroup(std::string_view text, int32_t width, int32_t groupLen, char separator);
// The two upper-case hex digits of one byte.
std::string ByteToHex(uint8_t value);
// Non-empty and only hex digits and ",".
bool IsHexWithCommas(std::string_view text);
// Non-empty and only hex digits.
bool IsHexString(std::string_view text);
// Only the hex digits of the text, in order and case.
std::string StripNonHex(std::string_view text);
// StripNonHex; an odd non-empty result gets "0" in front (mode 1) or behind (mode 2).
std::string CleanHexPadded(std::string_view text, int32_t mode);
// StripNonHex; with pad, an odd non-empty result gets "0" in front.
std::string CleanHex(std::string_view text, bool pad);
// CleanHex with pad.
std::string CleanHexEven(std::string_view text);
// Hex digits of the text (blanks and other characters dropped) as characters;
// bytes 0-31 and 127-255 become replacement. An odd last digit is ignored.
std::string HexToPrintable(std::string_view hex, char replacement);
// Hex digits of the text as characters, up to the first zero byte.
std::string HexToRawStr(std::string_view hex);
// "" gives false. Else allocates hex.size()/2 bytes into buffer first, decodes
// the pairs into it (a bad pair throws EConvertError, buffer stays the
// caller's), sets count and gives true.
bool HexToNewBuffer(std::string_view hex, std::unique_ptr<char[]>& buffer, int32_t& count);

// ---- Text filters and tests ----------------------------------------------

// The text without blanks (character 32).
std::string RemoveSpaces(std::string_view text);
// The text without CR and LF.
std::string RemoveLineBreaks(std::string_view text);
// The text without the characters below 32.
std::string RemoveControlChars(std::string_view text);
// The text without every character that occurs in set.
std::string RemoveChars(std::string_view text, std::string_view set);
// The text with every oldChar replaced by newChar.
std::string ReplaceChar(std::string_view text, char oldChar, char newChar);
// Only the "0" and "1" of the text.
std::string StripNonBinary(std::string_view text);
// Only the digits of the text, plus a "-" that is its first character.
std::string StripNonIntChars(std::string_view text);
// Non-empty and only "0" and "1".
bool IsBinString(std::string_view text);
// Non-empty, digits only, with an optional leading "-" (a lone "-" counts).
bool IsIntString(std::string_view text);

// ---- Zero filling and grouping --------------------------------------------

// "0" in front up to width; a longer or empty text is unchanged.
std::string ZeroPad(std::string_view text, int32_t width);
// separator between groups of groupLen counted from the right.
std::string GroupFromRight(std::string_view text, int32_t groupLen, char separator);
// separator after every groupLen characters from the left, never at the end;
// groupLen < 0 or a text not longer than it: unchanged; 0 throws EDivByZero.
std::string GroupFromLeft(std::string_view text, int32_t groupLen, char separator);

// ---- Character references, wildcard, overlap ------------------------------

// Letters and digits stay, characters below 32 are dropped, the rest become
// "&#<code>;".
std::string EncodeCharRefs(std::string_view text);
// Replaces "&?<dec>;" and "&?x<hex>;" by the low 8 bits of the number; stops
// at the first malformed reference and gives what was decoded before it.
// A number beyond 32 bits throws EConvertError.
std::string DecodeCharRefs(std::string_view text);
// Whole-text match; "?" one character, "*" any run; case-sensitive unless
// ignoreCase (then ASCII letters match either case).
bool MatchWildcard(std::string_view text, std::string_view pattern, bool ignoreCase = false);
// second without its longest prefix that is also a suffix of first.
std::string NonOverlappingTail(std::string_view first, std::string_view second);

// ---- Numbers ---------------------------------------------------------------

// Binary digits of a positive value without leading zeros; "0" for value <= 0.
std::string IntToBinStr(int32_t value);
// Exactly width digits, bit (i mod 32) for i = width-1 down to 0; width <= 0: "".
std::string IntToBinDigits(int32_t value, int32_t width);
// Sum of digit * 2^(place mod 32) from the right, wrapping, up to the first
// non-digit from the right; never throws.
int32_t BinStrToInt(std::string_view text);
// Characters whose position holds "0" in the zero-filled binary mask become fill.
std::string MaskByBits(std::string_view text, int32_t mask, char fill);
// The two bytes exchanged.
uint16_t Swap16(uint16_t value);
// The four bytes in reverse order.
uint32_t Swap32(uint32_t value);
// n digits (n outside 0-8 taken as 8) drawn from the monotonic millisecond clock.
std::string TickCountDigits(int32_t n);
// Decimal text of the hex digits after the first "x"/"X" (all when none), of
// any length, with leading zeros up to trunc(n * 1.205) + 1 digits. A non-hex
// character throws std::runtime_error("Bad input").
std::string HexToDecimal(std::string_view text);
// high:low = a * b + c.
void MulAdd16(uint16_t a, uint16_t b, uint16_t c, uint16_t& high, uint16_t& low);
// (high * 65536 + low) / divisor; false, outputs untouched, when divisor is 0
// or the quotient exceeds 65535.
bool DivMod16(uint16_t high, uint16_t low, uint16_t divisor, uint16_t& quotient, uint16_t& remainder);
// Dotted arcs of an encoded object identifier, each followed by " "; "" when
// a sub-identifier is cut off or exceeds 31 bits. No hex digit: EConvertError.
std::string HexToOidText(std::string_view hex);
// Reads one multi-byte sub-identifier from the 0-based digit index pos and
// advances pos past it; value is -1 when it is cut off or exceeds 31 bits.
void ReadOidSubId(std::string_view hex, size_t& pos, int32_t& value);
// UTF-16 text of 4-digit groups (low byte first) up to the first 0000 unit.
std::u16string HexToWideText(std::string_view hex);
// 3: an empty text, parts 0 or no separator; 0: equal (or parts < 0);
// 1: a greater, 2: b greater over at most parts parts. Bad part: EConvertError.
int32_t CompareVersions(std::string_view a, std::string_view b, int32_t parts, char separator);
// The first n (1-3) dot-ended parts without the last dot; else the text unchanged.
std::string KeepVersionParts(std::string_view text, int32_t n);

// ---- Safe names ------------------------------------------------------------

// "-", ".", "_", letters, digits stay, the rest "_"; "_" in front of a leading digit.
std::string ToIdentifier(std::string_view text);
// Blank, "-", "_", letters, digits stay, the rest "_".
std::string SanitizeName(std::string_view text);
// "/" becomes "\"; ":" stays only at the first two positions; blank, "-",
// ".", "_", "\", letters, digits stay; the rest "_".
std::string SanitizePath(std::string_view text);
// The last name of the path made safe, with its extension kept as it is.
std::string SanitizeFileName(std::string_view text);

namespace detail {
// The clock-free half of TickCountDigits: the digits drawn from ticks.
std::string DigitsFromTicks(uint32_t ticks, int32_t n);
}  // namespace detail

}  // namespace tarvex
