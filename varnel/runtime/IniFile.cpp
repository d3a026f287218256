#include "varnel/runtime/IniFile.h"

#include <algorithm>
#include <cerrno>

#include "varnel/runtime/Deadline.h"
#include "varnel/runtime/SysUtils.h"
#include "varnel/runtime/SystemFile.h"

namespace varnel {
namespace {

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) noexcept {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Unquote(std::string_view value) noexcept {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Reads at most limit bytes from the file into content, stopping early at the end of the file or
// at a read error. With a bounded deadline, each read waits only for what is left of it, and the
// reading stops when the deadline passes.
void ReadBounded(TSystemFile& file, std::string& content, size_t limit, const TDeadline& deadline) {
  char buffer[64 * 1024];
  while (content.size() < limit) {
    int wait = -1;
    if (deadline.Bounded()) {
      wait = deadline.MillisecondsLeft();
      if (wait == 0) return;
    }
    const size_t wanted = std::min(sizeof buffer, limit - content.size());
    const long got = file.ReadNext(buffer, wanted, wait);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    content.append(buffer, static_cast<size_t>(got));
  }
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

TIniFile::TIniFile(std::string fileName, int32_t wait)
    : TIniFile(fileName, ReadFileText(fileName, wait), TFromText{}) {}

TIniFile TIniFile::FromText(std::string fileName, std::string text) {
  return TIniFile(std::move(fileName), std::move(text), TFromText{});
}

TIniFile::TIniFile(std::string fileName, std::string text, TFromText)
    : FileName_(std::move(fileName)), Content_(std::move(text)) {
  if (Content_.size() > static_cast<size_t>(kReadLimit)) {
    Content_.resize(static_cast<size_t>(kReadLimit));
  }
  // Some editors begin a file with a UTF-8 byte-order mark; it is not part of the first line.
  if (Content_.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
    Content_.erase(0, kByteOrderMark.size());
  }
  IndexEntries();
}

std::string TIniFile::ReadFileText(const std::string& fileName, int32_t wait) {
  std::string text;
  // Opened without waiting, so that a FIFO with no writer does not hold the open up; the wait
  // for its bytes is bounded below instead.
  TSystemFile file(fileName, TSystemFile::TOpenWait::DoNotWait);
  if (!file.IsOpen()) return text;
  // A directory is told by the opened file, so the check and the read see the same file.
  const TSystemFile::TKind kind = file.Kind();
  if (kind == TSystemFile::TKind::Directory) return text;
  // A negative wait is no wait at all, never one without limit.
  const TDeadline deadline =
      kind == TSystemFile::TKind::Regular ? TDeadline() : TDeadline::After(std::max(wait, 0));
  ReadBounded(file, text, static_cast<size_t>(kReadLimit), deadline);
  return text;
}

void TIniFile::IndexEntries() {
  const std::string_view content = Content_;
  // At most one entry a line: room for those of a usual file at once, rather than growing the
  // list step by step; a file of many lines (4 MiB of line ends) grows it as its entries come.
  const size_t lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1;
  Entries_.reserve(std::min<size_t>(lines, 64));
  // Keys before the first section belong to none, not to a section named "".
  bool sectionBegun = false;
  std::string_view section;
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
      section = TrimBlanks(line.substr(0, line.find(']')));
      sectionBegun = true;
      continue;
    }
    const size_t equals = line.find('=');
    if (!sectionBegun || equals == std::string_view::npos) continue;
    const std::string_view value = Unquote(TrimBlanks(line.substr(equals + 1)));
    Entries_.push_back(
        {section, TrimBlanks(line.substr(0, equals)), value.substr(0, kMaxValueLength)});
  }
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view defaultValue) const {
  for (const TEntry& entry : Entries_) {
    if (SameText(entry.Key, key) && SameText(entry.Section, section)) {
      return std::string(entry.Value);
    }
  }
  return std::string(defaultValue);
}

}  // namespace varnel
