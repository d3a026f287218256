// The main of every test program: the process is set up as the tool's own main sets it up, and
// the socket service is started once for the test kit's own sockets, which may be made before any
// network component of the library exists. With --varnel_list_labels it only prints the program's
// ctest label declarations (support/TestLabels.h) and runs nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "support/TestLabels.h"

#include "varnel/net/SocketApi.h"
#include "varnel/runtime/StartUp.h"

int main(int argc, char** argv) {
  varnel::ExitOnCrash();
  varnel::PrepareStandardStreams();
  if (argc == 2 && std::strcmp(argv[1], "--varnel_list_labels") == 0) {
    varnel::test::PrintTestLabels(stdout);
    return 0;
  }
  if (const int32_t error = varnel::socketapi::Startup(); error != 0) {
    std::fprintf(stderr, "the socket service did not start: %d\n", static_cast<int>(error));
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  varnel::socketapi::Cleanup();
  return result;
}
