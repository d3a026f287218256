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

// The EPRT command a client sends for address:port: "EPRT |1|a.b.c.d|port|" for dotted text,
// "EPRT |2|address|port|" for IPv6 text, the address as given.
std::string EprtLine(const std::string& address, int port);

// The reply a server gives to EPSV for `port`, CR LF included:
// "229 Entering Extended Passive Mode (|||port|)\r\n".
std::string ExtendedPassiveLine(int port);

// Whether `line` is an EPRT command: the command in any letter case, a blank, then anything.
bool IsEprtLine(std::string_view line);

// Reads a command line "EPRT <d><family><d><address><d><port><d>": the command in any letter
// case, one blank, then four times one delimiter d (any character from "!" to "~" but a digit)
// around the family, "1" for dotted text or "2" for IPv6 text as MakeAddress reads it, the
// address and the port, one to five decimal digits naming 1 to 65535, and nothing after the last
// d. Gives the address as it was sent (the client's text, not made canonical) and the port; false
// for any other line (and then leaves both as they were).
bool ParseEprtLine(std::string_view line, std::string& address, int& port);

// The PORT line that MaskPortLines makes of one that announces a port of `address`:
// "PORT h1,h2,h3,h4,*,*".
std::string MaskedPortLine(const std::string& address);

// The EPRT line that MaskPortLines makes of EprtLine(address, port): "EPRT |2|::1|*|".
std::string MaskedEprtLine(const std::string& address);

// The transcript with the port of every line that ParsePortLine reads shown as "*,*", and that of
// every line that ParseEprtLine reads as "*", since the port is the system's choice; the command
// and the address stay as they were sent. Every other line, a PORT or EPRT line with bad fields
// among them, stays as it is.
std::vector<std::string> MaskPortLines(std::vector<std::string> transcript);

}  // namespace varnel::test
