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
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex {

// A parsed ini file, read once; constant afterwards, so any thread may read
// it once constructed.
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
  // Missing, empty or not a plain 32-bit decimal: def.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  // Missing or empty: def. Otherwise true exactly when it begins with "1".
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // The keys of section as written, in file order; empty when it is missing.
  std::vector<std::string> ReadSection(std::string_view section) const;

  // What the file looked like: a NUL byte anywhere, a "[name]" line, a line
  // that is neither empty nor a comment.
  bool HasNulByte() const { return hasNul_; }
  bool HasSectionLine() const { return hasSectionLine_; }
  bool HasContent() const { return hasContent_; }

 private:
  struct TSection {
    std::vector<std::pair<std::string, std::string>> Entries;  // key as written, value
    std::map<std::string, size_t> Index;                       // lower-case key -> entry
  };

  void Parse(const std::string& text);

  std::map<std::string, TSection> sections_;  // by lower-case name
  bool hasNul_ = false;
  bool hasSectionLine_ = false;
  bool hasContent_ = false;
};

}  // namespace tarvex
