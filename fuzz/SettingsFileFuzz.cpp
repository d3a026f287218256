// The settings-file reader, given any bytes as a file.
//
// The input is the whole file, held in an anonymous memory file and opened by its /proc name as
// the tool opens a settings file. For the tool's three keys of section VARNEL, and for sections
// and keys named in the file itself (asked in other letter cases too), ReadString must give what
// a plain reading of the format gives (a UTF-8 byte-order mark at the start is no part of the
// first line; lines end with LF or CR LF; blanks are spaces and tabs; ';' and '#' start comments;
// "[name" up to "]" opens a section; the first "key = value" of a section wins, the first such
// section too; a value in matching quotes loses them and is cut to 2,047 bytes; the default when
// the key is missing). No value may be longer than 2,047 bytes or hold a LF, and asking twice
// gives the same.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "varnel/runtime/IniFile.h"
#include "varnel/runtime/SysUtils.h"

namespace varnel::fuzz {
namespace {

constexpr size_t kMaxValue = 2047;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Blankless(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string Upper(std::string_view s) {
  std::string upper(s);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// One line of the file, classified.
struct TLine {
  enum class TKind { Other, Section, Entry } Kind = TKind::Other;
  std::string Name;  // the section's or key's name, in lower case
  std::string Value;
};

std::vector<TLine> ParseFile(std::string_view content) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (content.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    content.remove_prefix(kByteOrderMark.size());
  }
  std::vector<TLine> parsed;
  while (!content.empty()) {
    const size_t lf = content.find('\n');
    std::string_view raw = content.substr(0, lf);
    content = lf == std::string_view::npos ? std::string_view() : content.substr(lf + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = Blankless(raw);
    TLine entry;
    if (line.empty() || line[0] == ';' || line[0] == '#') {
      // A comment or a blank line.
    } else if (line[0] == '[') {
      entry.Kind = TLine::TKind::Section;
      const std::string_view rest = line.substr(1);
      entry.Name = Lower(Blankless(rest.substr(0, rest.find(']'))));
    } else if (const size_t equals = line.find('='); equals != std::string_view::npos) {
      entry.Kind = TLine::TKind::Entry;
      entry.Name = Lower(Blankless(line.substr(0, equals)));
      std::string_view value = Blankless(line.substr(equals + 1));
      if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
        value = value.substr(1, value.size() - 2);
      }
      entry.Value = std::string(value.substr(0, kMaxValue));
    }
    parsed.push_back(std::move(entry));
  }
  return parsed;
}

// The value the file gives the key in the section, or null when it gives none.
const std::string* Lookup(const std::vector<TLine>& lines, std::string_view section,
                          std::string_view key) {
  const std::string wantSection = Lower(section);
  const std::string wantKey = Lower(key);
  bool inside = false;
  for (const TLine& line : lines) {
    if (line.Kind == TLine::TKind::Section) inside = line.Name == wantSection;
    if (line.Kind == TLine::TKind::Entry && inside && line.Name == wantKey) return &line.Value;
  }
  return nullptr;
}

// An anonymous file holding the bytes; closed when this goes.
class TMemoryFile {
 public:
  explicit TMemoryFile(std::string_view bytes) : Fd_(memfd_create("settings", MFD_CLOEXEC)) {
    if (Fd_ < 0) Fail("memfd_create", "errno " + std::to_string(errno));
    size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = write(Fd_, bytes.data() + written, bytes.size() - written);
      if (n <= 0) Fail("writing the memory file", "errno " + std::to_string(errno));
      written += static_cast<size_t>(n);
    }
  }
  TMemoryFile(const TMemoryFile&) = delete;
  TMemoryFile& operator=(const TMemoryFile&) = delete;
  ~TMemoryFile() { close(Fd_); }

  std::string Name() const { return "/proc/self/fd/" + std::to_string(Fd_); }

 private:
  int Fd_;
};

void ReadSettings(std::string_view input) {
  const std::vector<TLine> lines = ParseFile(input);
  const TMemoryFile file(input);
  VARNEL_FUZZ_CHECK(FileExists(file.Name()), "the memory file does not exist");
  const TIniFile settings(file.Name());

  std::vector<std::string> sections = {"VARNEL"};
  std::vector<std::string> keys = {"URL", "USER", "PASSWORD"};
  for (const TLine& line : lines) {
    if (line.Kind == TLine::TKind::Section && sections.size() < 4) sections.push_back(line.Name);
    if (line.Kind == TLine::TKind::Entry && keys.size() < 7) keys.push_back(line.Name);
  }
  // A default longer than any value, which must come back whole; the reads that only repeat the
  // first ask with a short one of their own, which stands for it, so that a missing key does not
  // cost a copy of the long one each time.
  static const std::string defaultValue(kMaxValue + 100, '\x01');
  const std::string_view repeatDefault("\x02", 1);
  for (const std::string& section : sections) {
    for (const std::string& key : keys) {
      const std::string* found = Lookup(lines, section, key);
      const std::string& expected = found != nullptr ? *found : defaultValue;
      const std::string value = settings.ReadString(section, key, defaultValue);
      // Built only when a check fails.
      const auto where = [&] {
        return "[" + Printable(section) + "] " + Printable(key) + " of " + Printable(input) + ": ";
      };
      VARNEL_FUZZ_CHECK(value == expected,
                        where() + "gave " + Printable(value) + " expected " + Printable(expected));
      if (value != defaultValue) {
        VARNEL_FUZZ_CHECK(value.size() <= kMaxValue,
                          where() + "value of " + std::to_string(value.size()) + " bytes");
        VARNEL_FUZZ_CHECK(value.find('\n') == std::string::npos, where() + "value holds a LF");
      }
      const std::string_view again = value == defaultValue ? repeatDefault : value;
      VARNEL_FUZZ_CHECK(settings.ReadString(Upper(section), Lower(key), repeatDefault) == again,
                        where() + "letter case of the names matters");
      VARNEL_FUZZ_CHECK(settings.ReadString(section, key, repeatDefault) == again,
                        where() + "a second read differs");
    }
  }
}

}  // namespace
}  // namespace varnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varnel::fuzz::ReadSettings(std::string_view(reinterpret_cast<const char*>(data), size));
  varnel::fuzz::CheckNoDescriptorLeak();
  return 0;
}
