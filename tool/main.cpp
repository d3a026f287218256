#include <signal.h>
#include <unistd.h>

#include "runtime/LineWriter.h"
#include "tool/Varnel.h"

int main(int argc, char** argv) {
  // A reader that goes away early must show up as a failed write, never as a signal.
  signal(SIGPIPE, SIG_IGN);
  varnel::TLineWriter output(STDOUT_FILENO);
  return varnel::RunVarnel(argc, argv, output);
}
