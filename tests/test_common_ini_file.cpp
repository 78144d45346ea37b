// The ini reader: line syntax, sections and keys, quotes and the three value
// forms; arbitrary bytes never break it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>

#include "common/ini_file.h"
#include "support/temp_dir.h"

using namespace tarvex;

namespace {

// Parse writes the text to t.ini in the fixture's temporary directory and reads that file back
// with TIniFile.
class IniFileTest : public ::testing::Test {
 protected:
  TIniFile Parse(const std::string& text) { return TIniFile(dir_.WriteFile("t.ini", text)); }
  tarvex::test::TTempDir dir_;
};

TEST_F(IniFileTest, LineSyntax) {
  // A key before any section belongs to none, and blanks around keys and values go. Only a line
  // starting with ';' after blanks is a comment, and only the first '=' splits. A header keeps its
  // inner blanks, and a '[' line without ']' opens nothing.
  const TIniFile ini = Parse(
      "before=ignored\n"
      "[A]\n"
      "  key1  =  spaced value  \n"
      "; comment=1\n"
      "  ;indented=comment\n"
      "key2=a=b ; not a comment\n"
      "no equals sign\n"
      "key3=\n"
      "[ A ]\n"
      "key4=in the section named with blanks\n"
      "[B\n"
      "key5=still in A\n"
      "\t[C]\t\r\n"
      "key6=6\n");
  EXPECT_EQ(ini.FindValue("A", "before"), nullptr);
  EXPECT_EQ(ini.ReadString("A", "key1", "-"), "spaced value");
  EXPECT_EQ(ini.ReadString("A", "; comment", "-"), "-");
  EXPECT_EQ(ini.ReadString("A", ";indented", "-"), "-");
  EXPECT_EQ(ini.ReadString("A", "key2", "-"), "a=b ; not a comment");
  EXPECT_EQ(ini.ReadString("A", "no equals sign", "-"), "-");
  EXPECT_EQ(ini.ReadString("A", "key3", "-"), "");
  // " A " and "A" are different sections, so key4 is found only under the padded name.
  EXPECT_EQ(ini.ReadString(" A ", "key4", "-"), "in the section named with blanks");
  EXPECT_EQ(ini.ReadString("A", "key4", "-"), "-");
  // The unclosed "[B" header leaves key5 in the section opened before it.
  EXPECT_EQ(ini.ReadString(" A ", "key5", "-"), "still in A");
  EXPECT_EQ(ini.ReadString("C", "key6", "-"), "6");
  EXPECT_EQ(ini.ReadString("Missing", "key1", "-"), "-");
}

TEST_F(IniFileTest, FirstSectionAndFirstKeyWinWithoutRegardToCase) {
  // A later header equal to an earlier one without regard to case is skipped with all its keys,
  // and a repeated key keeps its first value. ReadSection lists the surviving keys as written, in
  // file order.
  const TIniFile ini = Parse(
      "[Sec]\nKey=first\nKEY=second\nOnlyFirst=1\n"
      "[SEC]\nKey=other section\nOnlyLater=1\n");
  EXPECT_EQ(ini.ReadString("sec", "key", "-"), "first");
  EXPECT_EQ(ini.ReadString("SeC", "onlyfirst", "-"), "1");
  EXPECT_EQ(ini.FindValue("Sec", "OnlyLater"), nullptr);
  EXPECT_EQ(ini.ReadSection("sEC"), (std::vector<std::string>{"Key", "OnlyFirst"}));
  EXPECT_TRUE(ini.ReadSection("none").empty());
}

TEST_F(IniFileTest, QuotesAreRemovedOnlyInMatchingPairs) {
  // Quotes go only when the first and last characters are the same quote and there are at least
  // two. Only one pair goes, so ""x"" becomes "x".
  const std::pair<const char*, const char*> cases[] = {
      {"\"text\"", "text"}, {"'text'", "text"}, {"\"\"", ""},   {"''", ""},
      {"\"", "\""},         {"'", "'"},         {"\"a'", "\"a'"}, {"'a\"", "'a\""},
      {"\" a \"", " a "},   {"\"\"x\"\"", "\"x\""}, {"a\"b\"", "a\"b\""},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(Parse(std::string("[S]\nk=") + raw + "\n").ReadString("S", "k", "-"), expected)
        << raw;
  }
}

TEST_F(IniFileTest, IntegerForm) {
  // Only an optional sign and decimal digits within int32 parse; overflow and any other text give
  // the default -1. Quotes go first, so '5' reads 5, while " 5" keeps its blank and fails.
  const std::pair<const char*, int32_t> cases[] = {
      {"0", 0},           {"42", 42},          {"+42", 42},     {"-42", -42},
      {"007", 7},         {"2147483647", 2147483647}, {"-2147483648", INT32_MIN},
      {"2147483648", -1}, {"-2147483649", -1}, {"99999999999999999999", -1},
      {"", -1},           {"-", -1},           {"+", -1},       {"+-1", -1},
      {"0x10", -1},       {"$10", -1},         {"1e3", -1},     {"12a", -1},
      {"1 2", -1},        {"\" 5\"", -1},      {"'5'", 5},      {"5 ; c", -1},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(Parse(std::string("[S]\nk=") + raw + "\n").ReadInteger("S", "k", -1), expected)
        << raw;
  }
  EXPECT_EQ(Parse("[S]\n").ReadInteger("S", "k", 77), 77);
}

TEST_F(IniFileTest, BooleanForm) {
  // Only a first character '1' reads true, so 10 and 1yes do and -1, true, yes and on do not. A
  // lone blank trims to empty and takes the default.
  const std::pair<const char*, bool> cases[] = {
      {"1", true},     {"10", true},   {"1yes", true}, {"'1'", true},
      {"0", false},    {"true", false}, {"yes", false}, {"on", false},
      {"-1", false},   {" ", true},    {"", true},
  };
  // An empty value gives the default, which is true here.
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(Parse(std::string("[S]\nk=") + raw + "\n").ReadBool("S", "k", true), expected)
        << raw;
  }
  EXPECT_FALSE(Parse("[S]\nk=\n").ReadBool("S", "k", false));
  EXPECT_TRUE(Parse("[S]\n").ReadBool("S", "missing", true));
}

