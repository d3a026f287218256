/*
 * Plays one table case of the tool and checks what came of it. A case's text passes through
 * placeholder filling, first for the settings file and the arguments, later for the expected
 * output. Play picks the address, starts the scripted server when there is one, has RunCase run
 * the tool, and packs output, transcript and expected commands into a PlayedCase. Check then
 * compares that record with the case through gtest expectations, so one run can report several
 * mismatches.
 */
#include "support/ToolCase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "support/LoopbackAddress.h"
#include "support/Port21Script.h"
#include "support/TemporaryDirectory.h"

namespace varnel::test {

namespace {

using Words = std::vector<std::pair<std::string, std::string>>;

std::string Filled(std::string text, const Words& words) {
  for (const auto& [word, value] : words) {
    // The search resumes after the inserted value, so a value that contains its own word is not
    // expanded again and the loop ends.
    for (size_t at = text.find(word); at != std::string::npos;
         at = text.find(word, at + value.size())) {
      text.replace(at, word.size(), value);
    }
  }
  return text;
}

// The names of a listing as the tool prints it, sorted: the last field of each line before the
// empty line that ends the output. Every line must end with CR LF and hold no other CR or LF.
std::vector<std::string> ListedNames(const std::string& out) {
  std::vector<std::string> names;
  EXPECT_TRUE(out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) << out;
  // Stops at the final CR LF, which is the empty line: for "a b\r\n\r\n" (7 bytes) the first pass
  // takes "b" and moves start to 5, and 5 + 2 < 7 fails.
  for (size_t start = 0; start + 2 < out.size();) {
    const size_t end = out.find("\r\n", start);
    if (end == std::string::npos) break;
    const std::string line = out.substr(start, end - start);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_FALSE(line.empty()) << "an empty line before the end in " << out;
    // A line without a blank is taken whole, since npos + 1 wraps to 0.
    names.push_back(line.substr(line.rfind(' ') + 1));
    start = end + 2;
  }
  EXPECT_TRUE(out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) << out;
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string TestName(const ToolCase& c) {
  std::string name;
  bool wordStart = true;
  for (const char* p = c.name; *p != '\0'; ++p) {
    // std::isalnum and std::toupper are undefined for negative values, which a plain char can
    // hold.
    const auto letter = static_cast<unsigned char>(*p);
    if (!std::isalnum(letter)) {
      wordStart = true;
      continue;
    }
    // Only a word's first character is raised, the rest stay as written: "IPv6 no-such file" gives
    // "IPv6NoSuchFile".
    name += wordStart ? static_cast<char>(std::toupper(letter)) : *p;
    wordStart = false;
  }
  return name;
}

PlayedCase RunCase(const ToolCommand& tool, const ToolCase& c, const std::string& host,
                   const ToolOptions& options, const Login& login) {
  PlayedCase played;
  played.host = host;
  played.url = "ftp://" + UrlHost(host) + c.path;
  TemporaryDirectory folder;
  Words words = {
      {kUrl, played.url}, {kHost, UrlHost(host)}, {kUser, login.user}, {kPassword, login.password}};
  std::vector<std::string> arguments;
  if (!c.settings.empty()) {
    const std::string file = folder.WriteFile("settings.ini", Filled(c.settings, words));
    // Added only after the file is written, so the arguments can name its path but the settings
    // text itself cannot.
    words.emplace_back(kSettingsFile, file);
    if (std::find(c.arguments.begin(), c.arguments.end(), kSettingsFile) == c.arguments.end()) {
      arguments = {"-i", file};
    }
  }
  for (const std::string& argument : c.arguments) arguments.push_back(Filled(argument, words));
  played.run = tool.Run(arguments, options);
  return played;
}

PlayedCase Play(const ToolCommand& tool, const ToolCase& c, const ToolOptions& options,
                const ScriptBounds& bounds) {
  if (c.peer == ToolPeer::Nobody) {
    return RunCase(tool, c, c.ipv6 ? kIPv6Loopback : RandomLoopbackAddress(), options);
  }
  Port21Server peer = c.ipv6 ? Port21Server(kIPv6Loopback) : Port21Server();
  peer.Server->SetBounds({.acceptMs = tool.Stretched(bounds.acceptMs),
                          .stepMs = tool.Stretched(bounds.stepMs),
                          .drainMs = tool.Stretched(bounds.drainMs)});
  c.script(*peer.Server);
  peer.Server->Start();
  // The tool's options go in unstretched because ToolCommand::Run stretches boundMs itself; doing
  // it here too would apply the slowdown twice.
  PlayedCase played = RunCase(tool, c, peer.Address, options);
  played.transcript = MaskPortLines(peer.Server->Transcript());
  played.expected = peer.Server->Expected();
  return played;
}

PlayedCase Play(const std::string& program, const ToolCase& c, const ToolOptions& options,
                const ScriptBounds& bounds) {
  return Play(ToolCommand(program), c, options, bounds);
}

void Check(const ToolCase& c, const PlayedCase& played) {
  SCOPED_TRACE(c.name);
  EXPECT_FALSE(played.run.timedOut);
  EXPECT_EQ(played.run.signal, 0);
  EXPECT_EQ(played.run.exitCode, c.exitCode);
  EXPECT_EQ(played.run.err, "");
  if (!c.listed.empty()) {
    std::vector<std::string> listed = c.listed;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(ListedNames(played.run.out), listed) << played.run.out;
  } else {
    // The host goes in first because ExpectedOutput reads the location's digits from the actual
    // output at the offset it finds in the expected text, which an unfilled word would shift.
    const std::string out = Filled(c.out, {{kHost, UrlHost(played.host)}});
    EXPECT_EQ(played.run.out, ExpectedOutput(out, played.url, played.run.out));
  }
  if (c.peer == ToolPeer::Scripted && c.wire) {
    EXPECT_EQ(played.transcript, played.expected);
  }
}

}  // namespace varnel::test
