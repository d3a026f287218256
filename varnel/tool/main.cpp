/*
 * Prepares the process, then exits with RunVarnel's result.
 */
#include "varnel/runtime/LineWriter.h"
#include "varnel/runtime/StartUp.h"
#include "varnel/tool/Varnel.h"

int main(int argc, char** argv) {
  varnel::ExitOnCrash();
  varnel::PrepareStandardStreams();
  // Must outlive the run, which keeps a reference.
  varnel::TLineWriter output(1);
  return varnel::RunVarnel(argc, argv, output);
}
