// The parts of the socket calls' interface that need no system call, the same on every system.
#include "varnel/net/SocketApi.h"

namespace varnel::socketapi {

std::string FormatIP(uint32_t ip) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string((ip >> shift) & 0xFF);
  }
  return text;
}

// Four parts of 1 to 3 decimal digits, each at most 255 and without a leading zero, as the systems'
// own address parsers take them.
bool ParseIP(const std::string& text, uint32_t& ip) noexcept {
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    uint32_t number = 0;
    while (i < text.size() && i - start < 4 && text[i] >= '0' && text[i] <= '9') {
      number = number * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || digits > 3 || number > 255 || (digits > 1 && text[start] == '0')) {
      return false;
    }
    value = value << 8 | number;
  }
  if (i != text.size()) return false;
  ip = value;
  return true;
}

}  // namespace varnel::socketapi
