// The tool's run up to the connection, in process: the settings-file pass, the option pass, the
// defaults, the URL split, and the text of the top-level report.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/OutputSink.h"
#include "support/TemporaryDirectory.h"
#include "support/ToolMessages.h"
#include "varnel/runtime/LineWriter.h"
#include "varnel/tool/SettingsFiles.h"
#include "varnel/tool/Varnel.h"

namespace varnel::test {
namespace {

// An argument vector as main receives it: the program at index 0, then writable copies of the
// arguments, so that the tool may overwrite them in place.
class ArgumentVector {
 public:
  // The pointers are gathered in a second pass, once every word is in place, and end with a null
  // pointer as argv does. Count leaves that null out: for "-u" and "bob" there are three words and
  // four pointers.
  explicit ArgumentVector(const std::vector<std::string>& arguments) {
    Storage_.push_back(Writable("varnel"));
    for (const std::string& argument : arguments) Storage_.push_back(Writable(argument));
    for (std::vector<char>& word : Storage_) Pointers_.push_back(word.data());
    Pointers_.push_back(nullptr);
  }
  // Pointers_ refers to this object's own buffers. A memberwise copy would still point into the
  // source's, so what the tool wrote through the copy's Data would not show in the copy's Bytes.
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;

  int Count() const { return static_cast<int>(Storage_.size()); }
  char** Data() { return Pointers_.data(); }
  // Every byte of argument i as it is now, up to the terminator it was given with.
  std::string Bytes(size_t i) const {
    // The length comes from the stored size, not from the first NUL, so a zeroed "secret" comes
    // back as six NUL bytes and not as an empty string.
    return std::string(Storage_[i].data(), Storage_[i].size() - 1);
  }

 private:
  // An empty argument becomes a single NUL, so its pointer is still a valid empty C string and the
  // size less one in Bytes is 0.
  static std::vector<char> Writable(const std::string& text) {
    std::vector<char> word(text.begin(), text.end());
    word.push_back('\0');
    return word;
  }

  std::vector<std::vector<char>> Storage_;
  std::vector<char*> Pointers_;
};

// Gives each test a fresh folder of settings files and its own output pipe, since gtest builds a
// new fixture object for every TEST_F.
class VarnelArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    // All three values are set here, so a case can tell which of them an option or a later file
    // replaced and which stayed.
    Folder_.WriteFile("a.ini", "[VARNEL]\nURL=ftp://h/y\nUSER=alice\nPASSWORD=secret\n");
    // USER is left out so that reading this file after a.ini shows whether "alice" is dropped or
    // kept.
    Folder_.WriteFile("b.ini",
                      "; no user name here\r\n[VARNEL]\r\nURL=ftp://h/b\r\nPASSWORD=bpass\r\n");
    Folder_.WriteFile("other.ini", "[OTHER]\nURL=ftp://h/other\nUSER=olga\nPASSWORD=opass\n");
    Folder_.WriteFile("blank.ini", "[VARNEL]\nURL=\nUSER=\nPASSWORD=\n");
    // A path that exists but is a directory, as against the name missing.ini, which is never
    // created.
    Folder_.MakeFolder("folder.ini");
  }

  // "@name" stands for the file of that name in the test's folder.
  std::vector<std::string> Resolve(std::vector<std::string> arguments) const {
    // The list is a by-value copy, so the case table keeps its "@" names. "@a.ini" becomes the
    // folder's path plus "/a.ini"; options and empty arguments pass through unchanged.
    for (std::string& argument : arguments) {
      if (!argument.empty() && argument[0] == '@')
        argument = Folder_.Path() + "/" + argument.substr(1);
    }
    return arguments;
  }

  TemporaryDirectory Folder_;
  // Must stay declared before Writer_, which takes its descriptor from here: members are
  // initialised in declaration order.
  OutputPipe Output_;
  TLineWriter Writer_{Output_.WriteFd()};
};

