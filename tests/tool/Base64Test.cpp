/*
 * Checks the Base64 encoder by comparing its text with fixed known answers and with a slow
 * reference encoder kept here. The raw-buffer tests go through EncodeThrough, which runs either
 * the dispatched or the scalar path and watches for writes past the text. The stream tests call
 * EncodeBase64 on memory and string streams and also look at where the position ends up, since
 * encoding starts at the current position. Random inputs are seeded with fixed values or from
 * their length, so a failing length fails again on the next run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "support/ExceptionCheck.h"
#include "support/TestBytes.h"
#include "support/TestLabels.h"
#include "varnel/runtime/Exception.h"
#include "varnel/runtime/MemoryStream.h"
#include "varnel/runtime/StringStream.h"
#include "varnel/tool/Base64.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer ends the process when an allocation fails; the out-of-memory test needs the
// failed allocation to come back as a null pointer instead, as it does without the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace varnel {
namespace {

using test::RandomBytes;

// A character's index is its 6-bit value. ReferenceEncode looks up by index and Decode searches
// the other way, so the order matters. The pad '=' is left out on purpose: AlphabetPrefix relies
// on it to stop there.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const unsigned char* Bytes(std::string_view data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

// A plain bit-by-bit encoder to hold the fast paths against.
std::string ReferenceEncode(std::string_view data) {
  std::string text;
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t length = std::min<size_t>(3, data.size() - i);
    // Bytes missing from a short last group count as zero, so the shifts below are the same for
    // every group.
    uint32_t value = 0;
    for (size_t j = 0; j < 3; ++j) {
      value = value << 8 | (j < length ? static_cast<unsigned char>(data[i + j]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      // A group of n bytes fills n + 1 characters and the rest are pads. For "f" (0x66) value is
      // 0x660000: the top six bits are 25, 'Z', the next six are 32, 'g', then "==" follows.
      text += k <= length ? kAlphabet[value >> (18 - 6 * k) & 63] : '=';
    }
  }
  return text;
}

// Collects six bits per character and gives out a byte whenever eight are there. Bits left at the
// pad are dropped: "Zg==" brings 12 bits, of which 8 make 'f' and 4 are discarded. The text must
// hold only alphabet characters before its pad, because a failed find would be mixed in as all one
// bits.
std::string Decode(std::string_view text) {
  std::string data;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    bits = bits << 6 | static_cast<uint32_t>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      data += static_cast<char>(bits >> count & 0xff);
    }
  }
  return data;
}

// The characters before the first one outside the alphabet: the whole text when it has no pad.
size_t AlphabetPrefix(std::string_view text) {
  return std::min(text.find_first_not_of(kAlphabet), text.size());
}

// Encodes through one of the two paths into a buffer with guard bytes after the text, and checks
// that the guard bytes are untouched.
enum class TPath { Dispatched, Scalar };

std::string EncodeThrough(TPath path, std::string_view data) {
  // Exactly sized, so that the sanitizer sees any read past the input.
  const std::vector<unsigned char> input(Bytes(data), Bytes(data) + data.size());
  const auto length = static_cast<size_t>(Base64Length(static_cast<int64_t>(data.size())));
  // '#' is neither in the alphabet nor the pad, so any character of text written too far changes
  // the guard.
  std::string out(length + 16, '#');
  const auto n = static_cast<int64_t>(input.size());
  if (path == TPath::Dispatched) {
    EncodeBase64To(input.data(), n, out.data());
  } else {
    detail::EncodeBase64ScalarTo(input.data(), n, out.data());
  }
  EXPECT_EQ(out.substr(length), std::string(16, '#')) << "written past the text";
  out.resize(length);
  return out;
}

// Encodes and decodes a large input.
VARNEL_TEST_LABELS("Base64.LargeInputIsOneLineThatDecodesBack", "slow");

TEST(Base64, KnownTextsOnEveryPath) {
  struct TCase {
    std::string_view data;
    std::string_view text;
  };
  const TCase cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\0", 1), "AA=="},
      {"\xFF\xFF\xFF", "////"},
      {"\x4D", "TQ=="},
      {"\xFB\xEF\xBE", "++++"},
      {"Many hands make light work.", "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsu"},
  };
  for (const TCase& c : cases) {
    // The trace shows the encoded form because some inputs hold bytes that do not print, such as
    // the single zero byte.
    SCOPED_TRACE(ReferenceEncode(c.data));
    EXPECT_EQ(EncodeThrough(TPath::Dispatched, c.data), c.text);
    EXPECT_EQ(EncodeThrough(TPath::Scalar, c.data), c.text);

    TStringStream strings{std::string(c.data)};
    EXPECT_EQ(EncodeBase64(strings, strings.Size()), c.text);
    TMemoryStream memory;
    memory.WriteBuffer(c.data.data(), static_cast<int64_t>(c.data.size()));
    // Writing leaves the position at the end, where there would be nothing to encode.
    memory.SetPosition(0);
    EXPECT_EQ(EncodeBase64(memory, memory.Size()), c.text);
  }
}

TEST(Base64, GroupPadsShortGroupsAndAdvancesBothCursors) {
  struct TCase {
    int length;
    std::string_view text;
  };
  const TCase cases[] = {{1, "TQ=="}, {2, "TWE="}, {3, "TWFu"}};
  const std::string_view data = "Man";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.length);
    char out[5] = "....";
    const unsigned char* input = Bytes(data);
    char* output = out;
    // The input always has all of "Man" behind it, so a short group must ignore the bytes after
    // its length: with length 1, letting 'a' in would give "TW" instead of "TQ".
    EncodeBase64Group(input, output, c.length);
    EXPECT_EQ(std::string_view(out, 4), c.text);
    EXPECT_EQ(input, Bytes(data) + c.length);
    EXPECT_EQ(output, out + 4);
  }
}

TEST(Base64, LengthAndPaddingFollowTheLastGroup) {
  // The last check needs 64-bit arithmetic: 3 << 40 bytes is far past what 32 bits hold.
  static_assert(Base64Length(0) == 0 && Base64Length(1) == 4 && Base64Length(3) == 4 &&
                Base64Length(4) == 8 && Base64Length(int64_t{3} << 40) == int64_t{4} << 40);
  const std::string_view pads[] = {"", "==", "="};
  for (const size_t k : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
    for (size_t residue = 0; residue < 3; ++residue) {
      // For k = 7 and residue 1 this is 22 bytes: 8 groups, 32 characters, of which the first 30
      // are in the alphabet and the last two are "==".
      const size_t n = 3 * k + residue;
      if (n == 0) continue;
      SCOPED_TRACE(n);
      TStringStream stream(RandomBytes(n, static_cast<uint32_t>(n)));
      const std::string text = EncodeBase64(stream, stream.Size());
      const size_t groups = k + (residue == 0 ? 0 : 1);
      EXPECT_EQ(text.size(), 4 * groups);
      EXPECT_EQ(AlphabetPrefix(text), text.size() - pads[residue].size());
      EXPECT_TRUE(text.ends_with(pads[residue]));
    }
  }
}

TEST(Base64, DispatchedAndScalarPathsMatchTheReference) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  // Large inputs, across every residue modulo 3 and modulo the 24-byte rounds of the wide path.
  for (size_t n = (size_t{1} << 16) - 1; n <= (size_t{1} << 16) + 24; ++n) lengths.push_back(n);
  // This length leaves 2 over modulo 3 and 17 over modulo 24, so a long run still ends in a short
  // group.
  lengths.push_back(3'000'017);
  for (const size_t n : lengths) {
    SCOPED_TRACE(n);
    const std::string data = RandomBytes(n, static_cast<uint32_t>(n) * 2654435761u);
    const std::string expected = ReferenceEncode(data);
    ASSERT_EQ(EncodeThrough(TPath::Scalar, data), expected);
    ASSERT_EQ(EncodeThrough(TPath::Dispatched, data), expected);
  }
  // Recorded with the result because a pass on a machine without AVX2 says nothing about the wide
  // path.
  RecordProperty("avx2", detail::Base64UsesAvx2() ? "yes" : "no");
}

TEST(Base64, ReadsFromThePositionAndAtMostCountBytes) {
  struct TCase {
    int64_t start;
    int64_t count;
    std::string_view text;
    int64_t end;
  };
  // The stream holds "foobar".
  const TCase cases[] = {
      {0, 6, "Zm9vYmFy", 6}, {2, 100, "b2Jhcg==", 6},
      {1, 3, "b29i", 4},     {0, std::numeric_limits<int64_t>::max(), "Zm9vYmFy", 6},
      {3, 0, "", 3},         {6, 4, "", 6},
      {9, 4, "", 9},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + ", count " + std::to_string(c.count));
    TMemoryStream memory;
    memory.WriteBuffer("foobar", 6);
    memory.SetPosition(c.start);
    EXPECT_EQ(EncodeBase64(memory, c.count), c.text);
    // The position moves by the bytes really read, not by count: from 2 with count 100 it stops at
    // 6, and a start of 9, past the end, stays at 9.
    EXPECT_EQ(memory.Position(), c.end);
    // Any other stream needs a copy of count bytes, which this count cannot have.
    if (c.count == std::numeric_limits<int64_t>::max()) continue;
    TStringStream strings("foobar");
    strings.SetPosition(c.start);
    EXPECT_EQ(EncodeBase64(strings, c.count), c.text);
    EXPECT_EQ(strings.Position(), c.end);
  }
}

// A stream that gives at most one byte a read, and raises once failAt bytes have been read.
class TDribbleStream : public TStringStream {
 public:
  TDribbleStream(std::string data, int64_t failAt)
      : TStringStream(std::move(data)), FailAt_(failAt) {}
  int64_t Read(void* buffer, int64_t count) override {
    // Checked before reading, so the bytes below failAt are still delivered and the read that
    // starts at failAt raises.
    if (Position() >= FailAt_) throw EStreamError("Stream read error");
    return TStringStream::Read(buffer, std::min<int64_t>(count, 1));
  }

 private:
  int64_t FailAt_;
};

TEST(Base64, ShortReadsAreGatheredAndStreamErrorsPassOn) {
  // The limit of 100 is never reached. Six one-byte reads must be joined, and the end of the
  // stream must stop the gathering although 10 bytes were asked for.
  TDribbleStream whole("foobar", 100);
  EXPECT_EQ(EncodeBase64(whole, 10), "Zm9vYmFy");
  EXPECT_EQ(whole.Position(), 6);

  // Four bytes arrive before the error, which must reach the caller instead of a text of the
  // partial data.
  TDribbleStream failing("foobar", 4);
  EXPECT_EQ(test::Raised([&] { EncodeBase64(failing, 6); }), "EStreamError: Stream read error");
}

TEST(Base64, CopyThatCannotBeAllocatedRaisesOutOfMemory) {
  TStringStream stream("foobar");
  EXPECT_EQ(test::Raised([&] { EncodeBase64(stream, std::numeric_limits<int64_t>::max()); }),
            "EOutOfMemory: Out of memory");
  // Still at the start: the allocation failed before any byte was taken from the stream.
  EXPECT_EQ(stream.Position(), 0);
}

TEST(Base64, LargeInputIsOneLineThatDecodesBack) {
  // 8 MiB + 2 is 8,388,610 bytes, one more than a multiple of 3, hence the "==" expected below.
  const std::string data = RandomBytes((size_t{8} << 20) + 2, 7);
  TMemoryStream stream;
  stream.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  stream.SetPosition(0);
  const std::string text = EncodeBase64(stream, stream.Size());
  ASSERT_EQ(text.size(), static_cast<size_t>(Base64Length(stream.Size())));
  // Only the two pads lie outside the alphabet, which also rules out a line break anywhere in the
  // text.
  EXPECT_EQ(AlphabetPrefix(text), text.size() - 2);
  EXPECT_TRUE(text.ends_with("=="));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(Decode(text) == data);
}

}  // namespace
}  // namespace varnel
