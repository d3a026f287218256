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
#include "fuzz/SettingsModel.h"
#include "varnel/runtime/IniFile.h"
#include "varnel/runtime/SysUtils.h"

namespace varnel::fuzz {
namespace {

// An anonymous file that holds one input at a time. It is made once and kept open from input to
// input (the descriptor check leaves it out): a memory file made and closed for every input cost
// the system a new file and its removal each time.
class TMemoryFile {
 public:
  TMemoryFile() : Fd_(memfd_create("settings", MFD_CLOEXEC)) {
    if (Fd_ < 0) Fail("memfd_create", "errno " + std::to_string(errno));
    KeepOpenAcrossInputs(Fd_);
  }
  TMemoryFile(const TMemoryFile&) = delete;
  TMemoryFile& operator=(const TMemoryFile&) = delete;

  // Makes the bytes the whole of the file.
  void Hold(std::string_view bytes) const {
    if (ftruncate(Fd_, 0) != 0) Fail("emptying the memory file", "errno " + std::to_string(errno));
    size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n =
          pwrite(Fd_, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
      if (n <= 0) Fail("writing the memory file", "errno " + std::to_string(errno));
      written += static_cast<size_t>(n);
    }
  }

  const std::string& Name() const noexcept { return Name_; }

 private:
  int Fd_;
  std::string Name_ = "/proc/self/fd/" + std::to_string(Fd_);
};

void ReadSettings(std::string_view input) {
  const std::vector<TModelLine> lines = ParseSettingsModel(input);
  static const TMemoryFile file;
  file.Hold(input);
  VARNEL_FUZZ_CHECK(FileExists(file.Name()), "the memory file does not exist");
  const TIniFile settings(file.Name());

  std::vector<std::string> sections = {"VARNEL"};
  std::vector<std::string> keys = {"URL", "USER", "PASSWORD"};
  for (const TModelLine& line : lines) {
    if (line.Kind == TModelLine::TKind::Section && sections.size() < 4)
      sections.push_back(line.Name);
    if (line.Kind == TModelLine::TKind::Entry && keys.size() < 7) keys.push_back(line.Name);
  }
  // A default longer than any value, which must come back whole; the reads that only repeat the
  // first ask with a short one of their own, which stands for it, so that a missing key does not
  // cost a copy of the long one each time.
  static const std::string defaultValue(kModelMaxValue + 100, '\x01');
  const std::string_view repeatDefault("\x02", 1);
  for (const std::string& section : sections) {
    for (const std::string& key : keys) {
      const std::string* found = LookupSettingModel(lines, section, key);
      const std::string& expected = found != nullptr ? *found : defaultValue;
      const std::string value = settings.ReadString(section, key, defaultValue);
      // Built only when a check fails.
      const auto where = [&] {
        return "[" + Printable(section) + "] " + Printable(key) + " of " + Printable(input) + ": ";
      };
      VARNEL_FUZZ_CHECK(value == expected,
                        where() + "gave " + Printable(value) + " expected " + Printable(expected));
      if (value != defaultValue) {
        VARNEL_FUZZ_CHECK(value.size() <= kModelMaxValue,
                          where() + "value of " + std::to_string(value.size()) + " bytes");
        VARNEL_FUZZ_CHECK(value.find('\n') == std::string::npos, where() + "value holds a LF");
      }
      const std::string_view again = value == defaultValue ? repeatDefault : value;
      VARNEL_FUZZ_CHECK(
          settings.ReadString(ModelUpper(section), ModelLower(key), repeatDefault) == again,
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
