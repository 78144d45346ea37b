// Number and version utilities: binary texts, swaps, tick digits, hex to
// decimal, object identifiers, UTF-16 units and version texts.
#include <gtest/gtest.h>

#include <string>

#include "common/string_util.h"
#include "support/error_of.h"

using namespace std::string_literals;

namespace tarvex {
namespace {

using test::ErrorOf;

TEST(BinaryTexts, IntToBinStrAndDigits) {
  // IntToBinStr writes no leading zeros and gives "0" for zero and for every negative value.
  EXPECT_EQ(IntToBinStr(5), "101");
  EXPECT_EQ(IntToBinStr(0), "0");
  EXPECT_EQ(IntToBinStr(-5), "0");
  EXPECT_EQ(IntToBinStr(INT32_MAX), std::string(31, '1'));

  struct Case { int32_t value, width; std::string out; };
  const Case cases[] = {
      {5, 8, "00000101"}, {-1, 4, "1111"}, {1, 33, "1" + std::string(31, '0') + "1"}, {5, 0, ""}, {5, -3, ""},
      {INT32_MIN, 32, "1" + std::string(31, '0')},
  };
  for (const auto& c : cases) EXPECT_EQ(IntToBinDigits(c.value, c.width), c.out) << c.value << " " << c.width;
}

TEST(BinaryTexts, BinStrToIntReadsFromTheRightUntilANonDigit) {
  struct Case { std::string text; int32_t value; };
  // Each character, read from the right, counts as its decimal digit times 2 to the power of its
  // place, stopping at the first non-digit. So "12" is 1*2+2 = 4, and "1x01" stops at the x with
  // 1.
  const Case cases[] = {
      {"", 0}, {"101", 5}, {"12", 4}, {"1x01", 1}, {"x", 0}, {std::string(31, '1'), INT32_MAX},
      {"1" + std::string(31, '0'), INT32_MIN}, {"1" + std::string(32, '0'), 1},  // places wrap modulo 32
      {"9" + std::string(31, '0'), INT32_MIN},                                   // 9 * 2^31 wraps
  };
  for (const auto& c : cases) EXPECT_EQ(BinStrToInt(c.text), c.value) << c.text;
}

TEST(BinaryTexts, MaskByBitsFillsZeroPositions) {
  struct Case { std::string text; int32_t mask; std::string out; };
  const Case cases[] = {
      {"abcd", 5, "*b*d"}, {"ab", 7, "ab"}, {"ab", 0, "**"}, {"abc", -1, "***"}, {"", 5, ""},
      {"ab", 4, "a*"},  // '100' is longer: the text pairs with its leading digits
  };
  for (const auto& c : cases) EXPECT_EQ(MaskByBits(c.text, c.mask, '*'), c.out) << c.text << " " << c.mask;
}

TEST(Swaps, ReverseTheBytes) {
  EXPECT_EQ(Swap16(0x1234), 0x3412);
  EXPECT_EQ(Swap32(0x12345678u), 0x78563412u);
  EXPECT_EQ(Swap32(0xFF000001u), 0x010000FFu);
}

TEST(TickCountDigits, GivesNDigitsWithOutOfRangeNAsEight) {
  // The value comes from the tick count, so only the length and the all-digit form can be checked.
  for (int32_t n = -1; n <= 9; ++n) {
    const std::string digits = TickCountDigits(n);
    const size_t want = (n < 0 || n > 8) ? 8 : static_cast<size_t>(n);
    EXPECT_EQ(digits.size(), want) << n;
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
  }
}

// detail::DigitsFromTicks takes the tick value as an argument, so its window and squaring can be
// checked exactly. When the decimal text is shorter than n, the value is squared modulo 2^32 until
// it is long enough. A value that cannot grow this way is zero-padded instead.
TEST(TickCountDigits, WindowAndSquaringFromAGivenTickValue) {
  struct Case { uint32_t ticks; int32_t n; std::string out; };
  const Case cases[] = {
      {1234567890u, 8, "12345678"}, {1234567890u, 3, "567"}, {1234567890u, 1, "7"}, {1234567890u, 0, ""},
      {1234567890u, 9, "12345678"},
      {123u, 2, "23"},          // shorter than the window: its last digits
      {123u, 5, "15129"},       // squared once: 15129
      {0u, 4, "0000"},          // squaring cannot lengthen 0 or 1
      {1u, 8, "00000001"},
      {65536u, 6, "000000"},    // 65536 squares to 0 modulo 2^32
      {3u, 8, "43046721"},      // 3, 9, 81, 6561, 43046721
  };
  for (const auto& c : cases) EXPECT_EQ(detail::DigitsFromTicks(c.ticks, c.n), c.out) << c.ticks << " " << c.n;
}

// MulAdd16 writes a*b+c as a 32-bit hi:lo pair. For example, 0x1234*16+5 = 0x12345 gives hi 1 and
// lo 0x2345.
TEST(Arithmetic16, MulAddAndDivMod) {
  uint16_t hi = 1, lo = 1;
  MulAdd16(0xFFFF, 0xFFFF, 0xFFFF, hi, lo);
  EXPECT_EQ(hi, 0xFFFF);
  EXPECT_EQ(lo, 0x0000);
  MulAdd16(0x1234, 16, 5, hi, lo);
  EXPECT_EQ(hi, 0x0001);
  EXPECT_EQ(lo, 0x2345);

  uint16_t q = 7, r = 7;
  // DivMod16 divides hi:lo by the third argument. It returns false for a zero divisor or a
  // quotient wider than 16 bits, and in that case q and r keep their old values.
  EXPECT_FALSE(DivMod16(1, 0, 0, q, r));
  EXPECT_FALSE(DivMod16(1, 0, 1, q, r));  // 65536 / 1 does not fit
  EXPECT_EQ(q, 7);
  EXPECT_EQ(r, 7);
  // 0x9FFFF is 655359, which divided by 10 gives 65535 remainder 9.
  ASSERT_TRUE(DivMod16(9, 0xFFFF, 10, q, r));
  EXPECT_EQ(q, 65535);
  EXPECT_EQ(r, 9);
}

TEST(HexToDecimal, ConvertsAnyLengthWithLeadingZerosToTheFixedWidth) {
  struct Case { std::string text, out; };
  // As these cases show, everything up to and including the first "x" or "X" is skipped. The
  // output width is digits*1205/1000+1, so "1" becomes "01" and the 33 digits of 2^128 fill 40
  // places with one leading zero.
  const Case cases[] = {
      {"FF", "255"}, {"1", "01"}, {"0x10", "016"}, {"", "0"}, {"FFFFFFFF", "4294967295"},
      {"zz x1f", "031"}, {"ffffffffffffffff", "18446744073709551615"}, {"x", "0"}, {"0X0", "00"},
      {"100000000000000000000000000000000", "0340282366920938463463374607431768211456"},  // 2^128
  };
  for (const auto& c : cases) EXPECT_EQ(HexToDecimal(c.text), c.out) << c.text;
}

TEST(HexToDecimal, LongInputKeepsEveryDigit) {
  // 16^200 = 2^800; its decimal text is known to end in ...877376 and has 241 digits.
  const std::string text = "1" + std::string(200, '0');
  const std::string out = HexToDecimal(text);
  // 201 hex digits give 201*1205/1000+1 = 243 characters, two more than the trimmed value needs.
  ASSERT_EQ(out.size(), static_cast<size_t>(201 * 1205 / 1000 + 1));
  const std::string trimmed = out.substr(out.find_first_not_of('0'));
  EXPECT_EQ(trimmed.size(), 241u);
  EXPECT_EQ(trimmed.substr(trimmed.size() - 6), "877376");
  EXPECT_EQ(trimmed.substr(0, 6), "666801");
}

TEST(HexToDecimal, NonHexDigitIsBadInput) {
  // Once any leading part up to an "x" is dropped, each remaining character must be a hex digit. A
  // minus sign or a second "x" throws.
  for (std::string text : {"12G"s, "0x1 2"s, "-1"s, "xx1"s}) {
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { HexToDecimal(text); }), "Bad input") << text;
  }
}