TEST_F(VarnelArguments, BothPassesAndDefaultsGiveUrlUserAndPassword) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string url;
    std::string user;
    std::string password;
  };
  // Taken from the tool's own function, so the cases check when the default applies, not what its
  // text is.
  const std::string fallback = DefaultAnonymousPassword();
  // An option consumes the argument after it, so "-u -p x" makes "-p" the user and leaves "x"
  // unused. The name after -i is not consumed in this way: in "-i -i b.ini" the second -i still
  // loads the file, and in "-i -u bob" the -u still sets the user.
  const Case cases[] = {
      {"no arguments", {}, "", "anonymous", fallback},
      {"-u as the last argument", {"-u"}, "", "anonymous", fallback},
      {"a later empty -u wins", {"-u", "bob", "-u"}, "", "anonymous", fallback},
      {"-user is -u", {"-user", "bob"}, "", "bob", fallback},
      {"-URL is no option", {"-URL", "ftp://h/f"}, "", "anonymous", fallback},
      {"-urlx is -url", {"-urlx", "ftp://h/z"}, "ftp://h/z", "anonymous", fallback},
      {"-port is -p", {"-port", "2121"}, "", "anonymous", "2121"},
      {"an option takes the next argument whatever it is", {"-u", "-p", "x"}, "", "-p", fallback},
      {"settings file", {"-i", "@a.ini"}, "ftp://h/y", "alice", "secret"},
      {"-ini is -i", {"-ini", "@a.ini"}, "ftp://h/y", "alice", "secret"},
      {"-url after -i wins", {"-i", "@a.ini", "-url", "ftp://h/x"}, "ftp://h/x", "alice", "secret"},
      {"-url before -i wins",
       {"-url", "ftp://h/x", "-i", "@a.ini"},
       "ftp://h/x",
       "alice",
       "secret"},
      {"-u before -i wins", {"-u", "carol", "-i", "@a.ini"}, "ftp://h/y", "carol", "secret"},
      {"empty option values fall back to the defaults",
       {"-i", "@a.ini", "-u", "", "-p", ""},
       "ftp://h/y",
       "anonymous",
       fallback},
      {"empty -url empties the URL", {"-i", "@a.ini", "-url", ""}, "", "alice", "secret"},
      {"a second file replaces all three",
       {"-i", "@a.ini", "-i", "@b.ini"},
       "ftp://h/b",
       "anonymous",
       "bpass"},
      {"a file without the section gives the defaults",
       {"-i", "@a.ini", "-i", "@other.ini"},
       "",
       "anonymous",
       fallback},
      {"empty keys give the defaults", {"-i", "@blank.ini"}, "", "anonymous", fallback},
      {"a directory is not read",
       {"-i", "@a.ini", "-i", "@folder.ini"},
       "ftp://h/y",
       "alice",
       "secret"},
      {"a missing file is not read",
       {"-i", "@a.ini", "-i", "@missing.ini"},
       "ftp://h/y",
       "alice",
       "secret"},
      {"-i as the last argument", {"-i", "@a.ini", "-i"}, "ftp://h/y", "alice", "secret"},
      {"the name after -i is examined in its turn",
       {"-i", "-i", "@b.ini"},
       "ftp://h/b",
       "anonymous",
       "bpass"},
      {"the name after -i is tested as an option", {"-i", "-u", "bob"}, "", "bob", fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArgumentVector argv(Resolve(c.arguments));
    TVarnel run(argv.Count(), argv.Data(), Writer_);
    run.ReadSettingsFiles();
    run.ReadOptions();
    // Has to follow both passes, because it fills in whatever they left empty: an explicit empty
    // -u ends as "anonymous". The URL has no default and may stay empty.
    run.ApplyDefaults();
    EXPECT_EQ(run.Url(), c.url);
    EXPECT_EQ(run.Client().User(), c.user);
    EXPECT_EQ(run.Client().Password(), c.password);
    // Missing files, directories and unknown arguments are passed over without a word.
    EXPECT_EQ(Output_.Written(), "");
  }
}

// Settings files that a caller holds, by name, with the names the tool asked for.
class HeldSettingsFiles : public TSettingsFiles {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> asked;

