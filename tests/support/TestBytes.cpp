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

std::string StreamBytes(const TMemoryStream& stream) {
  return std::string(stream.Memory(), static_cast<std::size_t>(stream.Size()));
}

}  // namespace varnel::test
