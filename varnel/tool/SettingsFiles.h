#pragma once

#include <string>

namespace varnel {

// Where the tool finds the settings file that a name after -i gives. This one is the file
// system: a name that gives no file, or gives a directory, gives none, and a file is read as
// TIniFile reads one (bounded in size, and in time when it is no plain file). A caller that holds
// the files elsewhere (in memory, for a test) overrides Read.
class TSettingsFiles {
 public:
  virtual ~TSettingsFiles() = default;

  // Whether there is a settings file of that name; when there is, `text` is what it holds.
  virtual bool Read(const std::string& name, std::string& text);
};

}  // namespace varnel
