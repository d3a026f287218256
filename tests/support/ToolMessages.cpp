#include "support/ToolMessages.h"

#include <filesystem>

namespace varnel::test {

const std::string& ToolProgramName() {
  // The tool takes its name from the path it was started with, which the runners give as this one.
  static const std::string name = std::filesystem::path(VARNEL_TOOL_PATH).filename().string();
  return name;
}

}  // namespace varnel::test
