/*
 * Works on text byte by byte, without the locale: trimming, case-blind comparison, decimal
 * conversion and two path helpers. No state is kept, so calls need no order. StrToInt turns
 * TryStrToInt's false into an exception, so both accept the same texts. What depends on the
 * system, path delimiters and file existence, is asked of SystemFile.h.
 */
#include "varnel/runtime/SysUtils.h"

#include <algorithm>
#include <charconv>

#include "varnel/runtime/Exception.h"
#include "varnel/runtime/SystemFile.h"

namespace varnel {
namespace {

// Where char is signed, bytes from 128 up would compare as negative and be trimmed without the
// cast.
bool IsTrimmed(char c) noexcept { return static_cast<unsigned char>(c) < 33; }

char LowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

bool SameText(std::string_view a, std::string_view b) noexcept {
  // The sizes are compared first because std::equal is given no end for b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

bool StartsWithText(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

std::string Trim(std::string_view s) {
  size_t first = 0;
  size_t last = s.size();
  while (first < last && IsTrimmed(s[first])) ++first;
  while (last > first && IsTrimmed(s[last - 1])) --last;
  return std::string(s.substr(first, last - first));
}

void TrimInPlace(std::string& s) noexcept {
  size_t last = s.size();
  while (last > 0 && IsTrimmed(s[last - 1])) --last;
  // The end is cut before the front, so that erase has fewer bytes to move.
  s.resize(last);
  size_t first = 0;
  while (first < last && IsTrimmed(s[first])) ++first;
  s.erase(0, first);
}

bool TryStrToInt(std::string_view s, int32_t& value) {
  bool negative = false;
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  // The magnitude is gathered as a negative number, whose range reaches one further than the
  // positive one, so that -2147483648 needs no special case.
  constexpr int64_t kMin = INT32_MIN;
  int64_t result = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    result = result * 10 - (c - '0');
    // Checked after every digit, so the 64-bit result cannot overflow however long the text is.
    if (result < kMin) return false;
  }
  if (!negative) {
    // "2147483648" passes the check in the loop as -2147483648 and is refused here for want of the
    // minus.
    if (result < -int64_t{INT32_MAX}) return false;
    result = -result;
  }
  value = static_cast<int32_t>(result);
  return true;
}

int32_t StrToInt(std::string_view s) {
  int32_t value = 0;
  if (!TryStrToInt(s, value)) {
    // "' は整数ではありません" (is not an integer).
    throw EConvertError("'" + std::string(s) +
                        "' \x82\xcd\x90\xae\x90\x94\x82\xc5\x82\xcd\x82\xa0\x82\xe8\x82\xdc\x82\xb9"
                        "\x82\xf1");
  }
  return value;
}

std::string IntToStr(int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

bool FileExists(const std::string& name) { return ExistsAndIsNoDirectory(name); }

std::string ExtractFileName(std::string_view path) {
  // "a/b.txt" stops at start 2 and gives "b.txt"; "a/" gives an empty name.
  size_t start = path.size();
  while (start > 0 && !IsPathDelimiter(path[start - 1])) --start;
  return std::string(path.substr(start));
}

}  // namespace varnel
