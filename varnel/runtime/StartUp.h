#pragma once

namespace varnel {

// What every program of ours sets up first, in main, before it opens anything: the tool and the
// test programs alike. One implementation per system (runtime/posix/, runtime/windows/).

// Standard input, output and error as the tool needs them. POSIX: a descriptor among 0 to 2 that
// the program was started without is taken by /dev/null (else the first socket would get it, and
// report lines would go to the FTP server), and SIGPIPE is ignored, so that a reader that went away
// is a failed write, never a signal. Windows: the three are in binary mode, so that bytes pass
// unchanged (no LF becomes CR LF).
void PrepareStandardStreams() noexcept;

// A crash ends the program with exit code 99 and no dialog or debugger prompt. Without it, a crash
// under Wine has been seen to end with exit code 0. Nothing on POSIX, where a crash is a signal
// that the parent sees as such.
void ExitOnCrash() noexcept;

// The start of the program's image in memory: code locations given relative to it are the same
// from run to run of one build.
const void* ProgramImageStart() noexcept;

}  // namespace varnel
