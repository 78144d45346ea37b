// String utilities: filters, tests, grouping, character references, wildcard
// matching and the overlap cut.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/string_util.h"

using namespace std::string_literals;

namespace tarvex {
namespace {

// The text holds a space, tab, CR, LF, the bytes 0x01, 0x7F and 0xE9, then dashes and digits.
// Spaces go but tabs stay, and line breaks go but tabs stay. Bytes below 32 go while 0x7F and 0xE9
// stay. StripNonBinary keeps only '0' and '1', turning "-1-0" into "10".
TEST(TextFilters, DropOrReplaceTheirCharacters) {
  const std::string text = " a\tb\r\nc \x01\x7F\xE9-1-0"s;
  EXPECT_EQ(RemoveSpaces(text), "a\tb\r\nc\x01\x7F\xE9-1-0");
  EXPECT_EQ(RemoveLineBreaks(text), " a\tbc \x01\x7F\xE9-1-0");
  EXPECT_EQ(RemoveControlChars(text), " abc \x7F\xE9-1-0");
  EXPECT_EQ(ReplaceChar(text, ' ', '_'), "_a\tb\r\nc_\x01\x7F\xE9-1-0");
  EXPECT_EQ(StripNonBinary(text), "10");
  EXPECT_EQ(RemoveSpaces(""), "");
}

// Where text or set holds NUL it is built with the s suffix, so the NULs reach RemoveChars. A set
// of "\0" then drops both NULs of "a\0b\0", and an empty set leaves the text as it is.
TEST(RemoveChars, DropsEveryCharacterOfTheSet) {
  struct Case { std::string text, set, out; };
  const Case cases[] = {
      {"xay", "ayz", "x"}, {"", "abc", ""}, {"abc", "", "abc"}, {"a\0b\0"s, "\0"s, "ab"}, {"\xE9t\xE9"s, "\xE9", "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveChars(c.text, c.set), c.out) << c.text;
}

TEST(IntAndBinaryTexts, StripAndTest) {
  // StripNonIntChars keeps digits and a '-' only when it is the first character, so "-1-2" gives
  // "-12" and "a-5" gives "5". IsIntString accepts a leading '-' followed only by digits, which
  // lets a lone "-" pass while "" and " 1" fail.
  struct Case { std::string text; std::string intChars; bool isInt, isBin; };
  const Case cases[] = {
      {"-1-2", "-12", false, false}, {"a-5", "5", false, false}, {"-", "-", true, false}, {"5-", "5", false, false},
      {"", "", false, false},        {"012", "012", true, false}, {"0110", "0110", true, true},
      {"-0", "-0", true, false},     {" 1", "1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripNonIntChars(c.text), c.intChars) << c.text;
    EXPECT_EQ(IsIntString(c.text), c.isInt) << c.text;
    EXPECT_EQ(IsBinString(c.text), c.isBin) << c.text;
  }
}

// Text already at least the width comes back unchanged, and an empty text stays empty instead of
// becoming zeros.
TEST(ZeroFillAndGrouping, PadAndSeparate) {
  EXPECT_EQ(ZeroPad("7", 3), "007");
  EXPECT_EQ(ZeroPad("abcde", 3), "abcde");
  EXPECT_EQ(ZeroPad("", 3), "");

  // GroupFromRight counts n characters back from the end, so the short group lands in front
  // ("abcd", 3 gives "a.bcd"). GroupFromLeft counts from the start and leaves it at the end
  // ("abc.d"). A negative n gives the text back, and so does n = 0 on an empty text.
  struct Case { std::string text; int32_t n; std::string right, left; };
  const Case cases[] = {
      {"abc", 3, "abc", "abc"},
      {"abcd", 3, "a.bcd", "abc.d"},
      {"abcdef", 2, "ab.cd.ef", "ab.cd.ef"},
      {"abcdefg", 3, "a.bcd.efg", "abc.def.g"},
      {"abcdefghij", 3, "a.bcd.efg.hij", "abc.def.ghi.j"},
      {"abc", -1, "abc", "abc"},
      {"", 0, "", ""},
      {"ab", 1, "a.b", "a.b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GroupFromRight(c.text, c.n, '.'), c.right) << c.text << " " << c.n;
    EXPECT_EQ(GroupFromLeft(c.text, c.n, '.'), c.left) << c.text << " " << c.n;
  }
  EXPECT_EQ(GroupFromRight("abc", 0, '.'), "abc");
  EXPECT_THROW(GroupFromLeft("abc", 0, '-'), EDivByZero);
}

// Letters and digits pass and bytes below 32 are dropped. Every other byte, 0x7F and bytes above
// 127 included, becomes "&#", its decimal value and ";", so a space (32) gives "&#32;".
TEST(CharRefs, EncodeKeepsLettersAndDigitsDropsControlsCodesTheRest) {
  struct Case { std::string text, out; };
  const Case cases[] = {
      {"a b&", "a&#32;b&#38;"}, {"\xE9", "&#233;"}, {"x\ty\r\n", "xy"}, {"\x7F\xFF", "&#127;&#255;"}, {"", ""},
      {"Az09", "Az09"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeCharRefs(c.text), c.out) << c.text;
}

TEST(CharRefs, DecodeReplacesReferencesAndStopsAtAMalformedOne) {
  struct Case { std::string text, out; };
  // Decoding copies text up to the first malformed reference and drops the rest, so "Tom & Jerry"
  // ends at "Tom ". For "&#321;", 321 - 256 = 65 leaves 'A'.
  const Case cases[] = {
      {"a&#32;b&#x41;", "a bA"},
      {"&#321;", "A"},         // low 8 bits
      {"&a65;", "A"},          // the character after "&" is skipped whatever it is
      {"&#xfF;", "\xFF"},
      {"&#x000000041;", "A"},  // leading zeros do not count against 32 bits
      {"&#0;z", "\0z"s},
      {"&#X41;z", ""},         // upper-case X is no hex marker
      {"ab&", "ab"},
      {"ab&#", "ab"},
      {"&#;rest", ""},
      {"&#x;", ""},
      {"Tom & Jerry", "Tom "},
      {"&#4a;", ""},           // hex letter in a decimal reference
      {"ok&#65", "ok"},        // unterminated
      {"ok&#x4", "ok"},
      {"&#65;&#66", "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeCharRefs(c.text), c.out) << c.text;
}

TEST(CharRefs, NumberBeyond32BitsThrows) {
  // Both exceed 4294967295: 99999999999 in decimal, and 0x100000000 by exactly one in hex. The
  // message quotes the digits, a hex number with '$' in front.
  struct Case { std::string text, message; };
  const Case cases[] = {
      {"&#99999999999;", "\"99999999999\" is an invalid integer"},
      {"&#x100000000;", "\"$100000000\" is an invalid integer"},
  };
  for (const auto& c : cases) {
    try {
      DecodeCharRefs(c.text);
      ADD_FAILURE() << c.text;
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(CharRefs, DecodeUndoesEncodeForEveryCharacterFrom32) {
  // Starts at 32 because encoding drops lower bytes. From 32 up each byte is either kept or
  // written as its decimal value, which decoding maps back.
  std::string all;
  for (int c = 32; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(DecodeCharRefs(EncodeCharRefs(all)), all);
}

// Plain backtracking matcher to check the row-by-row one against.
bool NaiveMatch(const char* t, const char* te, const char* p, const char* pe) {
  // A '*' either matches nothing (the pattern moves on) or takes one text character and stays; '?'
  // takes any one character, NUL included. The search is exponential, which the short random
  // inputs keep small.
  if (p == pe) return t == te;
  if (*p == '*') return NaiveMatch(t, te, p + 1, pe) || (t != te && NaiveMatch(t + 1, te, p, pe));
  return t != te && (*p == '?' || *p == *t) && NaiveMatch(t + 1, te, p + 1, pe);
}

TEST(MatchWildcard, MatchesWholeTextAgainstWholePattern) {
  // There is no escape character: "a\\*c" holds a backslash the text lacks. A match must cover the
  // whole text, so "*b" fails on "abc".
  struct Case { std::string text, pattern; bool match; };
  const Case cases[] = {
      {"abc", "a*c", true},  {"abc", "*", true},    {"abc", "a?c", true},     {"abc", "*abc", true},
      {"ac", "a*c", true},   {"", "*", true},       {"", "", true},           {"a", "", false},
      {"ABC", "abc", false}, {"abc", "a?", false},  {"", "?", false},         {"abc", "**c", true},
      {"abc", "ab", false},  {"abcbc", "a*bc", true}, {"a*c", "a\\*c", false}, {"x\0y"s, "x?y", true},
      {"abc", "*b", false},  {"mississippi", "m*iss*p?i", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchWildcard(c.text, c.pattern), c.match) << c.text << " / " << c.pattern;
}

// File masks match without regard to the case of ASCII letters only.
TEST(MatchWildcard, IgnoresCaseOfAsciiLettersWhenAsked) {
  struct Case { std::string text, pattern; bool match; };
  // '[' and '{', like 0xC4 and 0xE4, differ only by the bit that separates ASCII upper- and
  // lower-case letters. They still do not match, because only A-Z and a-z fold.
  const Case cases[] = {
      {"Relay_2026.LOG", "*.log", true}, {"ABC", "a?c", true},     {"abc", "A*", true},
      {"\xC4", "\xE4", false},         {"a[c", "A{C", false},    {"1.log", "*.Log", true},
      {"abc", "*B", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchWildcard(c.text, c.pattern, true), c.match) << c.text << " / " << c.pattern;
  }
}

TEST(MatchWildcard, AgreesWithBacktrackingOnRandomTexts) {
  // The fixed seed makes a failure repeat. Texts of up to 6 and patterns of up to 5 characters
  // over "ab" give many overlapping '*' cases, and ASSERT stops at the first mismatch.
  std::mt19937 rng(7);
  const std::string textChars = "ab", patternChars = "ab?*";
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 7, ' '), pattern(rng() % 6, ' ');
    for (char& c : text) c = textChars[rng() % textChars.size()];
    for (char& c : pattern) c = patternChars[rng() % patternChars.size()];
    const bool expect =
        NaiveMatch(text.data(), text.data() + text.size(), pattern.data(), pattern.data() + pattern.size());
    ASSERT_EQ(MatchWildcard(text, pattern), expect) << text << " / " << pattern;
  }
}

TEST(NonOverlappingTail, CutsTheLongestOverlap) {
  // The result is what is left of second after its longest prefix that is also a suffix of first.
  // "abcde" and "cdefg" share "cde", leaving "fg"; "aa" and "aaaa" share at most 2 characters,
  // leaving "aa".
  struct Case { std::string first, second, out; };
  const Case cases[] = {
      {"abcde", "cdefg", "fg"}, {"abc", "bc", ""},   {"abc", "xyz", "xyz"}, {"", "abc", "abc"},
      {"abc", "", ""},          {"aaa", "aab", "b"}, {"ab", "abab", "ab"},  {"abab", "ab", ""},
      {"xabab", "ababx", "x"},  {"aa", "aaaa", "aa"},
  };
  for (const auto& c : cases) EXPECT_EQ(NonOverlappingTail(c.first, c.second), c.out) << c.first << " / " << c.second;
}

TEST(NonOverlappingTail, AgreesWithTryingEveryOverlap) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string first(rng() % 9, ' '), second(rng() % 9, ' ');
    for (char& c : first) c = "ab"[rng() % 2];
    for (char& c : second) c = "ab"[rng() % 2];
    // o starts at the shorter length and shrinks until the last o characters of first equal the
    // first o of second; o = 0 keeps all of second.
    size_t o = std::min(first.size(), second.size());
    while (o > 0 && first.compare(first.size() - o, o, second, 0, o) != 0) --o;
    ASSERT_EQ(NonOverlappingTail(first, second), second.substr(o)) << first << " / " << second;
  }
}

}  // namespace
}  // namespace tarvex
