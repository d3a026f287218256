#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::fuzz {

// Ends the run as a finding: writes what did not hold and the details to standard error, then
// aborts, which libFuzzer records as a crash together with the input that led to it.
[[noreturn]] void Fail(std::string_view what, std::string_view details = {});

// The bytes as readable text: printable ASCII as it is, every other byte as \xNN, cut after
// `limit` bytes with a note of the full length.
std::string Printable(std::string_view bytes, size_t limit = 160);

// The names in the folder open as `folder` (not "." and ".."), read from its start straight from
// the system, without a directory stream, which would allocate a large buffer on every call.
std::vector<std::string> FolderEntries(int folder);

// Fails when a socket, a memory file or a file of the fuzz targets' temporary folders is still
// open. Call it at the end of every input, after everything that the input opened has gone.
void CheckNoDescriptorLeak();

// Leaves the descriptor out of CheckNoDescriptorLeak: the target itself keeps it open from input
// to input. Another descriptor on the same file is still counted.
void KeepOpenAcrossInputs(int fd);

}  // namespace varnel::fuzz

// Checks an invariant; on failure the condition's text and the details go to Fail.
#define VARNEL_FUZZ_CHECK(condition, details)                      \
  do {                                                             \
    if (!(condition)) ::varnel::fuzz::Fail(#condition, (details)); \
  } while (false)