  bool Read(const std::string& name, std::string& text) override {
    asked.push_back(name);
    const auto file = files.find(name);
    if (file == files.end()) return false;
    text = file->second;
    return true;
  }
};

TEST_F(VarnelArguments, SettingsFilesACallerHoldsReplaceTheFileSystem) {
  HeldSettingsFiles held;
  held.files["held.ini"] = "\xEF\xBB\xBF[VARNEL]\nURL=ftp://h/held\nUSER=hanna\nMAXTIME=7\n";
  // a.ini is on disk, and so is not there for a run that reads the caller's files.
  ArgumentVector argv(Resolve({"-i", "held.ini", "-i", "@a.ini", "-i"}));
  TVarnel run(argv.Count(), argv.Data(), Writer_);
  run.SetSettingsFiles(held);
  run.ReadSettingsFiles();
  EXPECT_EQ(run.Url(), "ftp://h/held");
  EXPECT_EQ(run.Client().User(), "hanna");
  EXPECT_EQ(run.Client().Password(), DefaultAnonymousPassword());
  EXPECT_EQ(run.MaxTimeSeconds(), 7);
  EXPECT_EQ(held.asked, (std::vector<std::string>{"held.ini", Folder_.Path() + "/a.ini", ""}));
}

TEST(VarnelSettings, MaxTimeIsAWholeNumberOfSecondsOrNoBound) {
  const std::pair<const char*, int32_t> cases[] = {
      {"1", 1},       {" 30 ", 30},       {"2147483", kMaxRunSeconds},
      {"2147484", 0}, {"0", 0},           {"-1", 0},
      {"+5", 0},      {"1.5", 0},         {"0x10", 0},
      {"", 0},        {"99999999999", 0}, {"3 s", 0},
  };
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(ParseMaxTimeSetting(text), seconds) << "\"" << text << "\"";
  }
}

// ApplyDefaults is not called here, so a password that nothing set shows as an empty string
// instead of the default.
TEST_F(VarnelArguments, PasswordOptionValueIsZeroedOnceCopied) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string password;
    // Indexes (counting the program as 0) of the arguments that must be all zero bytes afterwards.
    std::vector<size_t> zeroed;
  };
  // In the second case "one" is argument 2 and "two" argument 6; the earlier value is zeroed
  // although the later one wins.
  const Case cases[] = {
      {"one -p", {"-p", "secret"}, "secret", {2}},
      {"two password options", {"-pass", "one", "-u", "bob", "-p", "two"}, "two", {2, 6}},
      {"-p taken as the value of -u", {"-u", "-p", "x"}, "", {}},
      {"-p as the last argument", {"-u", "bob", "-p"}, "", {}},
      {"a settings file's password stays", {"-i", "@a.ini"}, "secret", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept apart from argv, which the tool overwrites, as the record of what each argument held
    // before the run.
    const std::vector<std::string> arguments = Resolve(c.arguments);
    ArgumentVector argv(arguments);
    TVarnel run(argv.Count(), argv.Data(), Writer_);
    run.ReadSettingsFiles();
    run.ReadOptions();
    EXPECT_EQ(run.Client().Password(), c.password);
    EXPECT_EQ(argv.Bytes(0), "varnel");
    // Index 0 is the program, which the list lacks, so argument i of argv matches element i - 1 of
    // the list.
    for (size_t i = 1; i <= arguments.size(); ++i) {
      SCOPED_TRACE("argument " + std::to_string(i));
      const bool zeroed = std::find(c.zeroed.begin(), c.zeroed.end(), i) != c.zeroed.end();
      const std::string& before = arguments[i - 1];
      EXPECT_EQ(argv.Bytes(i), zeroed ? std::string(before.size(), '\0') : before);
    }
  }
}

