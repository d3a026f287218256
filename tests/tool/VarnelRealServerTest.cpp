// The built tool against real FTP servers (vsftpd and pyftpdlib) on port 21 of a loopback address
// of the test's own: files decoded back to their bytes, listings, and the failures a user meets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/RealFtpServer.h"
#include "support/TemporaryDirectory.h"
#include "support/TestBytes.h"
#include "support/ToolMessages.h"
#include "support/ToolRunner.h"

namespace varnel::test {
namespace {

constexpr const char* kTool = VARNEL_TOOL_PATH;

// Decodes one Base64 line strictly: only the standard alphabet, a length that is a multiple of
// four, and "=" only as padding at the end. Anything else gives no value.
std::optional<std::string> DecodeBase64(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // An empty text passes and decodes to no bytes, which is how the empty file comes through.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  for (size_t group = 0; group < text.size(); group += 4) {
    int padding = 0;
    // Only the last group may be padded: "TWE=" has one padding character and gives two bytes,
    // "TQ==" has two and gives one.
    if (group + 4 == text.size() && text[group + 3] == '=')
      padding = text[group + 2] == '=' ? 2 : 1;
    uint32_t value = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padding places are shifted too, so that a group's first byte sits in bits 16 to 23
      // whatever the padding: "TQ==" gives 19 << 18 | 16 << 12 = 0x4D0000, whose top byte is "M".
      value <<= 6;
      if (k >= 4 - static_cast<size_t>(padding)) continue;
      // "=" is not in the alphabet: one anywhere but in the final padding is refused here.
      const size_t digit = alphabet.find(text[group + k]);
      if (digit == std::string::npos) return std::nullopt;
      value |= static_cast<uint32_t>(digit);
    }
    for (int k = 0; k < 3 - padding; ++k) bytes += static_cast<char>(value >> (16 - 8 * k) & 0xFF);
  }
  return bytes;
}

// The names of a listing as the tool prints it: each line ends with CR LF and an empty line ends
// the output. Each "ls -l" style line ends with the name.
std::vector<std::string> ListedNames(const std::string& out) {
  // ASSERT_* cannot be used in a function that returns a value, so a short output is recorded as a
  // failure and the function goes on; the lines below therefore guard their own subtractions.
  EXPECT_GE(out.size(), 2u);
  EXPECT_EQ(out.substr(out.size() >= 2 ? out.size() - 2 : 0), "\r\n");
  std::vector<std::string> names;
  // Drops the closing empty line alone: "a\r\n\r\n" leaves "a\r\n", and the "\r\n" of an empty
  // listing leaves nothing and so no names.
  const std::string body = out.size() >= 2 ? out.substr(0, out.size() - 2) : out;
  for (size_t start = 0; start < body.size();) {
    const size_t end = body.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "unterminated line in " << body;
    if (end == std::string::npos) break;
    const std::string line = body.substr(start, end - start);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    // The name is what follows the last space, so served names must hold no spaces. A line without
    // a space is taken whole, since npos + 1 is 0.
    names.push_back(line.substr(line.rfind(' ') + 1));
    start = end + 2;
  }
  // The order of the entries is the server's own, so the names are compared sorted and the
  // expected ones must be written in sorted order.
  std::sort(names.begin(), names.end());
  return names;
}

enum class Login { Anonymous, NamedByOptions, NamedBySettingsFile, WrongPassword };

// GoogleTest makes a new fixture for each test, so each one has its own directories and its own
// server of the kind that the parameter names.
class VarnelRealServer : public ::testing::TestWithParam<RealFtpServer::Kind> {
 protected:
  void SetUp() override {
    // 3,145,729 bytes leave a remainder of 1 modulo 3, so the Base64 text of this file ends in
    // "==".
    Random_ = RandomBytes((3 << 20) + 1, 21);
    Root_.WriteFile("empty.bin", "");
    Root_.WriteFile("one.bin", "M");
    Root_.WriteFile("random.bin", Random_);
    Root_.WriteFile("sub/inner.txt", "inner\n");
    Root_.MakeFolder("sub/deeper");
    Server_ = std::make_unique<RealFtpServer>(GetParam(), Root_.Path());
  }

