#include "common/ini_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/string_util.h"

namespace tarvex {

namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiLower(c);
  return r;
}

std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

std::string ReadWholeFile(const std::string& fileName) {
  auto fail = [&fileName](int err) {
    return std::runtime_error("configuration file \"" + fileName +
                              "\" cannot be read: " + std::strerror(err));
  };
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(fileName.c_str(), "rb"), &std::fclose);
  if (!f) throw fail(errno);
  std::string text;
  char buf[8192];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f.get());
    text.append(buf, n);
    if (n < sizeof buf) break;
  }
  // A directory opens fine and fails only on reading.
  if (std::ferror(f.get())) throw fail(errno != 0 ? errno : EIO);
  return text;
}

}  // namespace

TIniFile::TIniFile(const std::string& fileName) { Parse(ReadWholeFile(fileName)); }

void TIniFile::Parse(const std::string& text) {
  hasNul_ = text.find('\0') != std::string::npos;
  std::string_view rest(text);
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);

  TSection* current = nullptr;  // nullptr: before the first section, or a repeated one
  while (!rest.empty()) {
    const size_t end = rest.find_first_of("\r\n");
    std::string_view line = Trim(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);

    if (line.empty() || line.front() == ';') continue;
    hasContent_ = true;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      hasSectionLine_ = true;
      auto [it, fresh] = sections_.try_emplace(Lower(line.substr(1, line.size() - 2)));
      current = fresh ? &it->second : nullptr;
      continue;
    }
    const size_t eq = line.find('=');
    if (current == nullptr || eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    if (current->Index.try_emplace(Lower(key), current->Entries.size()).second) {
      current->Entries.emplace_back(std::string(key), Unquote(Trim(line.substr(eq + 1))));
    }
  }
}

const std::string* TIniFile::FindValue(std::string_view section, std::string_view key) const {
  const auto s = sections_.find(Lower(section));
  if (s == sections_.end()) return nullptr;
  const auto k = s->second.Index.find(Lower(key));
  if (k == s->second.Index.end()) return nullptr;
  return &s->second.Entries[k->second].second;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& def) const {
  const std::string* v = FindValue(section, key);
  return v ? *v : def;
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                              int32_t def) const {
  const std::string* v = FindValue(section, key);
  int32_t result = def;
  if (v) ParseDecimalInt32(*v, result);
  return result;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  const std::string* v = FindValue(section, key);
  if (!v || v->empty()) return def;
  return v->front() == '1';
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  const auto s = sections_.find(Lower(section));
  if (s == sections_.end()) return keys;
  for (const auto& entry : s->second.Entries) keys.push_back(entry.first);
  return keys;
}

}  // namespace tarvex
