#include "varnel/runtime/IniFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace varnel {
namespace {

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) noexcept {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char LowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameName(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

std::string_view Unquote(std::string_view value) noexcept {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Reads at most limit bytes from the descriptor into content, stopping early at the end of the
// file or at a read error. With a deadline, each read first waits for the descriptor to become
// readable, and the reading stops when the deadline passes.
void ReadBounded(int fd, std::string& content, size_t limit,
                 const std::chrono::steady_clock::time_point* deadline) {
  char buffer[64 * 1024];
  while (content.size() < limit) {
    if (deadline != nullptr) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            *deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return;
      pollfd entry{fd, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
    }
    const size_t wanted = std::min(sizeof buffer, limit - content.size());
    const ssize_t got = ::read(fd, buffer, wanted);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    content.append(buffer, static_cast<size_t>(got));
  }
}

}  // namespace

TIniFile::TIniFile(std::string fileName, int32_t wait) : FileName_(std::move(fileName)) {
  if (FileName_.find('\0') != std::string::npos) return;
  // Opened without blocking, so that a FIFO with no writer does not hold the open up; the wait
  // for its bytes is bounded below instead.
  const int fd = ::open(FileName_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;
  struct stat status {};
  // A directory is tested on the opened descriptor, so the check and the read see the same file.
  if (::fstat(fd, &status) == 0 && !S_ISDIR(status.st_mode)) {
    if (S_ISREG(status.st_mode)) {
      ReadBounded(fd, Content_, static_cast<size_t>(kReadLimit), nullptr);
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
      ReadBounded(fd, Content_, static_cast<size_t>(kReadLimit), &deadline);
    }
  }
  ::close(fd);
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
  const std::string_view content = Content_;
  bool inSection = false;
  size_t start = 0;
  while (start < content.size()) {
    size_t stop = content.find('\n', start);
    if (stop == std::string_view::npos) stop = content.size();
    std::string_view line = content.substr(start, stop - start);
    start = stop + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimBlanks(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      line.remove_prefix(1);
      inSection = SameName(TrimBlanks(line.substr(0, line.find(']'))), section);
      continue;
    }
    if (!inSection) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || !SameName(TrimBlanks(line.substr(0, equals)), key)) {
      continue;
    }
    const std::string_view value = Unquote(TrimBlanks(line.substr(equals + 1)));
    return std::string(value.substr(0, kMaxValueLength));
  }
  return std::string(defaultValue);
}

}  // namespace varnel