TEST_F(VarnelArguments, UrlSplitsIntoHostNameAndPath) {
  struct Case {
    const char* name;
    std::string url;
    std::string hostName;
    std::string path;
  };
  const std::string a592(592, 'a');
  // Puts the slash at character 527, past the last one split at 518, so the URL is treated as
  // having no slash and 512 letters become the path.
  const std::string h520(520, 'h');
  const Case cases[] = {
      {"file", "ftp://host/pub/a.bin", "host", "/pub/a.bin"},
      {"a port is part of the host name", "ftp://host:2121/f", "host:2121", "/f"},
      {"no slash after the host", "ftp://host", "", "host"},
      {"root directory", "ftp://h/", "h", "/"},
      {"directory", "ftp://h/a/b/", "h", "/a/b/"},
      {"empty host name before the slash", "ftp:///f", "", "/f"},
      {"the scheme is not looked at", "http://host/a", "", "/host/a"},
      {"empty", "", "", ""},
      {"five characters", "ftp:/", "", ""},
      {"six characters", "ftp://", "", ""},
      {"seven characters", "ftp://x", "", "x"},
      // Characters 7 to 518 are split: the host "h", its "/" and 510 of the 592 letters.
      {"600 characters", "ftp://h/" + a592, "h", "/" + std::string(510, 'a')},
      {"600 characters with the slash beyond the cut",
       "ftp://" + h520 + "/f" + std::string(72, 'f'), "", std::string(512, 'h')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArgumentVector argv({"-url", c.url});
    TVarnel run(argv.Count(), argv.Data(), Writer_);
    run.ReadSettingsFiles();
    run.ReadOptions();
    run.ApplyDefaults();
    run.SplitUrl();
    EXPECT_EQ(run.HostName(), c.hostName);
    EXPECT_EQ(run.Path(), c.path);
    // The URL itself stays whole for the "URL: " lines, and the port is never taken from it.
    EXPECT_EQ(run.Url(), c.url);
    EXPECT_EQ(run.Client().Port(), 21);
  }
}

// The location is printed as eight upper-case hexadecimal digits, so 0x1A2B gives 00001A2B. A full
// stop is added unless the message is empty or already ends with one, and the cut to 1,024 bytes
// comes last.
TEST(VarnelTopLevelReport, FollowsTheFormatTheFullStopRuleAndTheCut) {
  struct Case {
    const char* name;
    std::string className;
    uint32_t location;
    std::string message;
    std::string expected;
  };
  // The Shift_JIS pieces around the location: "がモジュール varnel の " and " で発生しました。\n".
  const std::string head = ReportHead("varnel");
  const std::string& tail = kReportTail;
  const std::string longMessage = std::string(1100, 'm');
  // Everything before the message for this class name and location 0. Its size in bytes sets the
  // message lengths below, so it must stay under 1,023 or the unsigned subtraction would wrap.
  const std::string prefix = "EIdSocketError" + head + "00000000" + tail;
  // A message that brings the report to 1,023 bytes before the "." and to 1,024 with it.
  const std::string fits(1023 - prefix.size(), 'f');
  // One byte more: the "." is the 1,025th byte and is cut away.
  const std::string overflows(fits.size() + 1, 'o');
  const Case cases[] = {
      {"full stop added", "EIdProtocolReplyError", 0x1A2B, "504 Not now",
       "EIdProtocolReplyError" + head + "00001A2B" + tail + "504 Not now."},
      {"message ends with a full stop", "EIdConnClosedGracefully", 0xDEADBEEF,
       "Connection Closed Gracefully.",
       "EIdConnClosedGracefully" + head + "DEADBEEF" + tail + "Connection Closed Gracefully."},
      {"empty message", "EInOutError", 0, "", "EInOutError" + head + "00000000" + tail},
      {"the report is cut to 1,024 bytes", "EIdSocketError", 0, longMessage,
       (prefix + longMessage).substr(0, 1024)},
      {"the full stop fits as byte 1,024", "EIdSocketError", 0, fits, prefix + fits + "."},
      {"the full stop is cut as byte 1,025", "EIdSocketError", 0, overflows, prefix + overflows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TopLevelReport(c.className, "varnel", c.location, c.message), c.expected);
  }
}

}  // namespace
}  // namespace varnel::test
