/*
 * Reads a configuration file whole and parses it line by line into sections keyed by lower-case
 * name. Each section holds its entries in file order, with a lower-case key index. Typed lookups
 * mark sections as asked and entries as read. Problems never stop the parse; they become lines in
 * notes_, which later lookups extend. Parse runs once, from the constructor; Unread then reports,
 * by line, what no lookup touched.
 */
#include "common/ini_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "common/string_util.h"

namespace tarvex {

namespace {

// Every byte up to 0x20 counts as blank, control characters included; bytes above 0x7F never do,
// because the comparison is unsigned.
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
  // The size check keeps a lone quote character as written; mismatched quotes such as "a' also
  // stay.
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
  // fclose as the deleter closes the file on every exit, the throws included.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(fileName.c_str(), "rb"), &std::fclose);
  if (!f) throw fail(errno);
  std::string text;
  char buf[8192];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f.get());
    text.append(buf, n);
    // A short read ends the loop both at end of file and on error; ferror below tells the two
    // apart.
    if (n < sizeof buf) break;
  }
  // A directory opens fine and fails only on reading.
  if (std::ferror(f.get())) throw fail(errno != 0 ? errno : EIO);
  return text;
}

}  // namespace

TIniFile::TIniFile(const std::string& fileName) : fileName_(fileName) { Parse(ReadWholeFile(fileName)); }

std::string TIniFile::NotePrefix(std::string_view section) const {
  if (section.empty()) return fileName_ + ": ";
  return fileName_ + " [" + std::string(section) + "]: ";
}

void TIniFile::Parse(const std::string& text) {
  // Checked on the raw text, byte-order mark included, before any line is parsed.
  hasNul_ = text.find('\0') != std::string::npos;
  std::string_view rest(text);
  if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);

  TSection* current = nullptr;  // nullptr: before the first section, or a repeated one
  bool repeated = false;        // current is nullptr for a repeated section
  int lineNo = 0;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of("\r\n");
    std::string_view line = Trim(rest.substr(0, end));
    // CR LF is one line end.
    const size_t skip = end == std::string_view::npos ? rest.size()
                        : (rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n') ? end + 2
                                                                                                : end + 1;
    rest.remove_prefix(skip);
    ++lineNo;

    // A comment must start with ";" after trimming; a ";" later in the line stays part of the
    // value.
    if (line.empty() || line.front() == ';') continue;
    hasContent_ = true;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      hasSectionLine_ = true;
      const std::string_view name = line.substr(1, line.size() - 2);
      // try_emplace inserts only a new lower-case name, so "[Main]" after "[main]" finds the first
      // section and fresh is false.
      auto [it, fresh] = sections_.try_emplace(Lower(name));
      if (fresh) {
        it->second.Name = std::string(name);
        it->second.Line = lineNo;
      } else {
        Note(NotePrefix() + "[" + std::string(name) + "] again at line " + std::to_string(lineNo) +
             ", ignored: the one at line " + std::to_string(it->second.Line) + " counts");
      }
      // For a repeated section, current is nullptr and repeated is set, so its lines are skipped
      // silently until the next section line instead of each getting a before-the-first-section
      // note.
      current = fresh ? &it->second : nullptr;
      repeated = !fresh;
      continue;
    }
    if (repeated) continue;  // told with its section
    if (current == nullptr) {
      Note(NotePrefix() + "line " + std::to_string(lineNo) + " stands before the first section, ignored: " +
           std::string(line));
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      Note(NotePrefix(current->Name) + "line " + std::to_string(lineNo) + " has no \"=\", ignored: " +
           std::string(line));
      continue;
    }
    const std::string_view key = Trim(line.substr(0, eq));
    // The index stores the entry's position in Entries, which is its size before the push below; a
    // line "=x" gives the key "".
    const auto [at, fresh] = current->Index.try_emplace(Lower(key), current->Entries.size());
    if (fresh) {
      current->Entries.push_back({std::string(key), Unquote(Trim(line.substr(eq + 1))), lineNo});
    } else {
      Note(NotePrefix(current->Name) + std::string(key) + " again at line " + std::to_string(lineNo) +
           ", ignored: the one at line " + std::to_string(current->Entries[at->second].Line) + " counts");
    }
  }
}

const TIniFile::TEntry* TIniFile::Find(std::string_view section, std::string_view key, bool* first) const {
  const auto s = sections_.find(Lower(section));
  if (s == sections_.end()) return nullptr;
  // The section counts as asked even when the key is missing, so Unread lists its unread keys
  // rather than the section.
  s->second.Asked = true;
  const auto k = s->second.Index.find(Lower(key));
  if (k == s->second.Index.end()) return nullptr;
  const TEntry& e = s->second.Entries[k->second];
  // first is taken before Read is set, so it is true only on the first lookup of an entry; this
  // lets ReadInteger and ReadBool note a bad value only once.
  if (first) *first = !e.Read;
  e.Read = true;
  return &e;
}

const std::string* TIniFile::FindValue(std::string_view section, std::string_view key) const {
  const TEntry* e = Find(section, key);
  return e ? &e->Value : nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& def) const {
  const std::string* v = FindValue(section, key);
  return v ? *v : def;
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                              int32_t def) const {
  bool first = false;
  const TEntry* e = Find(section, key, &first);
  int32_t result = def;
  // result is reset to def after a failed parse, so a failure returns def whatever the parser left
  // in result.
  if (e && !ParseDecimalInt32(e->Value, result)) {
    result = def;
    // at cannot throw here: Find returned an entry, so the section exists.
    if (first)
      Note(NotePrefix(sections_.at(Lower(section)).Name) + e->Key + "=" + e->Value + " is no integer, " +
           std::to_string(def) + " taken");
  }
  return result;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  bool first = false;
  const TEntry* e = Find(section, key, &first);
  if (!e) return def;
  const std::string& v = e->Value;
  // Only the first character decides: "10" gives true, "yes" gives false, and both get a note.
  const bool result = v.empty() ? def : v.front() == '1';
  if (first && v != "0" && v != "1")
    Note(NotePrefix(sections_.at(Lower(section)).Name) + e->Key + "=" + v + " is no Boolean (1 or 0), " +
         (result ? "true" : "false") + " taken");
  return result;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  const auto s = sections_.find(Lower(section));
  if (s == sections_.end()) return keys;
  s->second.Asked = true;
  for (const auto& entry : s->second.Entries) keys.push_back(entry.Key);
  return keys;
}

void TIniFile::Tell(std::string_view section, const std::string& text) const {
  const auto s = sections_.find(Lower(section));
  // An unknown section is named as the caller wrote it, a known one as first written in the file.
  Note(NotePrefix(s == sections_.end() ? section : std::string_view(s->second.Name)) + text);
}

std::vector<TIniFile::TUnread> TIniFile::Unread() const {
  std::vector<TUnread> unread;
  for (const auto& [lower, s] : sections_) {
    if (!s.Asked) {
      unread.push_back({s.Name, "", s.Line});
      continue;
    }
    for (const TEntry& e : s.Entries)
      if (!e.Read) unread.push_back({s.Name, e.Key, e.Line});
  }
  // sections_ iterates by lower-case name, so sorting by Line restores file order, with sections
  // and keys interleaved by position.
  std::sort(unread.begin(), unread.end(), [](const TUnread& a, const TUnread& b) { return a.Line < b.Line; });
  return unread;
}

}  // namespace tarvex
