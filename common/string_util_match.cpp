// Character references, the wildcard matcher and the overlap cut.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/string_util.h"
#include "common/string_util_internal.h"

namespace tarvex {

std::string EncodeCharRefs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto code = static_cast<unsigned char>(c);
    if (detail::IsLetter(c) || detail::IsDigit(c)) {
      out += c;
    } else if (code >= 32) {
      out += "&#";
      out += std::to_string(code);
      out += ';';
    }
  }
  return out;
}

std::string DecodeCharRefs(std::string_view text) {
  std::string out;
  const size_t len = text.size();
  size_t i = 0;
  while (i < len) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    // The character after "&" is skipped whatever it is ("#" in what
    // EncodeCharRefs writes); a lower-case "x" after it selects hex.
    size_t j = i + 2;
    bool hex = false;
    if (j < len && text[j] == 'x') {
      hex = true;
      ++j;
    }
    const size_t start = j;
    while (j < len && (detail::IsDigit(text[j]) || (hex && detail::HexDigitValue(text[j]) >= 0))) ++j;
    // An empty number, a stray character or a missing ";" ends the decoding:
    // the rest of the text is not trusted to be references any more.
    if (j >= len || j == start || text[j] != ';') return out;
    std::string number(text.substr(start, j - start));
    int32_t value = hex ? StrToInt("$" + number) : StrToInt(number);
    out += static_cast<char>(static_cast<uint32_t>(value) & 0xFF);
    i = j + 1;
  }
  return out;
}

bool MatchWildcard(std::string_view text, std::string_view pattern, bool ignoreCase) {
  auto same = [ignoreCase](char a, char b) { return a == b || (ignoreCase && AsciiLower(a) == AsciiLower(b)); };
  // Greedy, with one back-track point at the last "*" seen: a later "*"
  // can take over whatever an earlier one would have, so linear memory and
  // no deeper search are needed.
  size_t t = 0, p = 0;
  size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], text[t]))) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string NonOverlappingTail(std::string_view first, std::string_view second) {
  const size_t m = second.size();
  if (first.empty() || m == 0) return std::string(second);
  // Knuth-Morris-Pratt over the tail of first with second as the pattern:
  // the state at the end is the longest prefix of second that ends first,
  // found in linear time where trying every overlap would be quadratic.
  std::vector<size_t> fail(m, 0);
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && second[i] != second[k]) k = fail[k - 1];
    if (second[i] == second[k]) ++k;
    fail[i] = k;
  }
  size_t state = 0;
  for (char c : first.substr(first.size() - std::min(first.size(), m))) {
    if (state == m) state = fail[m - 1];
    while (state > 0 && second[state] != c) state = fail[state - 1];
    if (second[state] == c) ++state;
  }
  return std::string(second.substr(state));
}

}  // namespace tarvex