TEST_F(IniFileTest, UnreadableFileThrowsWithTheNameAndReason) {
  // A missing file and a directory must both throw std::runtime_error whose message holds the
  // quoted path and a colon.
  for (const std::string& name : {dir_.Path() + "/nope.ini", dir_.Path()}) {
    try {
      TIniFile ini(name);
      ADD_FAILURE() << "no error for " << name;
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("\"" + name + "\""), std::string::npos) << what;
      EXPECT_NE(what.find(':'), std::string::npos) << what;
    }
  }
}

// Random bytes and random damage to a real configuration: the reader
// neither crashes nor throws; every key it lists is found with the value it
// reads, in each form; and whatever came before, a whole line opens a
// section that keeps its keys.
TEST_F(IniFileTest, ArbitraryBytesNeverBreakTheReader) {
  // The base opens with a UTF-8 byte order mark and mixes CR LF with LF. Even rounds parse up to
  // 299 random bytes. Odd rounds insert one to eight damaging bytes into the base, each insertion
  // followed half the time by deleting a byte.
  const std::string base =
      "\xEF\xBB\xBF[General]\r\nNoOfReceivers=2\n[Receiver_1]\nIpAddr=\"10.0.0.1\"\n"
      "IpPort=5000\n;c\n[Sender_HTTP_1]\nHttpClientAddHeader_0='X: 1'\n";
  // The tail opens with a newline, so [Tail] starts a whole line whatever precedes it.
  const std::string tail = "\n[Tail]\nKey=value\n";
  std::mt19937 rng(12345);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    if (round % 2 == 0) {
      text.resize(rng() % 300);
      for (char& c : text) c = static_cast<char>(rng() % 256);
    } else {
      text = base;
      for (int k = rng() % 8; k >= 0; --k) {
        const size_t at = rng() % (text.size() + 1);
        const char bytes[] = {'[', ']', '=', '"', '\'', ';', '\n', '\r', '\0', ' ', '\x80'};
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), bytes[rng() % sizeof bytes]);
        if (rng() % 2 && !text.empty()) text.erase(rng() % text.size(), 1);
      }
    }
    const TIniFile ini = Parse(text + tail);
    for (const char* section : {"General", "Receiver_1", "Sender_HTTP_1"}) {
      for (const std::string& key : ini.ReadSection(section)) {
        const std::string* value = ini.FindValue(section, key);
        ASSERT_NE(value, nullptr) << "round " << round << ": [" << section << "] " << key;
        EXPECT_EQ(ini.ReadString(section, key, "-"), *value) << "round " << round;
        if (!value->empty()) {
          // A non-empty value must read true exactly when it starts with '1'.
          EXPECT_EQ(ini.ReadBool(section, key, false), (*value)[0] == '1') << "round " << round;
        }
        const int32_t n = ini.ReadInteger(section, key, -1);
        // -1 is also the default, so only other results are checked against std::stoll of the
        // stored text.
        if (n != -1) {
          EXPECT_EQ(std::stoll(*value), n) << "round " << round;
        }
      }
    }
    EXPECT_EQ(ini.ReadString("Tail", "Key", "-"), "value") << "round " << round;
  }
}

}  // namespace

// What the parse ignores is noted with its line (CR LF, LF or CR ends a
// line); nothing read is noted as unread, and reading a value again adds
// no second note.
TEST_F(IniFileTest, IgnoredLinesAreNotedWithTheirLineAndUnreadIsListed) {
  const TIniFile ini = Parse("orphan=1\r\n[A]\r\nk=1\r\nK=2\rjunk\n[B]\nx=y\n[a]\nk=3\n");
  const std::string f = ini.NotePrefix();
  EXPECT_EQ(ini.Notes(), (std::vector<std::string>{
                             f + "line 1 stands before the first section, ignored: orphan=1",
                             ini.NotePrefix("A") + "K again at line 4, ignored: the one at line 3 counts",
                             ini.NotePrefix("A") + "line 5 has no \"=\", ignored: junk",
                             f + "[a] again at line 8, ignored: the one at line 2 counts",
                         }));
  EXPECT_EQ(ini.ReadInteger("a", "K", 7), 1);
  // B was never asked about, so it is listed once as a whole section with an empty key.
  ASSERT_EQ(ini.Unread().size(), 1u);
  EXPECT_EQ(ini.Unread()[0].Section, "B");
  EXPECT_EQ(ini.Unread()[0].Key, "");
  // The ini is const, yet asking B for any key makes Unread list B's unread keys, each with its
  // line, instead of B itself.
  ini.ReadString("B", "none", "");
  ASSERT_EQ(ini.Unread().size(), 1u);  // asked: its keys count now
  EXPECT_EQ(ini.Unread()[0].Key, "x");
  EXPECT_EQ(ini.Unread()[0].Line, 7);
  const size_t before = ini.Notes().size();
  // y is no Boolean, so the default false is taken and noted once, however often it is read.
  EXPECT_FALSE(ini.ReadBool("B", "x", false));
  EXPECT_FALSE(ini.ReadBool("B", "x", false));
  EXPECT_EQ(ini.Notes().size(), before + 1);
  EXPECT_EQ(ini.Notes().back(), ini.NotePrefix("B") + "x=y is no Boolean (1 or 0), false taken");
}
