// Reader of ini-style configuration files and the three value forms the
// relay reads from them: text, decimal integer and Boolean.
//
// Syntax: lines end at LF, CR or CRLF and are trimmed of blanks and control
// characters; a UTF-8 byte-order mark at the start is skipped; empty lines
// and lines beginning with ";" are skipped; "[name]" opens a section (the
// name between the brackets, blanks included); "key=value" splits at the
// first "=", key and value trimmed; other lines, and lines before the first
// section, are ignored. Section names and keys compare without regard to
// ASCII case; of two sections with one name only the first counts, of two
// equal keys in a section only the first. A value of two or more characters
// enclosed in the same quote character (" or ') loses both quotes.
//
// Nothing here refuses a file: what was ignored (a repeated section or key,
// a line without "=", a line before the first section) and values that an
// integer or Boolean key cannot take become notes, lines that name the
// file, the section, the key and what counts instead. Reading marks what
// was asked for, so that the caller can tell what nobody read (Unread).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex {

// A parsed ini file, read once. Reading marks what was asked and adds notes,
// so one thread at a time reads it.
class TIniFile {
 public:
  // Reads and parses the whole file. Throws std::runtime_error naming the
  // file and the system's reason when it cannot be read.
  explicit TIniFile(const std::string& fileName);

  // The value of key in section; nullptr when the section or key is missing.
  const std::string* FindValue(std::string_view section, std::string_view key) const;

  // Missing: def. Present: the value, even when empty.
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& def) const;
  // Missing, empty or not a plain 32-bit decimal: def; present and not an
  // integer, a note.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  // Missing or empty: def. Otherwise true exactly when it begins with "1".
  // Present and neither 0 nor 1, a note.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // The keys of section as written, in file order; empty when it is missing.
  // Marks the section as asked, none of its keys as read.
  std::vector<std::string> ReadSection(std::string_view section) const;

  // Adds a note of the caller about section ("<file> [<section>]: text").
  void Tell(std::string_view section, const std::string& text) const;
  // The notes so far, in the order they arose: those of the parse first.
  const std::vector<std::string>& Notes() const { return notes_; }
  // What was never asked for: sections (Key empty) and, in sections that
  // were asked, keys; in file order. Section and Key as written.
  struct TUnread {
    std::string Section;
    std::string Key;
    int Line = 0;
  };
  std::vector<TUnread> Unread() const;
  // "<file>: " or "<file> [<section>]: ", the start of a note.
  std::string NotePrefix(std::string_view section = {}) const;

  // What the file looked like: a NUL byte anywhere, a "[name]" line, a line
  // that is neither empty nor a comment.
  bool HasNulByte() const { return hasNul_; }
  bool HasSectionLine() const { return hasSectionLine_; }
  bool HasContent() const { return hasContent_; }

 private:
  struct TEntry {
    std::string Key;  // as written
    std::string Value;
    int Line = 0;
    mutable bool Read = false;
  };
  struct TSection {
    std::string Name;  // as first written
    int Line = 0;
    mutable bool Asked = false;
    std::vector<TEntry> Entries;
    std::map<std::string, size_t> Index;  // lower-case key -> entry
  };

  void Parse(const std::string& text);
  // The entry, marked read; nullptr when missing. first: it was not read before.
  const TEntry* Find(std::string_view section, std::string_view key, bool* first = nullptr) const;
  void Note(std::string text) const { notes_.push_back(std::move(text)); }

  const std::string fileName_;
  std::map<std::string, TSection> sections_;  // by lower-case name
  mutable std::vector<std::string> notes_;
  bool hasNul_ = false;
  bool hasSectionLine_ = false;
  bool hasContent_ = false;
};

}  // namespace tarvex