TEST(HexToOidText, DecodesArcs) {
  struct Case { std::string hex, out; };
  // Bytes are base-128 sub-identifiers, where a set high bit means more bytes follow. The first
  // sub-identifier splits into two arcs: below 40 it gives 0, below 80 it gives 1 with 40 taken
  // off, and otherwise 2 with 80 taken off. So 0x86 0x01 = 769 gives "2 689". Each arc is followed
  // by a space. A cut-off sub-identifier, or one past 2^31-1, gives "".
  const Case cases[] = {
      {"00", "0 0 "},
      {"2B0601", "1 3 6 1 "},
      {"2A8648", "1 2 840 "},
      {"2B 06 01 04 01", "1 3 6 1 4 1 "},
      {"8601", "2 689 "},
      {"86", ""},                       // cut off inside a sub-identifier
      {"2B86", ""},
      {"5", "0 5 "},                    // odd count: "0" in front
      {"27", "0 39 "}, {"28", "1 0 "}, {"50", "2 0 "},
      {"2A87FFFFFF7F", "1 2 2147483647 "},
      {"2A888080800001", ""},           // 2^31: past 31 bits
      {"2A9080808080808001", ""},       // far past: no wrapped value comes out
      {"2A808001", "1 2 1 "},           // padding groups of 0
  };
  for (const auto& c : cases) EXPECT_EQ(HexToOidText(c.hex), c.out) << c.hex;
  // Empty or digit-free input throws EConvertError naming "$" alone.
  EXPECT_EQ(ErrorOf<EConvertError>([] { HexToOidText(""); }), "\"$\" is an invalid integer");
  EXPECT_EQ(ErrorOf<EConvertError>([] { HexToOidText("xyz"); }), "\"$\" is an invalid integer");
}

