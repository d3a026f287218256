#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::test {

// The address and port fields of a PORT command or a 227 reply: "h1,h2,h3,h4,p1,p2", the dotted
// IPv4 address with commas, then the port's high and low byte in decimal.
std::string PortFields(const std::string& address, int port);

// Reads fields as PortFields writes them: six decimal numbers of one to three digits, each 0 to
// 255, separated by commas and with nothing around them, the port not 0. Gives the dotted address
// and the port; false for anything else (and then leaves both as they were).
bool ParsePortFields(std::string_view fields, std::string& address, int& port);

// Whether `line` is a PORT command: the command in any letter case, a blank, then anything.
bool IsPortLine(std::string_view line);

// Reads a command line "PORT h1,h2,h3,h4,p1,p2" (the command in any letter case, one blank, then
// fields as ParsePortFields reads them); false for any other line.
bool ParsePortLine(std::string_view line, std::string& address, int& port);

// The PORT line that MaskPortLines makes of one that announces a port of `address`:
// "PORT h1,h2,h3,h4,*,*".
std::string MaskedPortLine(const std::string& address);

// The transcript with the port of every line that ParsePortLine reads shown as "*,*", since the
// port is the system's choice; the command and the address fields stay as they were sent. Every
// other line, a PORT line with bad fields among them, stays as it is.
std::vector<std::string> MaskPortLines(std::vector<std::string> transcript);

}  // namespace varnel::test
