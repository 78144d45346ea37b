// Text filters and tests, zero filling and digit grouping.
#include <array>
#include <string>

#include "common/string_util.h"
#include "common/string_util_internal.h"

namespace tarvex {

namespace {

// Copies, in order, the characters for which keep returns true. Reserving the input's size is
// enough because the result can only be shorter.
template <class Keep>
std::string Filter(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (keep(c)) out += c;
  return out;
}

}  // namespace

std::string RemoveSpaces(std::string_view text) {
  return Filter(text, [](char c) { return c != ' '; });
}

std::string RemoveLineBreaks(std::string_view text) {
  return Filter(text, [](char c) { return c != '\r' && c != '\n'; });
}

std::string RemoveControlChars(std::string_view text) {
  // The cast makes bytes 128 to 255 count as large, not negative, so they stay; only bytes 0 to 31
  // are removed.
  return Filter(text, [](char c) { return static_cast<unsigned char>(c) >= 32; });
}

std::string RemoveChars(std::string_view text, std::string_view set) {
  // Removing the set's characters one after another leaves exactly the
  // characters that are in no pass's set, so one pass over a table suffices.
  std::array<bool, 256> drop{};
  // A character listed twice in the set just sets the same table entry again.
  for (char c : set) drop[static_cast<unsigned char>(c)] = true;
  return Filter(text, [&drop](char c) { return !drop[static_cast<unsigned char>(c)]; });
}

std::string ReplaceChar(std::string_view text, char oldChar, char newChar) {
  std::string out(text);
  for (char& c : out)
    if (c == oldChar) c = newChar;
  return out;
}

std::string StripNonBinary(std::string_view text) {
  return Filter(text, [](char c) { return c == '0' || c == '1'; });
}

std::string StripNonIntChars(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (detail::IsDigit(text[i]) || (i == 0 && text[i] == '-')) out += text[i];
  return out;
}

bool IsBinString(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c != '0' && c != '1') return false;
  return true;
}

bool IsIntString(std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (!detail::IsDigit(text[i]) && !(i == 0 && text[i] == '-')) return false;
  return true;
}

std::string ZeroPad(std::string_view text, int32_t width) { return ZeroPadGroup(text, width, 0, ' '); }

std::string GroupFromRight(std::string_view text, int32_t groupLen, char separator) {
  return ZeroPadGroup(text, 0, groupLen, separator);
}

std::string GroupFromLeft(std::string_view text, int32_t groupLen, char separator) {
  // Negative lengths and texts no longer than one group return unchanged before the zero test, so
  // groupLen 0 throws only for a text longer than zero characters.
  if (text.empty() || groupLen < 0 || text.size() <= static_cast<size_t>(groupLen)) return std::string(text);
  if (groupLen == 0) throw EDivByZero("Division by zero");
  const size_t g = static_cast<size_t>(groupLen);
  std::string out;
  // At most text.size() / g separators are added, so this reserve covers the whole result.
  out.reserve(text.size() + text.size() / g);
  // With "abcdefg" and groupLen 3 this gives "abc,def,g" (separator ','): the last group holds
  // whatever is left.
  for (size_t i = 0; i < text.size(); i += g) {
    if (i > 0) out += separator;
    out.append(text.substr(i, g));
  }
  return out;
}

}  // namespace tarvex
