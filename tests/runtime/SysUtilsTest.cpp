/*
 * Checks the text, number and file helpers of SysUtils against tables of inputs and expected
 * results. Each test walks its own table and names the current row with SCOPED_TRACE, so a failure
 * shows which input caused it. The checks are EXPECTs, so one bad row doesn't hide those after it.
 * The tests share no changing state and can run in any order. Only the file test touches the disk,
 * in a temporary directory of its own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/ExceptionCheck.h"
#include "support/TemporaryDirectory.h"
#include "varnel/runtime/Exception.h"
#include "varnel/runtime/SysUtils.h"

namespace varnel {
namespace {

using namespace std::string_literals;

// "' は整数ではありません" (is not an integer): what follows the text in the conversion error.
const std::string kNotAnInteger =
    "' \x82\xcd\x90\xae\x90\x94\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";

// TrimInPlace trims a text of its own exactly as Trim does.
TEST(SysUtilsTrim, RemovesBytesBelow33AtBothEndsOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The bounds are 32, which goes, and 33 (\x21), which stays. The s suffix keeps the NULs in
  // "\0x\0"; without it the string would end at the first one and be empty.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\nabc \r\n", "abc"},
      {"\x01\x1f a b \x20", "a b"},
      {"\0x\0"s, "x"},
      {" \x21 ", "\x21"},
      // "ア" in half-width katakana and "あ": bytes from 128 up are text.
      {" \xb1\x82\xa0 ", "\xb1\x82\xa0"},
      {"\x7f", "\x7f"},
      {" \t\r\n\x01\x1f", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(Trim(c.input), c.expected);
    // TrimInPlace changes its argument, so it gets a copy of the const row.
    std::string inPlace = c.input;
    TrimInPlace(inPlace);
    EXPECT_EQ(inPlace, c.expected);
  }
}

TEST(SysUtilsSameText, FoldsOnlyTheCaseOfAsciiLetters) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  // '@' (0x40) and '`' (0x60) differ by 0x20, just as 'A' and 'a' do, so a fold that merely sets
  // that bit would wrongly match them. The last row shows that a NUL doesn't end the comparison.
  const Case cases[] = {
      {"", "", true},
      {"LOCALHOST", "localhost", true},
      {"LocalHost", "lOCALhOST", true},
      {"[Varnel]", "[VARNEL]", true},
      {"+ok", "+OK", true},
      {"a", "b", false},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      // The bytes next to the letters in the code table are no letters: '@' is not '`', '[' not
      // '{'.
      {"@", "`", false},
      {"[", "{", false},
      {"Z", "z", true},
      {"A", "a", true},
      // Bytes from 128 up are compared as they are: "Ä" in Latin-1 and "ä" differ.
      {"\xc4", "\xe4", false},
      {"\xc4", "\xc4", true},
      {"a\0b"s, "A\0B"s, true},
      {"a\0b"s, "a"s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.a << "\" and \"" << c.b << "\"");
    EXPECT_EQ(SameText(c.a, c.b), c.same);
    // Swapping the arguments must not change the answer, whichever text is the longer.
    EXPECT_EQ(SameText(c.b, c.a), c.same);
  }
}

TEST(SysUtilsStartsWithText, ComparesThePrefixAsSameTextDoes) {
  struct Case {
    std::string text;
    std::string prefix;
    bool starts;
  };
  // "22" is shorter than its prefix and must give false without a read past its end. "xabc" holds
  // the prefix, but not at the start.
  const Case cases[] = {
      {"+OK ready", "+OK", true},
      {"+ok ready", "+OK", true},
      {"-Err no", "-ERR", true},
      {"226 done", "226 ", true},
      {"226-more", "226 ", false},
      {"22", "226 ", false},
      {"", "", true},
      {"abc", "", true},
      {"", "a", false},
      {"xabc", "abc", false},
      {"@bc", "`bc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.text << "\" and \"" << c.prefix << "\"");
    EXPECT_EQ(StartsWithText(c.text, c.prefix), c.starts);
  }
}

TEST(SysUtilsStrToInt, ConvertsDecimalTextThatFits) {
  struct Case {
    std::string input;
    int32_t expected;
  };
  // The row of leading zeros shows that length alone doesn't mean overflow. INT32_MIN has a
  // magnitude one above INT32_MAX, so it can't be built as a positive int32_t and then negated.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+7", 7},
      {"007", 7},
      {"-42", -42},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"+2147483647", INT32_MAX},
      {"00000000000000000000000001", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(StrToInt(c.input), c.expected);
    // No row expects 99, so a conversion that returns true without storing its result is noticed.
    int32_t value = 99;
    EXPECT_TRUE(TryStrToInt(c.input, value));
    EXPECT_EQ(value, c.expected);
  }
}

TEST(SysUtilsStrToInt, RejectsEverythingElseWithTheJapaneseMessage) {
  // 4294967296 is 2^32, which would wrap to 0 in 32 bits. "1\0" has two bytes, and a parser that
  // stops at the NUL would take it for 1.
  const std::string cases[] = {
      "",
      "-",
      "+",
      " 1",
      "1 ",
      "1a",
      "0x10",
      "$10",
      "--1",
      "+-1",
      "1e3",
      "1.0",
      "2147483648",
      "-2147483649",
      "99999999999",
      "4294967296",
      "\x82\x50" /* "１" */,
      "1\0"s,
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(testing::PrintToString(input));
    // The message quotes the input whole, NUL included; kNotAnInteger brings the closing quote.
    EXPECT_EQ(test::Raised([&] { StrToInt(input); }), "EConvertError: '" + input + kNotAnInteger);
    int32_t value = 99;
    EXPECT_FALSE(TryStrToInt(input, value));
    // A failed conversion leaves the caller's value as it was.
    EXPECT_EQ(value, 99);
  }
}

