// Hex text conversion: traffic-line encoding, decoding and the cleaning family.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/string_util.h"
#include "support/error_of.h"

using namespace std::string_literals;

namespace tarvex {
namespace {

using test::ErrorOf;

// StrToInt reads two forms. The first is decimal with an optional leading minus. The second is "$"
// followed by hex digits, taken as a 32-bit pattern, so "$FFFFFFFF" gives -1 rather than being
// refused. Extra leading zeros after "$" are accepted as long as the value fits in 32 bits.
TEST(StrToInt, AcceptsDecimalAndDollarHexInRange) {
  struct Case { std::string text; int32_t value; };
  const Case cases[] = {
      {"0", 0}, {"-0", 0}, {"007", 7}, {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"$ff", 255}, {"$7FFFFFFF", INT32_MAX}, {"$FFFFFFFF", -1}, {"$000000000041", 0x41},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
}

// Each refused text must throw EConvertError quoting the input verbatim, even when it is empty.
// Whitespace on either side, a plus sign, "0x", a negative hex value and anything one past either
// 32-bit limit are all refused.
TEST(StrToInt, RejectsWithQuotedText) {
  for (std::string text : {""s, "-"s, "$"s, " 1"s, "+1"s, "1 "s, "2147483648"s, "-2147483649"s, "$100000000"s,
                           "$-1"s, "0x10"s, "1\x01"s, "12a"s}) {
    EXPECT_EQ(ErrorOf<EConvertError>([&] { StrToInt(text); }), "\"" + text + "\" is an invalid integer") << text;
  }
}

// The shared decimal reader at bounds other than 32 bits: the port range
// and the whole 64-bit range, where the magnitude must not overflow.
TEST(ParseDecimal, HoldsToTheGivenBounds) {
  // The bounds lo and hi are inclusive. The expected value is only compared when ok is true.
  struct Case { std::string text; int64_t lo, hi; bool ok; int64_t value; };
  const Case cases[] = {
      {"65535", 0, 65535, true, 65535},       {"65536", 0, 65535, false, 0},
      {"-1", 0, 65535, false, 0},             {"-0", 0, 65535, true, 0},
      {"+7", 0, 65535, true, 7},              {"0000000000000000000012", 0, 65535, true, 12},
      {"9223372036854775807", INT64_MIN, INT64_MAX, true, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
      {"9223372036854775808", INT64_MIN, INT64_MAX, false, 0},
      {"-9223372036854775809", INT64_MIN, INT64_MAX, false, 0},
      {"99999999999999999999999", INT64_MIN, INT64_MAX, false, 0},
      {"5", 10, 20, false, 0},                {"-15", -20, -10, true, -15},
      {"-5", -20, -10, false, 0},             {"", 0, 9, false, 0},
      {"+", 0, 9, false, 0},                  {" 1", 0, 9, false, 0},
  };
  for (const auto& c : cases) {
    // The value 42 is a sentinel. A failed parse must leave out untouched, which is why the check
    // below expects 42 whenever ok is false.
    int64_t out = 42;
    EXPECT_EQ(ParseDecimal(c.text, c.lo, c.hi, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : 42) << c.text;
  }
}

TEST(BytesToHex, UpperCaseTwoDigitsPerByte) {
  struct Case { std::string bytes; std::string hex; };
  const Case cases[] = {
      {"", ""}, {"\x00\xAB\x7F"s, "00AB7F"}, {"\x0A", "0A"}, {"\xFF\x00\x10"s, "FF0010"}, {"AZaz", "415A617A"},
  };
  // Each case goes through the string overload, the pointer-and-count overload and AppendHex.
  // AppendHex must add after existing text rather than replace it, which the leading "x" shows.
  for (const auto& c : cases) {
    EXPECT_EQ(BytesToHex(c.bytes), c.hex);
    EXPECT_EQ(BytesToHex(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.hex);
    std::string appended = "x";
    AppendHex(appended, c.bytes);
    EXPECT_EQ(appended, "x" + c.hex);
  }
  // The pointer overload gives empty text for a null pointer or for a count of zero or below.
  // Otherwise it reads exactly count bytes, so count 1 over "\x12\x34" yields "12".
  const char bytes[] = "\x12\x34";
  EXPECT_EQ(BytesToHex(nullptr, 5), "");
  EXPECT_EQ(BytesToHex(bytes, 0), "");
  EXPECT_EQ(BytesToHex(bytes, -1), "");
  EXPECT_EQ(BytesToHex(bytes, 1), "12");
}

TEST(HexToBytes, ReadsPairsInEitherCaseIgnoringAnOddLastDigit) {
  struct Case { std::string hex; std::string bytes; };
  const Case cases[] = {
      {"abC", "\xAB"}, {"1", ""}, {"00ff7F", "\x00\xFF\x7F"s}, {"4142434", "ABC"}, {"0A", "\n"},
  };
  for (const auto& c : cases) {
    // Whatever out held before must be replaced, not appended to.
    std::string out = "previous contents";
    ASSERT_TRUE(HexToBytes(c.hex, out)) << c.hex;
    EXPECT_EQ(out, c.bytes) << c.hex;
  }
}

// Only text with no digits at all returns false; a single digit already returns true.
TEST(HexToBytes, EmptyTextGivesFalseAndLeavesTheBufferAlone) {
  std::string out = "keep";
  EXPECT_FALSE(HexToBytes("", out));
  EXPECT_EQ(out, "keep");
}

TEST(HexToBytes, BadPairThrowsNamingItAndLeavesTheBufferAlone) {
  struct Case { std::string hex; std::string message; };
  // Pairs sit at even offsets, so in "12 34" the second pair is " 3". The message quotes that pair
  // behind a "$", in the same shape StrToInt uses. The literal "00\x01" "1" is split so the escape
  // does not swallow the following 1 as a hex digit.
  const Case cases[] = {
      {"12 34", "\"$ 3\" is an invalid integer"},
      {"0x12", "\"$0x\" is an invalid integer"},
      {"AABBCG", "\"$CG\" is an invalid integer"},
      {"1,2", "\"$1,\" is an invalid integer"},
      {"00\x01" "1", "\"$\x01" "1\" is an invalid integer"},
  };
  for (const auto& c : cases) {
    // out must still hold "keep" after the throw.
    std::string out = "keep";
    EXPECT_EQ(ErrorOf<EConvertError>([&] { HexToBytes(c.hex, out); }), c.message);
    EXPECT_EQ(out, "keep");
  }
}

TEST(HexToBytes, GivesBackWhatBytesToHexWrote) {
  // A fixed seed makes any failure repeat exactly. The sizes straddle 16, include odd counts and
  // reach past 64 KiB.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t size : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 255u, 1024u, 65537u}) {
    for (int round = 0; round < 4; ++round) {
      std::string block(size, '\0');
      for (char& c : block) c = static_cast<char>(byte(rng));
      const std::string hex = BytesToHex(block);
      ASSERT_EQ(hex.size(), 2 * size);
      std::string back = "x";
      // An empty block encodes to empty text, which decodes as false, so there is nothing to
      // compare.
      if (size == 0) {
        EXPECT_FALSE(HexToBytes(hex, back));
        continue;
      }
      ASSERT_TRUE(HexToBytes(hex, back));
      EXPECT_EQ(back, block);
    }
  }
}

TEST(HexToNewBuffer, AllocatesBeforeConverting) {
  std::unique_ptr<char[]> buf;
  int32_t count = -7;
  // Empty input returns false and leaves both buf and count as they were.
  EXPECT_FALSE(HexToNewBuffer("", buf, count));
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(count, -7);

  // Five digits make two bytes; the final F is dropped like any unpaired digit.
  ASSERT_TRUE(HexToNewBuffer("41a2F", buf, count));
  ASSERT_EQ(count, 2);
  EXPECT_EQ(std::string(buf.get(), 2), "\x41\xA2");

  // The new block is already the caller's when a bad pair is met.
  std::unique_ptr<char[]> fresh;
  count = 9;
  EXPECT_EQ(ErrorOf<EConvertError>([&] { HexToNewBuffer("41zz", fresh, count); }), "\"$zz\" is an invalid integer");
  EXPECT_NE(fresh, nullptr);
  // count keeps its old value 9 even though the new block was handed over.
  EXPECT_EQ(count, 9);
}

TEST(ZeroPadGroup, PadsThenGroupsFromTheRight) {
  struct Case { std::string text; int32_t width, group; char sep; std::string out; };
  // The text is zero-padded on the left to width, then sep is inserted every group characters
  // counting from the right. For example, "12345" at width 8 becomes "00012345" and then
  // "00,012,345". A width at or below the text length leaves it unpadded. A group of zero or less
  // adds no separators. Empty text stays empty even with width 4.
  const Case cases[] = {
      {"12345", 8, 3, ',', "00,012,345"}, {"ABCDEF", 0, 2, ' ', "AB CD EF"}, {"123", 2, 3, ',', "123"},
      {"12", 5, 0, ',', "00012"},         {"12", 5, -1, ',', "00012"},      {"1234", 0, 3, '.', "1.234"},
      {"", 4, 2, ',', ""},                {"123456", 0, 3, '.', "123.456"}, {"7", -3, 1, '.', "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(ZeroPadGroup(c.text, c.width, c.group, c.sep), c.out) << c.text;
}

TEST(HexTests, AcceptHexDigitsAndOptionallyCommas) {
  struct Case { std::string text; bool hex, withCommas; };
  // IsHexString needs at least one character, all hex digits. IsHexWithCommas also allows commas,
  // so "," alone passes while "" still fails.
  const Case cases[] = {
      {"", false, false}, {"0A,1B", false, true}, {"09afAF", true, true}, {"0g", false, false}, {",", false, true},
      {"0x1", false, false}, {" 1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsHexString(c.text), c.hex) << c.text;
    EXPECT_EQ(IsHexWithCommas(c.text), c.withCommas) << c.text;
  }
  EXPECT_EQ(ByteToHex(0x0A), "0A");
  EXPECT_EQ(ByteToHex(0xFE), "FE");
}

TEST(HexCleaning, KeepsOnlyDigitsAndPadsOddCounts) {
  struct Case { std::string text; std::string strip, mode1, mode2, mode0, padded; };
  // StripNonHex keeps hex digits in their own case and drops everything else, so "0x1F" keeps its
  // 0. CleanHexPadded with 1 puts a 0 in front of an odd count, 2 puts one at the end, and 0 adds
  // none. CleanHex(true) and CleanHexEven match mode 1, and CleanHex(false) matches the plain
  // strip.
  const Case cases[] = {
      {"0x1F-zz", "01F", "001F", "01F0", "01F", "001F"},
      {"ABC", "ABC", "0ABC", "ABC0", "ABC", "0ABC"},
      {"", "", "", "", "", ""},
      {"xyz", "", "", "", "", ""},
      {"a b,c d", "abcd", "abcd", "abcd", "abcd", "abcd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripNonHex(c.text), c.strip) << c.text;
    EXPECT_EQ(CleanHexPadded(c.text, 1), c.mode1) << c.text;
    EXPECT_EQ(CleanHexPadded(c.text, 2), c.mode2) << c.text;
    EXPECT_EQ(CleanHexPadded(c.text, 0), c.mode0) << c.text;
    EXPECT_EQ(CleanHex(c.text, true), c.padded) << c.text;
    EXPECT_EQ(CleanHex(c.text, false), c.strip) << c.text;
    EXPECT_EQ(CleanHexEven(c.text), c.padded) << c.text;
  }
}

TEST(HexToText, PrintableReplacesControlAndHighBytesRawStopsAtZero) {
  struct Case { std::string hex; std::string printable, raw; };
  // Non-hex characters are dropped before pairing. HexToPrintable keeps 0x20 through 0x7E and puts
  // the fill character for every other byte. HexToRawStr keeps bytes as they are but ends at the
  // first zero byte.
  const Case cases[] = {
      {"48650A7F", "He..", "He\n\x7F"},
      {"41 00 42 43", "A.BC", "A"},
      {"0x41,42", "..", "\x04\x14"},  // the 0 of "0x" is a digit: pairs 04 14, a 2 left over
      {"", "", ""},
      {"zz", "", ""},
      {"7E20FF", "~ .", "~ \xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexToPrintable(c.hex, '.'), c.printable) << c.hex;
    EXPECT_EQ(HexToRawStr(c.hex), c.raw) << c.hex;
  }
}

}  // namespace
}  // namespace tarvex
