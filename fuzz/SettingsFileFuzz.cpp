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

  // Makes the bytes the whole of the file: written over the last input's, then cut to their
  // length, so that the pages the file already has are used again rather than freed and had anew.
  void Hold(std::string_view bytes) const {
    size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n =
          pwrite(Fd_, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
      if (n <= 0) Fail("writing the memory file", "errno " + std::to_string(errno));
      written += static_cast<size_t>(n);
    }
    if (ftruncate(Fd_, static_cast<off_t>(bytes.size())) != 0) {
      Fail("cutting the memory file", "errno " + std::to_string(errno));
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
  // A missing key gives the default, whole, however long: no key can hold a line end, so no file
  // has this one, and its default is longer than any value.
  static const std::string longDefault(kModelMaxValue + 100, '\x01');
  VARNEL_FUZZ_CHECK(settings.ReadString("VARNEL", "\n", longDefault) == longDefault,
                    "a missing key's long default of " + Printable(input) + " is not whole");
  // Each name is asked three times, with two defaults of one byte: a value can equal at most one
  // of them, so a key found where it is missing, or missed where it is there, shows in one of
  // the asks, and no ask of a missing key copies a long default.
  const std::string_view firstDefault("\x01", 1);
  const std::string_view otherDefault("\x02", 1);
  for (const std::string& section : sections) {
    for (const std::string& key : keys) {
      const std::string* found = LookupSettingModel(lines, section, key);
      const std::string_view expected = found != nullptr ? std::string_view(*found) : firstDefault;
      const std::string_view expectedAgain =
          found != nullptr ? std::string_view(*found) : otherDefault;
      const std::string value = settings.ReadString(section, key, firstDefault);
      // Built only when a check fails.
      const auto where = [&] {
        return "[" + Printable(section) + "] " + Printable(key) + " of " + Printable(input) + ": ";
      };
      VARNEL_FUZZ_CHECK(value == expected,
                        where() + "gave " + Printable(value) + " expected " + Printable(expected));
      if (found != nullptr) {
        VARNEL_FUZZ_CHECK(value.size() <= kModelMaxValue,
                          where() + "value of " + std::to_string(value.size()) + " bytes");
        VARNEL_FUZZ_CHECK(value.find('\n') == std::string::npos, where() + "value holds a LF");
      }
      VARNEL_FUZZ_CHECK(
          settings.ReadString(ModelUpper(section), ModelLower(key), otherDefault) == expectedAgain,
          where() + "letter case of the names matters");
      VARNEL_FUZZ_CHECK(settings.ReadString(section, key, otherDefault) == expectedAgain,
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
