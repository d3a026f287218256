#pragma once

// What the tests of careless input share between the cases every system has (BadInputTest.cpp)
// and those of one system (posix/BadInputTest.cpp, windows/BadInputTest.cpp).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/Port21Script.h"
#include "support/RefusingAddress.h"
#include "support/ScriptedFtpServer.h"
#include "support/TemporaryDirectory.h"

namespace varnel::test {

// Every case here ends within a second or two; it is killed after this.
inline constexpr int kBoundMs = 20000;

inline const std::string kSyst = "215 UNIX Type: L8\r\n";
inline const std::string kPortOk = "200 PORT command successful\r\n";

// UpToSyst, then the PORT command of a transfer; the next step answers it.
inline ScriptedFtpServer& UpToPort(ScriptedFtpServer& s) {
  return UpToSyst(s).Row(kSyst, kPortMask);
}

// What a case may use: the test's own folder, a scripted server and an address that refuses.
struct Scene {
  TemporaryDirectory folder;
  Port21Server peer;
  RefusingAddress nobody;
  // What a case keeps alive until the run has ended, such as the writer of a FIFO; released
  // before the folder and the servers.
  std::vector<std::shared_ptr<void>> helpers;

  std::string Server(const std::string& path) const { return "ftp://" + peer.Address + path; }
  std::string Nobody(const std::string& path) const { return "ftp://" + nobody.Address() + path; }
};

struct InputCase {
  const char* name;
  // Prepares files and gives the arguments.
  std::function<std::vector<std::string>(Scene&)> arguments;
  // The scripted server's steps; none when the run must not reach it.
  std::function<void(Scene&, ScriptedFtpServer&)> script;
  std::function<std::string(const Scene&)> out;
};

// The length of a long URL on the command line: far beyond the 512 characters the tool splits,
// and within what the system passes to a program.
extern const std::size_t kLongUrl;

// The cases of what only this system has, run after those that every system has.
std::vector<InputCase> SystemInputCases();

}  // namespace varnel::test