  // Expects exit code 0 and an empty standard error whatever the outcome: the tool tells of a
  // failed login or transfer on standard output alone, so the tests of failures come through here
  // too.
  ToolRun Fetch(Login login, const std::string& path) {
    std::vector<std::string> arguments = {"-url", "ftp://" + Server_->Address() + path};
    switch (login) {
      case Login::Anonymous:
        break;
      case Login::NamedByOptions:
        arguments.insert(arguments.end(), {"-u", Server_->User(), "-p", Server_->Password()});
        break;
      case Login::NamedBySettingsFile:
        // Kept in a directory other than Root_, where the settings file would turn up in the root
        // listing.
        arguments.insert(arguments.end(),
                         {"-i", Settings_.WriteFile(
                                    "login.ini", "[VARNEL]\nUSER=" + Server_->User() +
                                                     "\nPASSWORD=" + Server_->Password() + "\n")});
        break;
      case Login::WrongPassword:
        // The user is the real one, so that the password alone is the reason for the refusal.
        arguments.insert(arguments.end(), {"-u", Server_->User(), "-p", "not-the-password"});
        break;
    }
    const ToolRun run = RunTool(kTool, arguments);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    return run;
  }

  std::string Url(const std::string& path) const { return "ftp://" + Server_->Address() + path; }

  std::string Random_;
  TemporaryDirectory Root_;
  TemporaryDirectory Settings_;
  // Declared last and so destroyed first: the server goes before Root_, whose path it was given.
  std::unique_ptr<RealFtpServer> Server_;
};

TEST_P(VarnelRealServer, FilesDecodeToTheirBytes) {
  struct Case {
    const char* name;
    Login login;
    std::string path;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty file", Login::Anonymous, "/empty.bin", ""},
      {"one byte", Login::Anonymous, "/one.bin", "M"},
      {"3 MiB and one byte of random bytes", Login::Anonymous, "/random.bin", Random_},
      {"named user by options, subdirectory", Login::NamedByOptions, "/sub/inner.txt", "inner\n"},
      {"named user by settings file", Login::NamedBySettingsFile, "/one.bin", "M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Server_->Name()) + ": " + c.name);
    const ToolRun run = Fetch(c.login, c.path);
    // Ends the test on a shorter output, for which size() - 2 would wrap around and substr would
    // take the wrong text.
    ASSERT_GE(run.out.size(), 2u) << Server_->Log();
    // One line: the Base64 text and its CR LF.
    EXPECT_EQ(run.out.find("\r\n"), run.out.size() - 2);
    const std::optional<std::string> decoded = DecodeBase64(run.out.substr(0, run.out.size() - 2));
    ASSERT_TRUE(decoded.has_value()) << run.out.substr(0, 200);
    EXPECT_EQ(decoded->size(), c.bytes.size());
    // Compared as a flag, since a mismatch would otherwise print megabytes of binary data.
    EXPECT_TRUE(*decoded == c.bytes);
  }
}

TEST_P(VarnelRealServer, ListingsNameTheEntries) {
  struct Case {
    const char* name;
    Login login;
    std::string path;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"root", Login::Anonymous, "/", {"empty.bin", "one.bin", "random.bin", "sub"}},
      {"subdirectory, named user", Login::NamedByOptions, "/sub/", {"deeper", "inner.txt"}},
      {"empty directory", Login::Anonymous, "/sub/deeper/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Server_->Name()) + ": " + c.name);
    const ToolRun run = Fetch(c.login, c.path);
    EXPECT_EQ(ListedNames(run.out), c.names) << run.out << Server_->Log();
    if (c.names.empty()) {
      EXPECT_EQ(run.out, "\r\n");
    }
  }
}

// The final slash of the path decides which step fails: "/nowhere/" is a directory and stops at
// the change into it, "/nothing.bin" is a file and stops at its retrieval.
TEST_P(VarnelRealServer, FailuresGiveTheirTwoLines) {
  struct Case {
    const char* name;
    Login login;
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"missing file", Login::Anonymous, "/nothing.bin", kFileFailed},
      {"missing directory", Login::Anonymous, "/nowhere/", kChangeDirectoryFailed},
      {"wrong password", Login::WrongPassword, "/one.bin", kConnectFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Server_->Name()) + ": " + c.name);
    const ToolRun run = Fetch(c.login, c.path);
    EXPECT_EQ(run.out, c.message + "\r\nURL: " + Url(c.path) + "\r\n") << Server_->Log();
  }
}

// GoogleTest needs a distinct name for each parameter. Every kind other than Vsftpd gets the
// second name, so a third kind needs a branch of its own.
std::string ServerName(const ::testing::TestParamInfo<RealFtpServer::Kind>& server) {
  return server.param == RealFtpServer::Kind::Vsftpd ? "Vsftpd" : "Pyftpdlib";
}

INSTANTIATE_TEST_SUITE_P(Servers, VarnelRealServer,
                         ::testing::Values(RealFtpServer::Kind::Vsftpd,
                                           RealFtpServer::Kind::Pyftpdlib),
                         ServerName);

}  // namespace
}  // namespace varnel::test
