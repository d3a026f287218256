#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnel {

// Removes every leading and trailing byte with a value below 33: spaces and control characters.
// Bytes from 128 up are text and stay.
std::string Trim(std::string_view s);
// The same, done to the text itself: no copy when nothing or only an end is trimmed.
void TrimInPlace(std::string& s) noexcept;

// Whether two texts are the same with ASCII letters compared without regard to case; every other
// byte (those from 128 up too) must match exactly.
bool SameText(std::string_view a, std::string_view b) noexcept;

// Whether text begins with prefix, compared as SameText compares.
bool StartsWithText(std::string_view text, std::string_view prefix) noexcept;

// Converts decimal text: an optional '-' or '+', then one or more digits 0-9, nothing else (no
// blanks), with a value that fits a 32-bit signed integer. Raises EConvertError with the message
// "'<text>' は整数ではありません" (Shift_JIS bytes, the text quoted as given) otherwise.
int32_t StrToInt(std::string_view s);

// The same conversion without raising: gives false, leaving value untouched, where StrToInt would
// raise.
bool TryStrToInt(std::string_view s, int32_t& value);

// The decimal text of a number, with a leading '-' when it is negative.
std::string IntToStr(int64_t value);

// True only when name is an existing file that is not a directory, after following symbolic
// links. Special files (a FIFO, a device such as /dev/zero) count as existing; a name holding a
// zero byte names no file.
bool FileExists(const std::string& name);

// The part of a path after its last folder delimiter ('/', and on Windows also backslash and ':'),
// or the whole path when it holds none.
std::string ExtractFileName(std::string_view path);

}  // namespace varnel
