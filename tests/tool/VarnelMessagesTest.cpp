// The tool's texts in varnel/tool/VarnelMessages.h: each escape sequence decodes to the Japanese
// its comment names. The scripts' reader of that header is checked in posix/VarnelMessagesTest.cpp.

#include "tool/VarnelMessagesTest.h"

#include <gtest/gtest.h>

#include "support/TestSystem.h"

namespace varnel::test {
namespace {

TEST(VarnelMessages, EachTextDecodesFromShiftJisToItsJapanese) {
  for (const Text& text : kTexts) {
    SCOPED_TRACE(text.name);
    EXPECT_EQ(Cp932ToUtf8(text.bytes), text.reads);
  }
}

}  // namespace
}  // namespace varnel::test
