// The tool's two passes over its arguments, the defaults and the URL split, up to but not
// including the connection.
//
// The input is cut at the first four zero bytes in a row: what comes before is the argument list
// (cut at every zero byte, as a command line holds no zero byte); after it come the contents of
// settings files, again separated by four zero bytes, given in turn to the distinct names that
// follow an argument beginning with "-i". The tool reads them from memory (its settings files are
// a seam of their own; the reading of real files is the settings target's and the tool tests'),
// and the run takes place in an empty folder of its own, which it must leave empty. A name that
// got no content names no file.
//
// The files asked for must be the names after each argument beginning with "-i", in order (the
// empty name after a last "-i"). The URL, user name and password must be those of a plain reading
// of the passes (a settings file replaces all three, each missing key by its default; options come
// after and win; an empty user or password takes the default); each password given with -p must
// be wiped from the argument list; the URL from its 7th character, at most 512 characters of it,
// must split at its first "/" into the host name before it and the path from it (all of it the
// path when there is none, with an empty host name), and a host name of IPv6 text in brackets, as
// the system reads IPv6 text, loses the brackets. Nothing may be written, anywhere.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/SettingsModel.h"
#include "varnel/runtime/Exception.h"
#include "varnel/runtime/LineWriter.h"
#include "varnel/tool/SettingsFiles.h"
#include "varnel/tool/Varnel.h"

namespace varnel::fuzz {
namespace {

const std::string_view kSeparator("\0\0\0\0", 4);

// The folder every run takes place in (by name and open, kept open from input to input), and the
// folder the fuzzer was started in.
std::string Folder;
int RunFolder = -1;
int StartFolder = -1;

void RemoveFolder() {
  if (!Folder.empty()) rmdir(Folder.c_str());
}

// Compared byte by byte, not with memcmp: the fuzzer hooks every memcmp to learn the values the
// code under test compares, and the target's own comparisons would only crowd those out.
bool StartsWith(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (text[i] != prefix[i]) return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  // Counted first: growing the list piece by piece cost more than the splitting, under the
  // sanitizer's allocator, for inputs of hundreds of arguments.
  size_t count = 1;
  for (size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, at + separator.size())) {
    ++count;
  }
  std::vector<std::string_view> pieces;
  pieces.reserve(count);
  while (true) {
    const size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + separator.size());
  }
}

// Settings files held in memory, by name, with every name the tool asked for.
class TMemorySettingsFiles : public TSettingsFiles {
 public:
  void Add(const std::string& name, std::string_view text) { Files_.emplace(name, text); }
  bool Has(const std::string& name) const { return Files_.count(name) != 0; }
  const std::vector<std::string>& Asked() const noexcept { return Asked_; }

  bool Read(const std::string& name, std::string& text) override {
    Asked_.push_back(name);
    const auto file = Files_.find(name);
    if (file == Files_.end()) return false;
    text.assign(file->second);
    return true;
  }

 private:
  std::map<std::string, std::string_view> Files_;
  std::vector<std::string> Asked_;
};

struct TExpected {
  std::string Url;
  std::string User;
  std::string Password;
};

// What a settings file with the content gives the run: the plain reading of the content, not a
// second reading of the file, as the tool's own reading is what is checked and the settings target
// holds the reader to the same model.
TExpected SettingsOf(std::string_view content) {
  const std::vector<TModelLine> settings = ParseSettingsModel(content);
  const auto value = [&settings](std::string_view key, const std::string& otherwise) {
    const std::string* found = LookupSettingModel(settings, "VARNEL", key);
    return found != nullptr ? *found : otherwise;
  };
  return {value("URL", ""), value("USER", "anonymous"),
          value("PASSWORD", DefaultAnonymousPassword())};
}

