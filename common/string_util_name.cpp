// Mappings of any text onto identifiers, names, paths and file names.
#include <string>

#include "common/string_util.h"
#include "common/string_util_internal.h"

namespace tarvex {

namespace {

bool IsAlnum(char c) { return detail::IsLetter(c) || detail::IsDigit(c); }

bool IsSlash(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string ToIdentifier(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  if (!text.empty() && detail::IsDigit(text[0])) out += '_';
  for (char c : text) out += (IsAlnum(c) || c == '-' || c == '.' || c == '_') ? c : '_';
  return out;
}

std::string SanitizeName(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (!(IsAlnum(c) || c == ' ' || c == '-' || c == '_')) c = '_';
  return out;
}

std::string SanitizePath(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (c == '/')
      c = '\\';
    else if (c == ':')
      c = i < 2 ? ':' : '_';  // only a drive letter's colon survives
    else if (!(IsAlnum(c) || c == ' ' || c == '-' || c == '.' || c == '\\' || c == '_'))
      c = '_';
  }
  return out;
}

std::string SanitizeFileName(std::string_view text) {
  // The extension runs from the last "." that lies in the last name and does
  // not start it (".profile" has none).
  std::string_view name = text;
  std::string_view ext;
  const size_t dot = text.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && !IsSlash(text[dot - 1]) &&
      text.find_first_of("/\\", dot) == std::string_view::npos) {
    name = text.substr(0, dot);
    ext = text.substr(dot);
  }
  std::string mapped(name);
  for (char& c : mapped) {
    if (c == '/')
      c = '\\';
    else if (!(IsAlnum(c) || c == '-' || c == '\\' || c == '_'))
      c = '_';
  }
  const size_t slash = mapped.rfind('\\');
  std::string out = slash == std::string::npos ? mapped : mapped.substr(slash + 1);
  out.append(ext);
  return out;
}

}  // namespace tarvex
