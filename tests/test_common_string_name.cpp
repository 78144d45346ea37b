// Name and path utilities: the four mappings onto safe characters.
#include <gtest/gtest.h>

#include <string>

#include "common/string_util.h"

namespace tarvex {
namespace {

TEST(SafeNames, MapEveryCharacterTheirOwnWay) {
  struct Case { std::string text, identifier, name, path; };
  // ToIdentifier prefixes "_" to a leading digit and keeps dots and "-". SanitizeName also turns
  // dots into "_". SanitizePath turns "/" into "\" and keeps dots and spaces. It keeps ":" only at
  // the first or second position, as ":x", "a:" and "ab:" show. Each byte of a multibyte UTF-8
  // character becomes its own "_".
  const Case cases[] = {
      {"3d plan.txt", "_3d_plan.txt", "3d plan_txt", "3d plan.txt"},
      {"9", "_9", "9", "9"},
      {"-x", "-x", "-x", "-x"},
      {".x", ".x", "_x", ".x"},
      {"a.b c/d", "a.b_c_d", "a_b c_d", "a.b c\\d"},
      {"C:/data/a:b.txt", "C__data_a_b.txt", "C__data_a_b_txt", "C:\\data\\a_b.txt"},
      {":x", "_x", "_x", ":x"},
      {"a:", "a_", "a_", "a:"},
      {"ab:", "ab_", "ab_", "ab_"},
      {"a\tb", "a_b", "a_b", "a_b"},
      {"\xC3\xA9", "__", "__", "__"},  // one two-byte UTF-8 character
      {"a\\b_c", "a_b_c", "a_b_c", "a\\b_c"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToIdentifier(c.text), c.identifier) << c.text;
    EXPECT_EQ(SanitizeName(c.text), c.name) << c.text;
    EXPECT_EQ(SanitizePath(c.text), c.path) << c.text;
  }
}

TEST(SanitizeFileName, KeepsTheLastNameSafeAndItsExtension) {
  struct Case { std::string text, out; };
  // Only the text after the last "/" or "\" is kept. Its last dot marks the extension, and earlier
  // dots and spaces in the base become "_". A space after that dot stays, as in "x.t t". A
  // trailing separator leaves nothing.
  const Case cases[] = {
      {"dir/my file.tar.gz", "my_file_tar.gz"},
      {"report.c.config.c", "report_c_config.c"},
      {".profile", "_profile"},
      {"a/b/", ""},
      {"x.t t", "x.t t"},
      {"file.", "file."},
      {"a.b.", "a_b."},
      {"C:\\dir\\x y.txt", "x_y.txt"},
      {"noext", "noext"},
      {"a/.hidden", "_hidden"},
      {"a.b/c", "c"},             // a "." before the last "/" is no extension
      {"../../etc/passwd", "passwd"},
      {"..", "_."},
      {"\xC3\xA9.txt", "__.txt"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileName(c.text), c.out) << c.text;
}

}  // namespace
}  // namespace tarvex
