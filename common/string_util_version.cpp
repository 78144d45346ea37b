// Comparison and shortening of dotted version texts.
#include <string>

#include "common/string_util.h"
#include "common/string_util_internal.h"

namespace tarvex {

namespace {

// A version part is a plain decimal: the parser's hex form is refused.
int32_t ReadVersionPart(std::string_view part) {
  if (!part.empty() && part[0] == '$') throw detail::InvalidInteger(part);
  return StrToInt(part);
}

// The text before the first separator; "" when none is left.
std::string_view PartBefore(std::string_view text, char separator) {
  const size_t at = text.find(separator);
  return at == std::string_view::npos ? std::string_view() : text.substr(0, at);
}

}  // namespace

int32_t CompareVersions(std::string_view a, std::string_view b, int32_t parts, char separator) {
  if (a.empty() || b.empty() || parts == 0) return 3;
  if (a.find(separator) == std::string_view::npos || b.find(separator) == std::string_view::npos) return 3;
  if (a == b || parts < 0) return 0;
  // Each pass consumes a part and its separator from both texts, so the
  // loop ends within the texts' length whatever parts says.
  for (int32_t k = 0; k < parts; ++k) {
    const std::string_view partA = PartBefore(a, separator);
    const std::string_view partB = PartBefore(b, separator);
    const int32_t va = ReadVersionPart(partA);
    const int32_t vb = ReadVersionPart(partB);
    if (va > vb) return 1;
    if (vb > va) return 2;
    a.remove_prefix(partA.size() + 1);
    b.remove_prefix(partB.size() + 1);
  }
  return 0;
}

std::string KeepVersionParts(std::string_view text, int32_t n) {
  if (n < 1 || n > 3 || text.find('.') == std::string_view::npos) return std::string(text);
  std::string out;
  for (int32_t k = 0; k < n; ++k) {
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) break;
    out.append(text.substr(0, dot + 1));
    text.remove_prefix(dot + 1);
  }
  out.pop_back();  // the last part's "."
  return out;
}

}  // namespace tarvex
