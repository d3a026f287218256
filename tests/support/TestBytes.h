#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "varnel/runtime/MemoryStream.h"

namespace varnel::test {

// `size` bytes of a fixed pattern: every byte value occurs, and the pattern does not repeat with
// a short period, so that a chunk lost, sent twice or put in the wrong place shows in a compare.
std::string PatternBytes(std::size_t size);

// `size` bytes from a Mersenne Twister (std::mt19937) seeded with `seed`: the same seed always
// gives the same bytes, so a failure can be played again.
std::string RandomBytes(std::size_t size, uint32_t seed);

// `bytes` in Base64 (the standard alphabet, "=" padding) followed by CR LF: the line the tool
// prints for a file. Encoded here six bits at a time, independently of the tool's encoder, so that
// an expected output does not come from the code it checks.
std::string Base64Line(const std::string& bytes);

// Every byte a memory stream holds, whatever its position.
std::string StreamBytes(const TMemoryStream& stream);

}  // namespace varnel::test
