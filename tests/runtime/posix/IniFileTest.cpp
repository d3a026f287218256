// Settings files that only POSIX systems have: FIFOs (Windows has none in its file system).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/TemporaryDirectory.h"
#include "support/TestLabels.h"
#include "varnel/runtime/IniFile.h"

namespace varnel {
namespace {

constexpr const char* kDefault = "<default>";

TEST(IniFileReadString, ReadsAFifoInOnePass) {
  const test::TemporaryDirectory temp;
  const std::string fifo = temp.Path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Written in pieces, which the reader must gather until the writer closes its end.
  std::thread writer([&fifo] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (const char* piece : {"[VARNEL]\nUSER=", "fifo user\nPASS", "WORD=secret\n"}) {
      const ssize_t ignored = write(fd, piece, std::char_traits<char>::length(piece));
      (void)ignored;
    }
    close(fd);
  });
  const TIniFile ini(fifo);
  // Should the reader not have opened the FIFO, this open releases the writer's.
  const int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (release >= 0) close(release);
  EXPECT_EQ(ini.ReadString("VARNEL", "USER", kDefault), "fifo user");
  EXPECT_EQ(ini.ReadString("VARNEL", "PASSWORD", kDefault), "secret");
  EXPECT_EQ(ini.ReadString("VARNEL", "URL", kDefault), kDefault);
}

// Waits out its bound twice.
VARNEL_TEST_LABELS("IniFileReadString.GivesUpOnAFifoThatNobodyWritesTo", "slow");

TEST(IniFileReadString, GivesUpOnAFifoThatNobodyWritesTo) {
  const test::TemporaryDirectory temp;
  const std::string fifo = temp.Path() + "/silent";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A writer that opens but never writes would hold a blocking reader forever; this one is
  // bounded. So is a FIFO that no writer opens at all.
  const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const TIniFile silent(fifo, 200);
  close(writer);
  const TIniFile nobody(fifo, 200);
  for (const TIniFile* ini : {&silent, &nobody}) {
    EXPECT_EQ(ini->ReadString("VARNEL", "USER", kDefault), kDefault);
  }
}

}  // namespace
}  // namespace varnel
