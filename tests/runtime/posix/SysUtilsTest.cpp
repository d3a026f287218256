// What the system utilities do with what only POSIX systems have: FIFOs, /dev/zero, symbolic links,
// and names in which a backslash or a colon is just a character.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/TemporaryDirectory.h"
#include "varnel/runtime/SysUtils.h"

namespace varnel {
namespace {

using namespace std::string_literals;

TEST(SysUtilsExtractFileName, BackslashesAndColonsArePartOfTheName) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"a\\b", "a\\b"},
      {"C:\\dir\\varnel.exe", "C:\\dir\\varnel.exe"},
      {"C:varnel.exe", "C:varnel.exe"},
      {"Z:\\work/build\\", "build\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFileName(c.path), c.expected);
  }
}

// What only POSIX systems have: FIFOs, devices, symbolic links and a folder named with its
// trailing slash. Files, folders and missing names are SysUtilsTest.cpp's, which runs here too.
TEST(SysUtilsFileExists, TrueOnlyForExistingNonDirectories) {
  const test::TemporaryDirectory temp;
  const std::filesystem::path dir = temp.Path();
  std::ofstream(dir / "file") << "x";
  std::filesystem::create_directory(dir / "sub");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "file", dir / "linkToFile");
  std::filesystem::create_symlink(dir / "sub", dir / "linkToDir");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");

  struct Case {
    std::string name;
    bool expected;
  };
  const Case cases[] = {
      {dir / "fifo", true},
      {dir / "linkToFile", true},
      {"/dev/zero", true},
      {dir.string() + "/", false},
      {dir / "linkToDir", false},
      {dir / "dangling", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(FileExists(c.name), c.expected);
  }
}

}  // namespace
}  // namespace varnel
