// The byte helpers: data that a transfer could garble without a compare noticing would make every
// byte-for-byte check built on it a weak one.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/TestBytes.h"
#include "varnel/runtime/MemoryStream.h"

namespace varnel::test {
namespace {

TEST(TestBytes, PatternTakesEveryValueAndDoesNotRepeatBlockByBlock) {
  const std::string bytes = PatternBytes(100000);
  ASSERT_EQ(bytes.size(), 100000u);
  EXPECT_EQ(std::set<char>(bytes.begin(), bytes.end()).size(), 256u);
  // A block sent twice, or one sent in the place of the next, differs from what should be there.
  for (const std::size_t block : {256u, 512u, 1024u, 4096u, 32768u}) {
    SCOPED_TRACE(block);
    EXPECT_NE(bytes.substr(0, block), bytes.substr(block, block));
  }
  // A shorter pattern is the start of a longer one, so sizes can be mixed in one test.
  EXPECT_EQ(PatternBytes(1000), bytes.substr(0, 1000));
  EXPECT_EQ(PatternBytes(0), "");
}

TEST(TestBytes, RandomBytesFollowTheirSeed) {
  const std::string first = RandomBytes(4096, 7);
  EXPECT_EQ(first.size(), 4096u);
  EXPECT_EQ(RandomBytes(4096, 7), first);
  EXPECT_EQ(RandomBytes(100, 7), first.substr(0, 100));
  EXPECT_NE(RandomBytes(4096, 8), first);
  EXPECT_EQ(std::set<char>(first.begin(), first.end()).size(), 256u);
}

TEST(TestBytes, StreamBytesAreTheWholeStreamWhateverItsPosition) {
  TMemoryStream stream;
  EXPECT_EQ(StreamBytes(stream), "");
  const std::string bytes("a\0b\xff", 4);
  stream.WriteBuffer(bytes.data(), 4);
  stream.SetPosition(1);
  EXPECT_EQ(StreamBytes(stream), bytes);
  EXPECT_EQ(stream.Position(), 1);
}

}  // namespace
}  // namespace varnel::test