// The passes as the tool documents them, with `existing` the files that exist and what each gives.
TExpected ExpectedRun(const std::vector<std::string_view>& arguments,
                      const std::map<std::string, TExpected, std::less<>>& existing) {
  TExpected run;
  const size_t count = arguments.size();
  const auto argument = [&](size_t i) { return i < count ? arguments[i] : std::string_view(); };
  for (size_t i = 0; i < count; ++i) {
    if (!StartsWith(arguments[i], "-i")) continue;
    const auto file = existing.find(argument(i + 1));
    if (file != existing.end()) run = file->second;
  }
  for (size_t i = 0; i < count; ++i) {
    if (StartsWith(arguments[i], "-url")) {
      run.Url = argument(++i);
    } else if (StartsWith(arguments[i], "-u")) {
      run.User = argument(++i);
    } else if (StartsWith(arguments[i], "-p")) {
      run.Password = argument(++i);
    }
  }
  if (run.User.empty()) run.User = "anonymous";
  if (run.Password.empty()) run.Password = DefaultAnonymousPassword();
  return run;
}

// The host name the URL's text before its first "/" gives: the text, or, when it is IPv6 text (as
// the system reads it) in brackets, the text inside them.
std::string HostOf(const std::string& text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    const std::string inside = text.substr(1, text.size() - 2);
    in6_addr address{};
    if (inside.find('\0') == std::string::npos &&
        inet_pton(AF_INET6, inside.c_str(), &address) == 1) {
      return inside;
    }
  }
  return text;
}

// The indexes (counting the program as 0) of the arguments that the option pass takes as a
// password.
std::vector<size_t> PasswordIndexes(const std::vector<std::string_view>& arguments) {
  std::vector<size_t> indexes;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (StartsWith(arguments[i], "-url") || StartsWith(arguments[i], "-u")) {
      ++i;
    } else if (StartsWith(arguments[i], "-p")) {
      if (++i < arguments.size()) indexes.push_back(i + 1);
    }
  }
  return indexes;
}

