// The file's line made at output time: the Base64 text given a piece at a time and written through
// the writer's one buffer is byte for byte the encoder's text of the whole, wherever the pieces
// end, and the writer's line holds it with CR LF after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/TemporaryDirectory.h"
#include "support/TestSystem.h"
#include "varnel/runtime/LineWriter.h"
#include "varnel/runtime/WorkTeam.h"
#include "varnel/tool/Base64.h"
#include "varnel/tool/Base64Pieces.h"

namespace varnel {
namespace {

// The bytes one full buffer of the writer encodes.
constexpr int64_t kPieceBytes = static_cast<int64_t>(TLineWriter::kPieceRoom) / 4 * 3;

std::string RandomBytes(int64_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string data(static_cast<size_t>(n), '\0');
  for (char& c : data) c = static_cast<char>(generator() & 0xff);
  return data;
}

const unsigned char* Bytes(std::string_view data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

std::string WholeText(std::string_view data) {
  std::string text(static_cast<size_t>(Base64Length(static_cast<int64_t>(data.size()))), '\0');
  EncodeBase64To(Bytes(data), static_cast<int64_t>(data.size()), text.data());
  return text;
}

// 0 to 3 bytes, and around one, two and three full buffers of the writer, where the last piece is
// whole, one group longer or shorter, or ends in a short group, and where CR LF no longer fits the
// buffer that holds the end of the text.
std::vector<int64_t> Sizes() {
  std::vector<int64_t> sizes = {0, 1, 2, 3, 4, 5};
  for (const int64_t whole : {kPieceBytes, 2 * kPieceBytes, 3 * kPieceBytes}) {
    for (int64_t delta = -4; delta <= 4; ++delta) sizes.push_back(whole + delta);
  }
  return sizes;
}

TEST(Base64Pieces, PiecesOfAnyRoomJoinToTheWholeText) {
  for (const int64_t size : Sizes()) {
    const std::string data = RandomBytes(size, static_cast<uint32_t>(size) + 7);
    const std::string whole = WholeText(data);
    for (const size_t room :
         {size_t{4}, size_t{7}, size_t{12}, size_t{4099}, size_t{TLineWriter::kPieceRoom}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, room " + std::to_string(room));
      TBase64Pieces pieces(Bytes(data), size);
      ASSERT_EQ(pieces.Length(), static_cast<int64_t>(whole.size()));
      std::string joined;
      std::string buffer(room, '\0');
      for (size_t n; (n = pieces.Next(buffer.data(), room)) > 0;) {
        ASSERT_LE(n, room);
        ASSERT_EQ(n % 4, 0U) << "a piece ends inside a group";
        joined.append(buffer.data(), n);
      }
      EXPECT_TRUE(joined == whole) << joined.size() << " characters of " << whole.size();
      EXPECT_EQ(pieces.Length(), static_cast<int64_t>(whole.size()));
    }
  }
}

// Shared among a team, each piece is still the whole text's next, and every byte is told encoded
// exactly once, by stretches that start on a group.
TEST(Base64Pieces, PiecesMadeByATeamJoinToTheWholeTextAndTellEveryByteOnce) {
  TWorkTeam team(3);
  for (const int64_t size : Sizes()) {
    const std::string data = RandomBytes(size, static_cast<uint32_t>(size) + 5);
    const std::string whole = WholeText(data);
    for (const size_t room : {size_t{16}, size_t{4099}, size_t{4 * 131072}}) {
      // A few groups a piece only for the small sizes, to keep the number of jobs down.
      if (room < 4099 && size > 10) continue;
      SCOPED_TRACE(std::to_string(size) + " bytes, room " + std::to_string(room));
      TBase64Pieces pieces(Bytes(data), size);
      std::mutex lock;
      std::vector<int32_t> told(static_cast<size_t>(size), 0);
      bool offGroup = false;
      const auto encoded = [&](const unsigned char* from, int64_t count) {
        const std::lock_guard<std::mutex> guard(lock);
        const int64_t at = from - Bytes(data);
        offGroup = offGroup || at % 3 != 0;
        for (int64_t i = at; i < at + count; ++i) ++told[static_cast<size_t>(i)];
      };
      std::string joined;
      std::string buffer(room, '\0');
      for (size_t n; (n = pieces.Next(buffer.data(), room, team, encoded)) > 0;) {
        ASSERT_LE(n, room);
        ASSERT_EQ(n % 4, 0U) << "a piece ends inside a group";
        joined.append(buffer.data(), n);
      }
      EXPECT_TRUE(joined == whole) << joined.size() << " characters of " << whole.size();
      EXPECT_FALSE(offGroup);
      EXPECT_EQ(std::count(told.begin(), told.end(), 1), size);
    }
  }
}

TEST(Base64Pieces, RoomBelowOneGroupGivesNothing) {
  const std::string data = RandomBytes(10, 3);
  TBase64Pieces pieces(Bytes(data), 10);
  char buffer[3];
  EXPECT_EQ(pieces.Next(buffer, sizeof buffer), 0U);
  EXPECT_EQ(pieces.Length(), 16);
}

// Read back from a real file, the writer's line is the whole text and CR LF, however many of its
// buffers the text fills.
TEST(Base64Pieces, TheWritersLineInPiecesIsTheWholeTextAndCrLf) {
  const test::TemporaryDirectory folder;
  const std::string path = folder.Path() + "/line";
  for (const int64_t size : Sizes()) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const std::string data = RandomBytes(size, static_cast<uint32_t>(size) + 11);
    const int fd = test::CreateOutputFile(path);
    ASSERT_GE(fd, 0);
    TBase64Pieces pieces(Bytes(data), size);
    {
      TLineWriter writer(fd);
      writer.WriteLineInPieces(pieces.Length(), [&pieces](char* buffer, size_t room) {
        return pieces.Next(buffer, room);
      });
    }
    test::CloseOutputFile(fd);
    std::ifstream file(path, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(file), {}};
    const std::string expected = WholeText(data) + "\r\n";
    EXPECT_TRUE(written == expected)
        << written.size() << " bytes written, " << expected.size() << " expected";
  }
}

}  // namespace
}  // namespace varnel
