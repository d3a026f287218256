#include "varnel/tool/SettingsFiles.h"

#include "varnel/runtime/IniFile.h"
#include "varnel/runtime/SysUtils.h"

namespace varnel {

bool TSettingsFiles::Read(const std::string& name, std::string& text) {
  // A file that exists but cannot be read still counts: it gives every setting its default.
  if (!FileExists(name)) return false;
  text = TIniFile::ReadFileText(name);
  return true;
}

}  // namespace varnel
