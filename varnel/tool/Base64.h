#pragma once

#include <cstdint>
#include <string>

#include "varnel/runtime/Stream.h"

namespace varnel {

// Base64 text of bytes: the standard 64-character alphabet (A-Z, a-z, 0-9, "+", "/"), "=" as the
// pad character and never a line break, however long the input.

// Characters of the Base64 text for n bytes: four for every started group of three bytes.
constexpr int64_t Base64Length(int64_t n) noexcept { return 4 * ((n + 2) / 3); }

// Encodes the n bytes at src into exactly Base64Length(n) characters at dst, without a terminator.
// The two ranges must not overlap. Uses the widest instructions the processor offers; the text is
// the same on every path.
void EncodeBase64To(const unsigned char* src, int64_t n, char* dst) noexcept;

// Encodes one group of 1 to 3 bytes at the input cursor into four characters at the output cursor,
// padding with "=" for a short group, and advances the input cursor by length and the output cursor
// by 4.
void EncodeBase64Group(const unsigned char*& input, char*& output, int length) noexcept;

// Reads at most count bytes from the stream at its position (the position advances by the bytes
// read) and gives their Base64 text; only the bytes actually read are encoded. Raises EOutOfMemory
// when the memory for the bytes or the text cannot be had; an error of the stream passes to the
// caller.
std::string EncodeBase64(TStream& stream, int64_t count);

namespace detail {

// The portable path of EncodeBase64To, for tests and benchmarks that compare it with the dispatched
// one; the text is the same.
void EncodeBase64ScalarTo(const unsigned char* src, int64_t n, char* dst) noexcept;

// Whether EncodeBase64To takes the AVX2 path on this processor.
bool Base64UsesAvx2() noexcept;

}  // namespace detail

}  // namespace varnel
