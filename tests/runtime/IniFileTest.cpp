/*
 * Writes INI files of known content into a temporary directory, opens them with TIniFile and
 * compares what ReadString gives with the expected values. Most tests hand a table to
 * ExpectLookups; the last one opens names that yield no entries. Together they fix the line
 * syntax, the longest value, the treatment of binary bytes and the point where reading stops. The
 * directory object is declared first, so it outlives the TIniFile made from it.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/TemporaryDirectory.h"
#include "varnel/runtime/IniFile.h"

namespace varnel {
namespace {

using namespace std::string_literals;

// Marks a lookup that found nothing. No file written here contains this text, so a missing key can
// be told from one like PASSWORD, whose value is empty.
constexpr const char* kDefault = "<default>";

struct TLookup {
  std::string section;
  std::string key;
  std::string expected;
};

void ExpectLookups(const TIniFile& ini, std::initializer_list<TLookup> lookups) {
  for (const TLookup& l : lookups) {
    // PrintToString escapes NUL and other unprintable bytes, which keeps the trace readable for
    // binary keys.
    SCOPED_TRACE(testing::PrintToString(l.section) + " " + testing::PrintToString(l.key));
    EXPECT_EQ(ini.ReadString(l.section, l.key, kDefault), l.expected);
  }
}

TEST(IniFileReadString, FollowsTheFormatConventions) {
  const test::TemporaryDirectory temp;
  // The first match wins, yet a repeated section still counts: URL comes from the first [varnel],
  // while Late is found only in the later [VARNEL]. Names lose their outer blanks and a section
  // needs no closing bracket. Entries before any header belong to no section, not even the
  // nameless one that "[]" opens. Quotes go only as a matching pair, so "half' and a lone quote
  // stay.
  const std::string content =
      "URL=before any section\n"
      "[Other]\n"
      "URL=other section\n"
      "[varnel]\n"
      ";URL=commented\n"
      "  #URL=commented\n"
      "\t; [Other]\n"
      "Url = ftp://host/pub/ \n"
      "url=second occurrence\n"
      "\tUser\t=\t  named  \t\r\n"
      "PASSWORD=\r\n"
      "Dq=\"  quoted  \"\n"
      "Sq=' single '\n"
      "Mixed=\"half'\n"
      "Lone=\"\n"
      "Inner=a \"b\" c\n"
      "Semi=a;b # c\n"
      "Eq = a=b=c\n"
      "no equals sign here\n"
      "=no key\n"
      "  [ Second ] trailing\n"
      "k=v\n"
      "[Open\n"
      "k=open section\n"
      "[VARNEL]\n"
      "URL=later occurrence of the section\n"
      "Late=only here\n"
      "[]\n"
      "k=nameless\n"
      "[Last]\n"
      "k=unterminated";
  const TIniFile ini(temp.WriteFile("settings.ini", content));
  ExpectLookups(ini, {
                         {"VARNEL", "URL", "ftp://host/pub/"},
                         {"Varnel", "url", "ftp://host/pub/"},
                         {"VARNEL", "USER", "named"},
                         {"VARNEL", "PASSWORD", ""},
                         {"VARNEL", "DQ", "  quoted  "},
                         {"VARNEL", "SQ", " single "},
                         {"VARNEL", "Mixed", "\"half'"},
                         {"VARNEL", "Lone", "\""},
                         {"VARNEL", "Inner", "a \"b\" c"},
                         {"VARNEL", "Semi", "a;b # c"},
                         {"VARNEL", "Eq", "a=b=c"},
                         {"VARNEL", "Late", "only here"},
                         {"VARNEL", "no equals sign here", kDefault},
                         {"VARNEL", "", "no key"},
                         {"VARNEL", "k", kDefault},
                         {"VARNEL", "Missing", kDefault},
                         {"VARNEL", ";URL", kDefault},
                         {"VARNEL", "#URL", kDefault},
                         {"Other", "URL", "other section"},
                         {"Second", "K", "v"},
                         {"Open", "k", "open section"},
                         {"", "k", "nameless"},
                         {"", "URL", kDefault},
                         {"Last", "k", "unterminated"},
                         {"Missing", "URL", kDefault},
                         {"VARNE", "URL", kDefault},
                         {"VARNELL", "URL", kDefault},
                     });
}

TEST(IniFileReadString, CutsValuesAt2047Bytes) {
  const test::TemporaryDirectory temp;
  const std::string a2047(2047, 'a');
  std::string content = "[S]\n";
  content += "Exact=" + a2047 + "\n";
  content += "Longer=" + a2047 + "bcd\n";
  // Shows that the quotes go before the cut. The raw value is 2050 bytes; cutting it first would
  // leave the opening quote and only 2046 of the letters.
  content += "Quoted=\"" + a2047 + "b\"\n";
  content += "Short=x\n";
  const TIniFile ini(temp.WriteFile("long.ini", content));
  ExpectLookups(ini, {
                         {"S", "Exact", a2047},
                         {"S", "Longer", a2047},
                         {"S", "Quoted", a2047},
                         {"S", "Short", "x"},
                     });
}

TEST(IniFileReadString, TakesBinaryBytesAsData) {
  const test::TemporaryDirectory temp;
  // The s suffix on the last piece applies to the whole joined literal and keeps its full length.
  // As a plain C string the content would end at its very first byte, a NUL.
  const std::string content =
      "\0\xff\x01 junk\n"
      "[S]\n"
      "Nul=a\0b\n"
      "Bin=\x80\xff\x7f\x1b[0m\n"
      "K\0ey=v\n"
      // "パス" (pass) in Shift_JIS: the second byte of "パ" is '\x5c'.
      "\x83p\x83X=\x83\x5c\n"s;
  const TIniFile ini(temp.WriteFile("binary.ini", content));
  ExpectLookups(ini, {
                         {"S", "Nul", "a\0b"s},
                         {"S", "Bin", "\x80\xff\x7f\x1b[0m"},
                         {"S", "K\0ey"s, "v"},
                         {"S", "K", kDefault},
                         {"S", "\x83p\x83X", "\x83\x5c"},
                     });
}

TEST(IniFileReadString, ReadsNoMoreThanTheLimit) {
  const test::TemporaryDirectory temp;
  // Comment and blank lines bring "Edge=inside" to end exactly at the limit; everything beyond is
  // never read.
  const std::string head = "[S]\nEarly=found\n";
  const std::string edge = "Edge=inside";
  const size_t fill = static_cast<size_t>(TIniFile::kReadLimit) - head.size() - edge.size();
  std::string content = head;
  // Each comment line is 1 + 998 + 1 = 1000 bytes, so fill / 1000 of them and fill % 1000 line
  // ends make up the gap exactly.
  for (size_t i = 0; i < fill / 1000; ++i) content += ";" + std::string(998, 'x') + "\n";
  content.append(fill % 1000, '\n');
  content += edge;
  ASSERT_EQ(content.size(), static_cast<size_t>(TIniFile::kReadLimit));
  // Were one byte more read, "Edge" would end in "l".
  content += "lost\nPast=lost\n";
  content += std::string(size_t{1} << 20, '\n');
  content += "Late=lost\n";
  const TIniFile ini(temp.WriteFile("big.ini", content));
  ExpectLookups(ini, {
                         {"S", "Early", "found"},
                         {"S", "Edge", "inside"},
                         {"S", "Past", kDefault},
                         {"S", "Late", kDefault},
                     });
}

TEST(IniFileReadString, GivesDefaultsWhenThereIsNothingToRead) {
  const test::TemporaryDirectory temp;
  const std::string dir = temp.MakeFolder("dir");
  // None of these names may make the constructor throw, and FileName gives each back unchanged.
  // The last one has a NUL after the path of a real file: were the name cut there, real.ini would
  // open and K would give "v" instead of the default.
  const std::string cases[] = {
      dir,
      temp.Path() + "/missing.ini",
      temp.WriteFile("empty.ini", ""),
      "",
      // Endless zero bytes: the read stops at the limit.
      "/dev/zero",
      temp.WriteFile("real.ini", "[S]\nK=v\n") + "\0.bak"s,
  };
  for (const std::string& name : cases) {
    SCOPED_TRACE(testing::PrintToString(name));
    const TIniFile ini(name);
    EXPECT_EQ(ini.FileName(), name);
    EXPECT_EQ(ini.ReadString("S", "K", kDefault), kDefault);
  }
}

}  // namespace
}  // namespace varnel
