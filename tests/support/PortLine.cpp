/*
 * Builds and reads the comma-separated address and port text of FTP's PORT command, and masks the
 * port in recorded lines. Reading goes in two layers, the command word first and then the six
 * fields, and masking relies on a full parse before it cuts the line by counting commas.
 */
#include "support/PortLine.h"

#include <cstddef>

namespace varnel::test {

namespace {

constexpr std::string_view kCommand = "PORT ";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The dotted address with commas for its dots.
std::string AddressFields(std::string address) {
  for (char& c : address) {
    if (c == '.') c = ',';
  }
  return address;
}

}  // namespace

// Port 50000 gives the fields 195 and 80, since 195 * 256 + 80 = 50000.
std::string PortFields(const std::string& address, int port) {
  return AddressFields(address) + "," + std::to_string(port / 256) + "," +
         std::to_string(port % 256);
}

bool ParsePortFields(std::string_view fields, std::string& address, int& port) {
  int values[6];
  std::size_t position = 0;
  for (int i = 0; i < 6; ++i) {
    std::size_t end = position;
    int value = 0;
    // At most three digits are taken, so value cannot pass 999; a fourth digit fails the comma or
    // end check below.
    while (end < fields.size() && end - position < 3 && fields[end] >= '0' && fields[end] <= '9') {
      value = value * 10 + (fields[end] - '0');
      ++end;
    }
    if (end == position || value > 255) return false;
    // Five fields end with a comma, the last one with the text.
    if (i < 5 ? end >= fields.size() || fields[end] != ',' : end != fields.size()) return false;
    values[i] = value;
    position = end + 1;
  }
  if (values[4] == 0 && values[5] == 0) return false;
  address = std::to_string(values[0]) + "." + std::to_string(values[1]) + "." +
            std::to_string(values[2]) + "." + std::to_string(values[3]);
  port = values[4] * 256 + values[5];
  return true;
}

bool IsPortLine(std::string_view line) {
  // Keeps line[i] below within the line; a bare "PORT " with nothing after it is no PORT line.
  if (line.size() <= kCommand.size()) return false;
  for (std::size_t i = 0; i < kCommand.size(); ++i) {
    if (Lower(line[i]) != Lower(kCommand[i])) return false;
  }
  return true;
}

bool ParsePortLine(std::string_view line, std::string& address, int& port) {
  return IsPortLine(line) && ParsePortFields(line.substr(kCommand.size()), address, port);
}

std::string MaskedPortLine(const std::string& address) {
  return std::string(kCommand) + AddressFields(address) + ",*,*";
}

std::vector<std::string> MaskPortLines(std::vector<std::string> transcript) {
  for (std::string& line : transcript) {
    std::string address;
    int port = 0;
    if (!ParsePortLine(line, address, port)) continue;
    // The command as sent, then the address fields as sent: up to the fourth comma.
    std::size_t end = kCommand.size();
    // The parse has proved that five commas exist, so the loop ends, with end just past the
    // fourth: "PORT 127,0,0,1," is kept.
    for (int commas = 0; commas < 4; ++end) {
      if (line[end] == ',') ++commas;
    }
    line = line.substr(0, end) + "*,*";
  }
  return transcript;
}

}  // namespace varnel::test
