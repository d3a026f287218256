#include "support/ToolMessages.h"

#include "support/ToolCommand.h"

namespace varnel::test {

const std::string& ToolProgramName() {
  // The tool being run, which may be another build than the one built with the tests.
  static const std::string name = ToolCommand::FromEnvironment().ProgramName();
  return name;
}

}  // namespace varnel::test