TEST(ReadOidSubId, AdvancesPastTheSubIdentifier) {
  // pos counts hex characters, two per byte. 0x86 0x48 = 6*128+72 = 840, so pos moves from 2 to 6.
  size_t pos = 2;
  int32_t value = 0;
  ReadOidSubId("2A864801", pos, value);
  EXPECT_EQ(value, 840);
  EXPECT_EQ(pos, 6u);
  pos = 0;
  // A sub-identifier whose continuation bit never clears gives -1, with pos left at the end of the
  // text.
  ReadOidSubId("8181", pos, value);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(pos, 4u);
  pos = 0;
  ReadOidSubId("818", pos, value);  // a lone digit is no byte
  EXPECT_EQ(value, -1);
  // A start past the end gives -1 and leaves pos as it was.
  pos = 10;
  ReadOidSubId("01", pos, value);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(pos, 10u);
}

TEST(HexToWideText, DecodesLowByteFirstUnitsUpToTheFirstZero) {
  struct Case { std::string hex; std::u16string out; };
  const Case cases[] = {
      {"4A007A00", u"Jz"}, {"4A0000007A00", u"J"}, {"4A007", u"J"}, {"", u""}, {"4", u""},
      {"ac20", u"\u20AC"}, {"3DD800DE", u"\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexToWideText(c.hex), c.out) << c.hex;

  struct Bad { std::string hex, message; };
  const Bad bad[] = {
      {"4A007A", "\"$\" is an invalid integer"},
      {"4A007A0", "\"$0\" is an invalid integer"},
      {"4A00zz00", "\"$zz\" is an invalid integer"},
      {"4Az0", "\"$z0\" is an invalid integer"},
      {"00004Z00", "\"$4Z\" is an invalid integer"},  // groups after the end unit are still read
  };
  for (const auto& c : bad) EXPECT_EQ(ErrorOf<EConvertError>([&] { HexToWideText(c.hex); }), c.message) << c.hex;
}

TEST(CompareVersions, ComparesPartByPart) {
  struct Case { std::string a, b; int32_t parts; int32_t out; char sep = '.'; };
  // The results 0, 1 and 2 mean equal, a greater and a smaller over the compared parts. Parts
  // compare as numbers, so "10" beats "9" and "007" equals "7", and the separator can be any
  // character.
  const Case cases[] = {
      {"1.2.3.4", "1.3.0.0", 3, 2},
      {"2.0.", "1.9.", 2, 1},
      {"1", "1.0", 3, 3},
      {"", "1.0", 1, 3},
      {"1.0", "1.0", 0, 3},
      {"1.0", "1.0", 5, 0},
      {"1.0", "1.0", -1, 0},
      {"1.2", "1.3", -1, 0},
      {"5.7.3.2174", "5.7.3.2175", 3, 0},
      {"10.1", "9.1", 1, 1},
      {"1-2", "1-3", 1, 0, '-'},
      {"007.1", "7.2", 1, 0},
      {"-1.0", "0.0", 1, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b, c.parts, c.sep), c.out)
      << c.a << " / " << c.b << " / " << c.parts;
}

TEST(CompareVersions, UnreadablePartThrows) {
  struct Case { std::string a, b; int32_t parts; std::string message; };
  // The message quotes the unreadable part. "$A" is refused here even though StrToInt reads "$ff".
  const Case cases[] = {
      {"1.2", "1.2.1", 2, "\"\" is an invalid integer"},
      {"5.7.3.2174", "5.7.3.2175", 4, "\"\" is an invalid integer"},
      {"1.a", "1.b", 2, "\"\" is an invalid integer"},
      {"a.1", "b.1", 1, "\"a\" is an invalid integer"},
      {" 1.0", "1.0", 1, "\" 1\" is an invalid integer"},
      {"+1.0", "1.0", 1, "\"+1\" is an invalid integer"},
      {"$A.0", "10.0", 1, "\"$A\" is an invalid integer"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorOf<EConvertError>([&] { CompareVersions(c.a, c.b, c.parts, '.'); }), c.message) << c.a;
}

TEST(KeepVersionParts, KeepsDotEndedParts) {
  struct Case { std::string text; int32_t n; std::string out; };
  // The text is cut before the dot that ends the nth part. "5.7" with n 3 has only one dot and
  // becomes "5". An n of 0, or one equal to the four parts of "5.7.3.2174", gives the text back
  // whole.
  const Case cases[] = {
      {"5.7.3.2174", 2, "5.7"}, {"5.7.3.2174", 3, "5.7.3"}, {"5.7.3.2174", 1, "5"}, {"5.7", 3, "5"},
      {"5.7.3.2174", 4, "5.7.3.2174"}, {"5.7.3.2174", 0, "5.7.3.2174"}, {"57", 1, "57"}, {"", 2, ""},
      {".5", 1, ""}, {"1..2", 2, "1."},
  };
  for (const auto& c : cases) EXPECT_EQ(KeepVersionParts(c.text, c.n), c.out) << c.text << " " << c.n;
}

}  // namespace
}  // namespace tarvex
