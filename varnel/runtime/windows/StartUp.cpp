#include "varnel/runtime/StartUp.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

// Set by the linker: the image's DOS header, where the image begins.
extern "C" IMAGE_DOS_HEADER __ImageBase;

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

const void* ProgramImageStart() noexcept { return &__ImageBase; }

}  // namespace varnel
