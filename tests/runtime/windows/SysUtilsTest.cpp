// What the system utilities do with Windows names: a backslash and a drive's colon end a folder
// name there too, so a program started as "C:\dir\varnel.exe" calls itself varnel.exe.

#include <gtest/gtest.h>

#include <string>

#include "varnel/runtime/SysUtils.h"

namespace varnel {
namespace {

TEST(SysUtilsExtractFileName, BackslashesAndDriveColonsEndAFolderName) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"a\\b", "b"},
      {"C:\\dir\\varnel.exe", "varnel.exe"},
      {"C:varnel.exe", "varnel.exe"},
      {"Z:\\work/build\\", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFileName(c.path), c.expected);
  }
}

}  // namespace
}  // namespace varnel
