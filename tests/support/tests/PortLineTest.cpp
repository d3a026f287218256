// The PORT and EPRT line helpers that the transcripts, the scripted server and the data connection
// tests rely on: a field or a line read wrongly would make a masked transcript match what it should
// not.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/PortLine.h"

namespace varnel::test {
namespace {

using Lines = std::vector<std::string>;

// The port is written as two decimal bytes, port / 256 and port % 256: 21 gives 0,21 and 50000
// gives 195,80. The masked line puts a star in place of each of the two.
TEST(PortLine, FieldsSplitThePortIntoItsHighAndLowByte) {
  EXPECT_EQ(PortFields("127.0.0.1", 21), "127,0,0,1,0,21");
  EXPECT_EQ(PortFields("192.0.2.10", 195 * 256 + 80), "192,0,2,10,195,80");
  EXPECT_EQ(PortFields("10.1.2.3", 65535), "10,1,2,3,255,255");
  EXPECT_EQ(MaskedPortLine("127.45.6.7"), "PORT 127,45,6,7,*,*");
}

// Each field is one to three decimal digits with a value up to 255. Leading zeros do not mean
// octal, so "010" reads as 10, yet "0001" is refused for its length although its value would fit.
// Signs, spaces, brackets and a trailing comma fail the whole text, as does port 0.
TEST(PortLine, ParseFieldsTakesOnlySixDecimalBytesAndAPortAboveZero) {
  struct Case {
    const char* fields;
    bool read;
    std::string address;
    int port;
  };
  const Case cases[] = {
      {"127,0,0,1,0,21", true, "127.0.0.1", 21},
      {"192,0,2,10,195,80", true, "192.0.2.10", 195 * 256 + 80},
      {"255,255,255,255,255,255", true, "255.255.255.255", 65535},
      {"010,0,0,1,0,1", true, "10.0.0.1", 1},
      {"127,0,0,1,0,0", false, "", 0},
      {"127,0,0,1,256,1", false, "", 0},
      {"127,0,0,1,0", false, "", 0},
      {"127,0,0,1,0,1,2", false, "", 0},
      {"127,0,0,1,0,1,", false, "", 0},
      {"127,0,0,1,,1", false, "", 0},
      {"127,0,0,1,0001,1", false, "", 0},
      {"127,0,0,1,-1,1", false, "", 0},
      {"127,0,0,1,+1,1", false, "", 0},
      {"127,0,0,1,x,1", false, "", 0},
      {" 127,0,0,1,0,1", false, "", 0},
      {"127,0,0,1,0,1 ", false, "", 0},
      {"(127,0,0,1,0,1)", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // Start values that no successful parse gives, so that a failed parse which wrote to either
    // output is noticed.
    std::string address = "untouched";
    int port = -1;
    EXPECT_EQ(ParsePortFields(c.fields, address, port), c.read);
    EXPECT_EQ(address, c.read ? c.address : "untouched");
    EXPECT_EQ(port, c.read ? c.port : -1);
  }
}

// Recognising a line and reading it are separate questions. "PORT x" is a PORT line that cannot be
// read, whereas "PORT " with nothing behind it does not count as one. Exactly one space belongs to
// the command: a second one becomes part of the fields and makes them unreadable.
TEST(PortLine, ParseLineTakesThePortCommandInAnyCase) {
  struct Case {
    const char* line;
    bool isPort;
    bool read;
  };
  const Case cases[] = {
      {"PORT 127,0,0,1,4,1", true, true},
      {"port 127,0,0,1,4,1", true, true},
      {"PoRt 127,0,0,1,4,1", true, true},
      {"PORT  127,0,0,1,4,1", true, false},
      {"PORT 127,0,0,1,4", true, false},
      {"PORT x", true, false},
      {"PORT ", false, false},
      {"PORT", false, false},
      {"PORTS 127,0,0,1,4,1", false, false},
      {"EPRT |1|127.0.0.1|1025|", false, false},
      {" PORT 127,0,0,1,4,1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsPortLine(c.line), c.isPort);
    std::string address;
    int port = 0;
    EXPECT_EQ(ParsePortLine(c.line, address, port), c.read);
    if (c.read) {
      EXPECT_EQ(address, "127.0.0.1");
      // The last two fields of the readable lines are 4 and 1, hence port 1025.
      EXPECT_EQ(port, 4 * 256 + 1);
    }
  }
}

// Lines that do not parse stay as they are, so a wrong PORT line still shows up when transcripts
// are compared. A masked line keeps the client's own spelling of the command, and the address
// stays visible.
TEST(PortLine, MaskHidesOnlyThePortOfWellFormedLines) {
  const Lines transcript = {
      "user anonymous",
      "PORT 127,0,0,1,195,80",
      "port 10,0,0,2,0,21",
      "PORT 127,0,0,1,0,0",
      "PORT 127,0,0,1,300,1",
      "PORT 127,0,0,1",
      "retr /x",
      "Quit",
  };
  EXPECT_EQ(
      MaskPortLines(transcript),
      (Lines{"user anonymous", "PORT 127,0,0,1,*,*", "port 10,0,0,2,*,*", "PORT 127,0,0,1,0,0",
             "PORT 127,0,0,1,300,1", "PORT 127,0,0,1", "retr /x", "Quit"}));
  // What the tool sends for any port of its address masks to the one line the scripts expect.
  EXPECT_EQ(MaskPortLines({"PORT " + PortFields("127.0.0.1", 1)}),
            Lines{MaskedPortLine("127.0.0.1")});
}

// The family number follows from the address text, 1 for IPv4 and 2 for IPv6. The 229 line carries
// its own line end because it is a complete server reply; the EPRT lines come without one.
TEST(PortLine, EprtLinesNameTheFamilyOfTheirAddress) {
  EXPECT_EQ(EprtLine("::1", 1025), "EPRT |2|::1|1025|");
  EXPECT_EQ(EprtLine("fd00:7661::2", 65535), "EPRT |2|fd00:7661::2|65535|");
  EXPECT_EQ(EprtLine("127.0.0.1", 21), "EPRT |1|127.0.0.1|21|");
  EXPECT_EQ(MaskedEprtLine("::1"), "EPRT |2|::1|*|");
  EXPECT_EQ(ExtendedPassiveLine(40001), "229 Entering Extended Passive Mode (|||40001|)\r\n");
}

// The character after the space is the delimiter, and the same one must stand at all four places,
// so "!" and "~" work but a mixture does not. The family must match the kind of address. The port
// takes up to five digits and runs from 1 to 65535: "00021" reads as 21, "000021" is refused.
TEST(PortLine, ParseEprtLineTakesADelimitedFamilyAddressAndPort) {
  struct Case {
    const char* line;
    bool isEprt;
    bool read;
    std::string address;
    int port;
  };
  const Case cases[] = {
      {"EPRT |2|::1|1025|", true, true, "::1", 1025},
      {"eprt |2|::1|1|", true, true, "::1", 1},
      {"EpRt |1|127.0.0.1|21|", true, true, "127.0.0.1", 21},
      // The address as the client wrote it, not made canonical.
      {"EPRT |2|0:0:0:0:0:0:0:1|65535|", true, true, "0:0:0:0:0:0:0:1", 65535},
      {"EPRT !2!fd00:7661::2!00021!", true, true, "fd00:7661::2", 21},
      {"EPRT ~2~::ffff:127.0.0.1~80~", true, true, "::ffff:127.0.0.1", 80},
      {"EPRT |1|::1|1025|", true, false, "", 0},
      {"EPRT |2|127.0.0.1|1025|", true, false, "", 0},
      {"EPRT |3|::1|1025|", true, false, "", 0},
      {"EPRT ||::1|1025|", true, false, "", 0},
      {"EPRT |2|[::1]|1025|", true, false, "", 0},
      {"EPRT |2|::1%lo|1025|", true, false, "", 0},
      {"EPRT |2|::1::2|1025|", true, false, "", 0},
      {"EPRT |2|::1|0|", true, false, "", 0},
      {"EPRT |2|::1|65536|", true, false, "", 0},
      {"EPRT |2|::1|000021|", true, false, "", 0},
      {"EPRT |2|::1|+21|", true, false, "", 0},
      {"EPRT |2|::1||", true, false, "", 0},
      {"EPRT |2|::1|1025", true, false, "", 0},
      {"EPRT |2|::1|1025||", true, false, "", 0},
      {"EPRT |2|::1|1025| ", true, false, "", 0},
      {"EPRT |2!::1!1025!", true, false, "", 0},
      {"EPRT 525::15102505", true, false, "", 0},
      {"EPRT  |2|::1|1025|", true, false, "", 0},
      {"EPRT ", false, false, "", 0},
      {"EPRTX |2|::1|1025|", false, false, "", 0},
      {"PORT 127,0,0,1,4,1", false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsEprtLine(c.line), c.isEprt);
    // As with the PORT fields, both outputs must keep these values when the line is refused.
    std::string address = "untouched";
    int port = -1;
    EXPECT_EQ(ParseEprtLine(c.line, address, port), c.read);
    EXPECT_EQ(address, c.read ? c.address : "untouched");
    EXPECT_EQ(port, c.read ? c.port : -1);
  }
}

// Only the port is replaced: the delimiter, the case of the command and the address text stay as
// sent, so "eprt !2!0:0::1!5!" becomes "eprt !2!0:0::1!*!". Lines with port 0, a port that is no
// number or an unknown family are left alone, and PORT lines are masked in the same pass.
TEST(PortLine, MaskHidesOnlyThePortOfWellFormedEprtLines) {
  const Lines transcript = {
      "EPRT |2|::1|40000|", "eprt !2!0:0::1!5!",  "EPRT |2|::1|0|", "EPRT |2|::1|x|",
      "EPRT |9|::1|21|",    "PORT 127,0,0,1,1,2", "EPSV",
  };
  EXPECT_EQ(MaskPortLines(transcript),
            (Lines{"EPRT |2|::1|*|", "eprt !2!0:0::1!*!", "EPRT |2|::1|0|", "EPRT |2|::1|x|",
                   "EPRT |9|::1|21|", "PORT 127,0,0,1,*,*", "EPSV"}));
  // What a client on ::1 sends for any port masks to the one line the scripts expect.
  EXPECT_EQ(MaskPortLines({EprtLine("::1", 1)}), Lines{MaskedEprtLine("::1")});
}

}  // namespace
}  // namespace varnel::test
