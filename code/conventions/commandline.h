// The command line of a tool, the addresses it names, and the one-line failures that end it.
#pragma once

#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <optional>

// Usage lines, filled with the program name as invoked.
constexpr const char* usagePort = "usage: %s port\n";
constexpr const char* usageDestination = "usage: %s destination port\n";
constexpr const char* usageTwoPorts = "usage: %s txt_port bin_port\n";

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed, so that no socket opened
// later takes the place of a standard stream. The first thing every tool does.
void guardStandardDescriptors();

// Room for the system's text of an error number, and for the end of a failure's line.
constexpr std::size_t errorTextSize = 160;
constexpr std::size_t failureEndSize = errorTextSize + 3;

// What follows WHAT on the line of every failure and diagnostic: ": ERROR TEXT" and the newline
// for a failed call (error: the errno it left), the newline alone for error 0.
std::array<char, failureEndSize> failureEnd(int error);

// The failure of a tool that holds no records (at start-up, or once its output itself has
// failed): its line on standard error, then the end of the process with status 1. Once the tool
// has records, failWithRecords and report (output.h) say a failure after them; the command line's
// refusals below, which hold the user's words, say theirs as failCall does.
[[noreturn]] void failCall(const char* what, int error = 0);

// Ends the process with the usage line unless argc is exactly expectedCount.
void checkArgCount(int argc, char* argv[], int expectedCount, const char* usage);

// The port number an argument spells as "%d" would scan it; ends the process if it spells none.
int parsePortNumber(const char* text);

// The first IPv4 address (network byte order) of a host entry the resolver gave; nothing when it
// gave none (the name is unknown) or one without an IPv4 address.
std::optional<in_addr_t> firstAddress(const hostent* host);

// The first IPv4 address (network byte order) of a host name or dotted quad, or ends the process.
in_addr_t resolveHost(const char* name);

// The wildcard address with a port, as receivers and servers bind it.
sockaddr_in wildcardAddr(int portNumber);

// A destination address from a resolved host and a port.
sockaddr_in destinationAddr(in_addr_t ipAddress, int portNumber);
