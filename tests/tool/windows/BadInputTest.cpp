// Careless input on Windows: its command line is short, and it has no FIFOs, mode bits or
// /dev/zero, so it adds no cases of its own to those every system has.

#include "tool/BadInputTest.h"

namespace varnel::test {

// A Windows command line holds at most 32,767 characters, the program's path included.
const std::size_t kLongUrl = 30000;

std::vector<InputCase> SystemInputCases() { return {}; }

}  // namespace varnel::test
