#include "support/ToolCommand.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace varnel::test {

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

ToolCommand::ToolCommand(std::string program) : Program_(std::move(program)) {}

const ToolCommand& ToolCommand::FromEnvironment() {
  static const ToolCommand command = [] {
    const std::string given = Environment("VARNEL_TOOL");
    ToolCommand tool(given.empty() ? std::string(VARNEL_TOOL_PATH) : given);
    tool.Wrapper_ = Words(Environment("VARNEL_TOOL_WRAPPER"));
    if (const std::string slowdown = Environment("VARNEL_TOOL_SLOWDOWN"); !slowdown.empty()) {
      tool.Slowdown_ = std::atoi(slowdown.c_str());
      // A bound made shorter or zero would fail every case for a reason of the setting's own.
      if (tool.Slowdown_ < 1) throw std::invalid_argument("VARNEL_TOOL_SLOWDOWN: " + slowdown);
    }
    return tool;
  }();
  return command;
}

std::string ToolCommand::ProgramName() const {
  // The tool names itself after the path it was started with, which is this one.
  return std::filesystem::path(Program_).filename().string();
}

ToolRun ToolCommand::Run(const std::vector<std::string>& arguments, ToolOptions options) const {
  options.boundMs = Stretched(options.boundMs);
  if (Wrapper_.empty()) return RunTool(Program_, arguments, options);
  std::vector<std::string> words(Wrapper_.begin() + 1, Wrapper_.end());
  words.push_back(Program_);
  words.insert(words.end(), arguments.begin(), arguments.end());
  return RunTool(Wrapper_.front(), words, options);
}

}  // namespace varnel::test