void RunArguments(std::string_view input) {
  const std::vector<std::string_view> parts = Split(input, kSeparator);
  // Views of the input, which outlives the run.
  const std::vector<std::string_view> arguments = Split(parts[0], std::string_view("\0", 1));
  if (fchdir(RunFolder) != 0) Fail("entering the run's folder", Folder);
  // Each file, with what it gives the run: read once here however often it is named.
  TMemorySettingsFiles files;
  std::map<std::string, TExpected, std::less<>> existing;
  std::vector<std::string> asked;
  size_t nextContent = 1;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!StartsWith(arguments[i], "-i")) continue;
    const std::string name(i + 1 < arguments.size() ? arguments[i + 1] : std::string_view());
    asked.push_back(name);
    if (name.empty() || files.Has(name) || nextContent >= parts.size()) continue;
    const std::string_view content = parts[nextContent++];
    files.Add(name, content);
    existing[name] = SettingsOf(content);
  }

  // Put in words only when a check fails.
  const auto inputText = [&arguments] {
    std::string text = "arguments";
    for (const std::string_view argument : arguments) text += " " + Printable(argument, 60);
    return text;
  };
  const TExpected expected = ExpectedRun(arguments, existing);

  // The argument vector as main gets it: the program, then the arguments, each ended by a zero
  // byte, one after another in one block, as the system lays them out. The block is checked
  // whole afterwards, so a stray write into a neighbour of a password is found too.
  std::string block("varnel", 7);
  std::vector<size_t> starts;
  starts.reserve(arguments.size() + 1);
  starts.push_back(0);
  for (const std::string_view argument : arguments) {
    starts.push_back(block.size());
    block.append(argument).push_back('\0');
  }
  const std::string given = block;
  std::vector<char*> argv;
  argv.reserve(starts.size() + 1);
  for (const size_t start : starts) argv.push_back(block.data() + start);
  argv.push_back(nullptr);

  // Nothing before the connection writes a line: the writer has no descriptor to write to.
  TLineWriter output(-1);
  {
    TVarnel run(static_cast<int>(starts.size()), argv.data(), output);
    run.SetSettingsFiles(files);
    try {
      run.ReadSettingsFiles();
      run.ReadOptions();
      run.ApplyDefaults();
      run.SplitUrl();
    } catch (const Exception& e) {
      Fail("the steps before the connection raise nothing",
           inputText() + ": " + e.ClassName() + " " + Printable(e.Message()));
    }
    VARNEL_FUZZ_CHECK(run.Url() == expected.Url, inputText() + ": URL " + Printable(run.Url()) +
                                                     " expected " + Printable(expected.Url));
    VARNEL_FUZZ_CHECK(run.Client().User() == expected.User,
                      inputText() + ": user " + Printable(run.Client().User()) + " expected " +
                          Printable(expected.User));
    VARNEL_FUZZ_CHECK(run.Client().Password() == expected.Password,
                      inputText() + ": password " + Printable(run.Client().Password()) +
                          " expected " + Printable(expected.Password));

    const std::string& url = run.Url();
    const std::string kept = url.size() > 6 ? url.substr(6, 512) : std::string();
    const std::string& host = run.HostName();
    const std::string& path = run.Path();
    const auto split = [&] {
      return inputText() + ": URL " + Printable(url) + " split into host " + Printable(host) +
             " and path " + Printable(path);
    };
    const size_t slash = kept.find('/');
    const std::string hostPart = slash == std::string::npos ? std::string() : kept.substr(0, slash);
    VARNEL_FUZZ_CHECK(host == HostOf(hostPart), split());
    VARNEL_FUZZ_CHECK(path == kept.substr(hostPart.size()), split());

    VARNEL_FUZZ_CHECK(files.Asked() == asked,
                      inputText() + ": asked for " + std::to_string(files.Asked().size()) +
                          " settings files, expected " + std::to_string(asked.size()));

    // Each password given with -p is zeroed where it stands, and nothing else changes.
    std::string wiped = given;
    for (const size_t index : PasswordIndexes(arguments)) {
      std::fill_n(wiped.begin() + static_cast<std::ptrdiff_t>(starts[index]),
                  arguments[index - 1].size(), '\0');
    }
    if (block != wiped) {
      // Argument `index` of the block `text`, with its zero byte.
      const auto word = [&starts](const std::string& text, size_t index) {
        const size_t end = index + 1 < starts.size() ? starts[index + 1] : text.size();
        return std::string_view(text).substr(starts[index], end - starts[index]);
      };
      const size_t at = static_cast<size_t>(
          std::mismatch(block.begin(), block.end(), wiped.begin()).first - block.begin());
      const size_t index = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), at) -
                                               starts.begin() - 1);
      Fail("only the passwords are wiped from the argument list",
           inputText() + ": argument " + std::to_string(index) + " is " +
               Printable(word(block, index)) + ", expected " + Printable(word(wiped, index)));
    }
  }

  const std::vector<std::string> left = FolderEntries(RunFolder);
  if (fchdir(StartFolder) != 0) Fail("leaving the run's folder", "errno " + std::to_string(errno));
  VARNEL_FUZZ_CHECK(left.empty(), inputText() + ": the run left " + std::to_string(left.size()) +
                                      " files in its empty folder, the first " +
                                      Printable(left.empty() ? std::string() : left[0]));
}

}  // namespace
}  // namespace varnel::fuzz

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  using namespace varnel::fuzz;
  // The run's empty folder, which the tool must leave empty: in a folder held in memory
  // (/dev/shm), so that nothing of the fuzzing reaches a disk; /tmp where the system has none.
  const char* root = access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(root) + "/varnel-fuzz-" + std::to_string(getpid()) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp", "errno " + std::to_string(errno));
  Folder = pattern;
  RunFolder = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (RunFolder < 0) Fail("opening the run's folder", "errno " + std::to_string(errno));
  KeepOpenAcrossInputs(RunFolder);
  StartFolder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (StartFolder < 0) Fail("opening the current folder", "errno " + std::to_string(errno));
  std::atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varnel::fuzz::RunArguments(std::string_view(reinterpret_cast<const char*>(data), size));
  varnel::fuzz::CheckNoDescriptorLeak();
  return 0;
}
