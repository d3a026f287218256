#include "support/TestBytes.h"

#include <random>

namespace varnel::test {

std::string PatternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  // A step of 31 goes through every byte value in 256 bytes; the drift of one every 251 bytes
  // keeps each run of 256 from being the one before.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
  return bytes;
}

std::string RandomBytes(std::size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::string Base64Line(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4 + 2);
  const std::size_t bits = bytes.size() * 8;
  for (std::size_t bit = 0; bit < bits; bit += 6) {
    unsigned value = 0;
    for (std::size_t k = bit; k < bit + 6; ++k) {
      const unsigned set =
          k < bits ? (static_cast<unsigned char>(bytes[k / 8]) >> (7 - k % 8)) & 1u : 0u;
      value = value << 1 | set;
    }
    text += kAlphabet[value];
  }
  text.append((4 - text.size() % 4) % 4, '=');
  return text + "\r\n";
}

std::string StreamBytes(const TMemoryStream& stream) {
  return std::string(stream.Memory(), static_cast<std::size_t>(stream.Size()));
}

}  // namespace varnel::test
