/*
 * Checks how TStringList splits text into lines and joins them again. SetText replaces the list
 * with the lines it finds, and Text gives them back with one uniform line end, so feeding Text
 * into SetText must restore the same list. Add, indexing and Clear are checked as well, and a
 * large listing tests the splitting at scale.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestLabels.h"
#include "varnel/runtime/StringList.h"

namespace varnel {
namespace {

using namespace std::string_literals;
using TLines = std::vector<std::string>;

TLines LinesOf(const TStringList& list) { return TLines(list.begin(), list.end()); }

TEST(StringListSetText, CutsAtEveryLineEndKind) {
  struct Case {
    std::string text;
    TLines expected;
  };
  // CR LF is one line end, but LF CR is two, so "a\n\r" gives "a" and an empty line. An end closes
  // a line and opens none, which is why "a\n" gives one line. The first NUL ends the text, even
  // between CR and LF.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\n", {"a"}},
      {"a\r", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\nb\rc\r\nd", {"a", "b", "c", "d"}},
      {"\r\n", {""}},
      {"\n\n", {"", ""}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\n\r", {"a", ""}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\n\r\nb", {"a", "", "b"}},
      {"\r\r\r", {"", "", ""}},
      {" a \t\r\n", {" a \t"}},
      // Bytes from 128 up are text: "あ" in Shift_JIS.
      {"\x82\xa0\n", {"\x82\xa0"}},
      {"a\0b\nc"s, {"a"}},
      {"a\n\0b\nc"s, {"a"}},
      {"a\r\0\nb"s, {"a"}},
      {"\0"s, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    TStringList list;
    // Must be gone afterwards, also when the new text is empty.
    list.Add("old");
    list.SetText(c.text);
    EXPECT_EQ(LinesOf(list), c.expected);
    EXPECT_EQ(list.Count(), static_cast<int32_t>(c.expected.size()));
  }
}

TEST(StringListText, EndsEveryLineWithCrLf) {
  struct Case {
    TLines lines;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{""}, "\r\n"},
      {{"a", "", "b c"}, "a\r\n\r\nb c\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.lines));
    TStringList list;
    for (const std::string& line : c.lines) list.Add(line);
    EXPECT_EQ(list.Text(), c.expected);
    TStringList again;
    again.SetText(list.Text());
    EXPECT_EQ(LinesOf(again), c.lines);
  }
}

TEST(StringListAccess, IndexAddAndClear) {
  TStringList list;
  EXPECT_EQ(list.Add("zero"), 0);
  EXPECT_EQ(list.Add(""), 1);
  EXPECT_EQ(list.Add("two"), 2);
  EXPECT_EQ(list[0], "zero");
  EXPECT_EQ(list.Strings(1), "");
  EXPECT_EQ(list[2], "two");
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.begin(), list.end());
}

// Splits a large text.
VARNEL_TEST_LABELS("StringListSetText.SplitsALargeListingCompletely", "slow");

// A listing of tens of MiB, which only a split in time linear in its length gets through.
TEST(StringListSetText, SplitsALargeListingCompletely) {
  constexpr int32_t kLines = 1 << 20;
  const char* const ends[] = {"\r\n", "\n", "\r"};
  std::string text;
  for (int32_t i = 0; i < kLines; ++i) {
    text += "-rw-r--r-- 1 ftp ftp 0 Jan 01 00:00 file" + std::to_string(i);
    text += ends[i % 3];
  }
  // Each line has 40 fixed bytes, so 2^20 lines alone make 40 MiB; numbers and line ends push it
  // above.
  ASSERT_GT(text.size(), size_t{40} << 20);
  TStringList list;
  list.SetText(text);
  ASSERT_EQ(list.Count(), kLines);
  // The first three lines end in the three different ways.
  for (const int32_t i : {0, 1, 2, 3, kLines / 2, kLines - 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i], "-rw-r--r-- 1 ftp ftp 0 Jan 01 00:00 file" + std::to_string(i));
  }
}

}  // namespace
}  // namespace varnel
