#include "support/PortLine.h"

#include <cstddef>

#include "varnel/net/SocketApi.h"

namespace varnel::test {

namespace {

constexpr std::string_view kCommand = "PORT ";
constexpr std::string_view kExtendedCommand = "EPRT ";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `line` begins with `command` in any letter case and goes on after it.
bool StartsWithCommand(std::string_view line, std::string_view command) {
  if (line.size() <= command.size()) return false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (Lower(line[i]) != Lower(command[i])) return false;
  }
  return true;
}

// The family field of EPRT for the address's text: "1" for dotted text, "2" for IPv6.
std::string FamilyField(const std::string& address) {
  socketapi::TAddress parsed;
  return socketapi::ParseAddress(address, parsed) && parsed.Family == socketapi::TFamily::IPv6
             ? "2"
             : "1";
}

// Where the port of a line that ParseEprtLine reads begins: after the third delimiter.
std::size_t EprtPortStart(std::string_view line) {
  const char delimiter = line[kExtendedCommand.size()];
  std::size_t at = kExtendedCommand.size();
  for (int delimiters = 0; delimiters < 3; ++at) {
    if (line[at] == delimiter) ++delimiters;
  }
  return at;
}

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

bool IsPortLine(std::string_view line) { return StartsWithCommand(line, kCommand); }

bool ParsePortLine(std::string_view line, std::string& address, int& port) {
  return IsPortLine(line) && ParsePortFields(line.substr(kCommand.size()), address, port);
}

std::string EprtLine(const std::string& address, int port) {
  return std::string(kExtendedCommand) + "|" + FamilyField(address) + "|" + address + "|" +
         std::to_string(port) + "|";
}

std::string ExtendedPassiveLine(int port) {
  return "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)\r\n";
}

bool IsEprtLine(std::string_view line) { return StartsWithCommand(line, kExtendedCommand); }

bool ParseEprtLine(std::string_view line, std::string& address, int& port) {
  if (!IsEprtLine(line)) return false;
  const std::string_view rest = line.substr(kExtendedCommand.size());
  const char delimiter = rest[0];
  if (delimiter < '!' || delimiter > '~' || (delimiter >= '0' && delimiter <= '9')) return false;
  // The three fields between four delimiters, the last delimiter ending the line.
  std::string_view fields[3];
  std::size_t start = 1;
  for (std::string_view& field : fields) {
    const std::size_t end = rest.find(delimiter, start);
    if (end == std::string_view::npos) return false;
    field = rest.substr(start, end - start);
    start = end + 1;
  }
  if (start != rest.size()) return false;
  const auto& [family, text, digits] = fields;
  socketapi::TAddress parsed;
  if (!socketapi::ParseAddress(std::string(text), parsed)) return false;
  // Family 2 is IPv6 text, an IPv4-mapped address among it.
  socketapi::TIP6 ip6;
  const bool ipv6 = socketapi::ParseIP6(std::string(text), ip6);
  if (family != (ipv6 ? "2" : "1")) return false;
  if (digits.empty() || digits.size() > 5) return false;
  int value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  address = std::string(text);
  port = value;
  return true;
}

std::string MaskedPortLine(const std::string& address) {
  return std::string(kCommand) + AddressFields(address) + ",*,*";
}

std::string MaskedEprtLine(const std::string& address) {
  return std::string(kExtendedCommand) + "|" + FamilyField(address) + "|" + address + "|*|";
}

std::vector<std::string> MaskPortLines(std::vector<std::string> transcript) {
  for (std::string& line : transcript) {
    std::string address;
    int port = 0;
    if (ParseEprtLine(line, address, port)) {
      // The command, the delimiters, the family and the address as sent.
      line = line.substr(0, EprtPortStart(line)) + "*" + line.back();
      continue;
    }
    if (!ParsePortLine(line, address, port)) continue;
    // The command as sent, then the address fields as sent: up to the fourth comma.
    std::size_t end = kCommand.size();
    for (int commas = 0; commas < 4; ++end) {
      if (line[end] == ',') ++commas;
    }
    line = line.substr(0, end) + "*,*";
  }
  return transcript;
}

}  // namespace varnel::test
