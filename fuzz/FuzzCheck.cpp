#include "fuzz/FuzzCheck.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace varnel::fuzz {

void Fail(std::string_view what, std::string_view details) {
  std::fprintf(stderr, "\n==varnel-fuzz== FINDING: %.*s\n", static_cast<int>(what.size()),
               what.data());
  if (!details.empty()) {
    std::fprintf(stderr, "==varnel-fuzz== %.*s\n", static_cast<int>(details.size()),
                 details.data());
  }
  std::fflush(stderr);
  std::abort();
}

std::string Printable(std::string_view bytes, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "\"";
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 32 && c < 127 && c != '\\' && c != '"') {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  text += "\"";
  if (bytes.size() > limit) text += "... (" + std::to_string(bytes.size()) + " bytes)";
  return text;
}

void CheckNoDescriptorLeak() {
  // Only the kinds of descriptor that the code under test opens are counted: the fuzzer and the
  // sanitizers open pipes and files of their own (the symbolizer, for one) at any time.
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) Fail("opening /proc/self/fd");
  std::string open;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    const std::string_view name(target, n > 0 ? static_cast<size_t>(n) : 0);
    if (name.substr(0, 7) == "socket:" || name.substr(0, 7) == "/memfd:" ||
        name.find("/varnel-fuzz-") != std::string_view::npos) {
      open += std::string(" ") + entry->d_name + " -> " + std::string(name);
    }
  }
  closedir(folder);
  if (!open.empty()) Fail("no descriptor leaked", "still open:" + open);
}

}  // namespace varnel::fuzz