TEST(SysUtilsIntToStr, GivesDecimalText) {
  struct Case {
    int64_t value;
    std::string expected;
  };
  // INT64_MIN has no positive counterpart in int64_t, so its digits can't come from simply
  // negating it.
  const Case cases[] = {
      {0, "0"},
      {-1, "-1"},
      {1234567890123, "1234567890123"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(IntToStr(c.value), c.expected);
  }
}

TEST(SysUtilsExtractFileName, KeepsWhatFollowsTheLastSlash) {
  // A slash ends a folder name everywhere; what a backslash or a colon does differs between the
  // systems (posix/ and windows/SysUtilsTest.cpp).
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"varnel", "varnel"},
      {"/usr/bin/varnel", "varnel"},
      {"./build/varnel", "varnel"},
      {"dir/", ""},
      {"/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFileName(c.path), c.expected);
  }
}

// FIFOs, /dev/zero and symbolic links are POSIX's (posix/SysUtilsTest.cpp); these cases every
// system has.
TEST(SysUtilsFileExists, TrueForFilesFalseForFoldersAndWhatIsMissing) {
  const test::TemporaryDirectory temp;
  const std::filesystem::path dir = temp.Path();
  // Each unnamed stream closes its file at the end of its statement, so both files are complete
  // before the checks.
  std::ofstream(dir / "file") << "x";
  std::ofstream(dir / "empty");
  std::filesystem::create_directory(dir / "sub");

  struct Case {
    std::string name;
    bool expected;
  };
  // "file/below" leads through a regular file as if it were a folder. In the last row, a name cut
  // at its NUL would be that of the existing file, so the whole name has to count.
  const Case cases[] = {
      {(dir / "file").string(), true},
      {(dir / "empty").string(), true},
      {(dir / "sub").string(), false},
      {(dir / "missing").string(), false},
      {(dir / "file" / "below").string(), false},
      {"", false},
      {(dir / "file").string() + "\0junk"s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(FileExists(c.name), c.expected);
  }
}

}  // namespace
}  // namespace varnel
