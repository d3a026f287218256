/*
 * Sets descriptors 0 to 2 to binary, so line ends pass untranslated, and makes a crash end the
 * process with code 99, without a dialog.
 */
#include "varnel/runtime/StartUp.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

namespace varnel {

void PrepareStandardStreams() noexcept {
  for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
}

void ExitOnCrash() noexcept {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG {
    TerminateProcess(GetCurrentProcess(), 99);
    return EXCEPTION_EXECUTE_HANDLER;
  });
}

}  // namespace varnel
