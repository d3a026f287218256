#include "fuzz/FuzzCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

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

std::vector<std::string> FolderEntries(int folder) {
  if (lseek(folder, 0, SEEK_SET) != 0) Fail("rewinding a folder", "errno " + std::to_string(errno));
  std::vector<std::string> names;
  alignas(8) char buffer[4096];
  while (true) {
    const long n = syscall(SYS_getdents64, folder, buffer, sizeof buffer);
    if (n < 0) Fail("reading a folder", "errno " + std::to_string(errno));
    if (n == 0) return names;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
}

namespace {

// Whether a descriptor's target is one the code under test opens: a memory file or a file of the
// fuzz targets' temporary folders (sockets are told by their type, not their name).
bool IsTargetFile(std::string_view name) {
  return name.substr(0, 7) == "/memfd:" || name.find("/varnel-fuzz-") != std::string_view::npos;
}

std::string LinkOf(int fd) {
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
}

// The open descriptors, read straight from the folder /proc/self/fd.
std::vector<int> OpenDescriptors() {
  const int folder = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) Fail("opening /proc/self/fd", "errno " + std::to_string(errno));
  std::vector<int> fds;
  for (const std::string& name : FolderEntries(folder)) {
    const int fd = std::atoi(name.c_str());
    if (fd != folder) fds.push_back(fd);
  }
  close(folder);
  return fds;
}

// Which of the descriptor numbers below `span` are open, in one system call: poll marks every
// number that is not open with POLLNVAL, and asked for no event it touches nothing. The entries
// are kept from call to call, as this runs after every input.
const std::vector<pollfd>& ProbeBelow(int span) {
  static std::vector<pollfd> entries;
  entries.resize(static_cast<size_t>(span));
  for (int fd = 0; fd < span; ++fd) entries[static_cast<size_t>(fd)] = pollfd{fd, 0, 0};
  if (poll(entries.data(), entries.size(), 0) < 0) {
    Fail("probing the open descriptors", "errno " + std::to_string(errno));
  }
  return entries;
}

// The numbers below `span` that are open, as ProbeBelow finds them.
std::vector<int> OpenBelow(int span) {
  std::vector<int> open;
  for (const pollfd& entry : ProbeBelow(span)) {
    if ((entry.revents & POLLNVAL) == 0) open.push_back(entry.fd);
  }
  return open;
}

// Whether exactly the numbers of `open` (ascending) are open below `span`, without building a list.
bool SameOpenBelow(int span, const std::vector<int>& open) {
  auto next = open.begin();
  for (const pollfd& entry : ProbeBelow(span)) {
    const bool isOpen = (entry.revents & POLLNVAL) == 0;
    const bool wasOpen = next != open.end() && *next == entry.fd;
    if (isOpen != wasOpen) return false;
    if (wasOpen) ++next;
  }
  return true;
}

// The descriptors the targets keep open from input to input.
std::vector<int>& KeptOpen() {
  static std::vector<int> kept;
  return kept;
}

// The most descriptors one input may hold open at once (with the short-lived ones of the fuzzer
// and the sanitizers): the probe looks that far past the count of those open. An input of these
// targets opens one at a time (a settings file written or read) and a sanitizer's report a pipe
// or two, so 16 leaves room; each number more is one more entry polled after every input.
constexpr int kProbeMargin = 16;

}  // namespace

void KeepOpenAcrossInputs(int fd) { KeptOpen().push_back(fd); }

void CheckNoDescriptorLeak() {
  // The full check below costs a system call for every open descriptor and more, after every
  // input. Most inputs leave the open numbers just as the last passed check saw them, which one
  // poll over the low numbers tells. A descriptor left open by the input was opened during it,
  // taking the lowest free number, which is at most the count of descriptors open at that moment:
  // those open at the last check (the fuzzer's and the sanitizers' own long-lived ones stay open,
  // their short-lived ones are closed again before an input ends) and the few the input and the
  // short-lived ones hold, so it lies below that count plus kProbeMargin, however high the
  // numbers the process inherited. It was free at the last check, so the set of open numbers
  // there differs, and the full check runs.
  static int span = 0;
  static std::vector<int> openAtLastPass;
  if (span > 0 && SameOpenBelow(span, openAtLastPass)) return;

  // Only the kinds of descriptor that the code under test opens are counted: the fuzzer and the
  // sanitizers open pipes and files of their own (the symbolizer, for one) at any time.
  //
  // This runs after every input, so the costly part, reading a descriptor's target by its name,
  // is done once per open file rather than once per input: a file is known by its device and
  // inode, which no other file can take while it stays open, and only the files still open at the
  // last check are remembered. Sockets are told by their type alone.
  static std::map<std::pair<dev_t, ino_t>, bool> known;
  std::map<std::pair<dev_t, ino_t>, bool> stillOpen;
  std::string open;
  const std::vector<int> descriptors = OpenDescriptors();
  for (const int fd : descriptors) {
    if (std::find(KeptOpen().begin(), KeptOpen().end(), fd) != KeptOpen().end()) continue;
    struct stat status {};
    if (fstat(fd, &status) != 0) continue;
    bool ours = S_ISSOCK(status.st_mode);
    if (!ours) {
      const std::pair<dev_t, ino_t> file(status.st_dev, status.st_ino);
      const auto seen = known.find(file);
      ours = seen != known.end() ? seen->second : IsTargetFile(LinkOf(fd));
      stillOpen.emplace(file, ours);
    }
    if (ours) open += " " + std::to_string(fd) + " -> " + LinkOf(fd);
  }
  known = std::move(stillOpen);
  if (!open.empty()) Fail("no descriptor leaked", "still open:" + open);
  span = static_cast<int>(descriptors.size()) + kProbeMargin;
  openAtLastPass = OpenBelow(span);
}

}  // namespace varnel::fuzz
