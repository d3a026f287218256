#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel {

// A reader of settings files in the sectioned key=value format:
//
//   ; a comment
//   [VARNEL]
//   URL = ftp://host/pub/
//   PASSWORD = "  spaces kept inside quotes  "
//
// The constructor reads the file once, front to back, so a pipe or FIFO serves as well as a plain
// file, and cuts it into its entries then, so that a lookup only compares names. It keeps at most
// kReadLimit bytes: whatever lies beyond is ignored, so that a device such as /dev/zero or a huge
// file cannot exhaust memory (a line cut by the limit ends there). A file that cannot be opened,
// or a directory, gives an empty reader; a read error keeps what was read before it. Nothing here
// raises for the file's sake. A source that is not a plain file (a pipe, a FIFO, a device) is read
// for at most `wait` milliseconds in all, so that a FIFO nobody writes to or a terminal cannot
// hold the reader up: what arrived by then is what the reader has.
//
// The format, line by line: lines end with LF or CR LF. Blanks (space and tab) around names and
// values are dropped. A line whose first non-blank byte is ';' or '#' is a comment. A line whose
// first non-blank byte is '[' opens the section named by what follows, up to the first ']' (or to
// the end of the line). Any other line holding '=' gives the key before its first '=' the value
// after it; a value wrapped in a matching pair of single or double quotes loses them, and is then
// cut to kMaxValueLength bytes. Other lines, and keys before the first section, are ignored. Every
// byte, a zero byte too, is just a byte.
class TIniFile {
 public:
  static constexpr int64_t kReadLimit = int64_t{4} << 20;
  static constexpr size_t kMaxValueLength = 2047;

  static constexpr int32_t kDefaultWait = 10000;

  explicit TIniFile(std::string fileName, int32_t wait = kDefaultWait);
  // A reader of settings already held in memory: `text` is what the file would hold (a byte-order
  // mark at its start is dropped as from a file, and only its first kReadLimit bytes count).
  static TIniFile FromText(std::string fileName, std::string text);
  // The bytes of a file as the constructor reads them: at most kReadLimit, from a source that is
  // not a plain file for at most `wait` milliseconds; none from a file that cannot be opened, or
  // a directory.
  static std::string ReadFileText(const std::string& fileName, int32_t wait = kDefaultWait);

  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const noexcept { return FileName_; }

  // The value of key in section, or defaultValue when the file has no such key there. Section and
  // key names are compared without regard to ASCII letter case. When a key occurs more than once
  // in the section, or the section more than once in the file, the first occurrence in the file
  // wins. A key present with an empty value gives the empty text.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view defaultValue) const;

 private:
  // One "key = value" line of a section, as views into Content_: the section's name, the key and
  // the value, trimmed, unquoted and cut as ReadString gives it.
  struct TEntry {
    std::string_view Section;
    std::string_view Key;
    std::string_view Value;
  };

  struct TFromText {};
  TIniFile(std::string fileName, std::string text, TFromText);

  // Cuts Content_ into Entries_, once, so that each ReadString only compares names.
  void IndexEntries();

  std::string FileName_;
  // The bytes read from the file, at most kReadLimit of them.
  std::string Content_;
  // Every entry of every section, in the order of the file.
  std::vector<TEntry> Entries_;
};

}  // namespace varnel
