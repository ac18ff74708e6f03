// Command line, addresses, datagram sockets and failure reporting shared by every tool.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "output.h"

// Largest piece of text one receive or one line read delivers.
constexpr std::size_t textSize = 256;
// A text buffer: a full receive of textSize bytes plus its terminating zero.
constexpr std::size_t textBufferSize = textSize + 1;
// Size handed to a line read: at most 255 bytes of text and the terminating zero.
constexpr std::size_t lineSize = 256;

// Usage lines, filled with the program name as invoked.
constexpr const char* usagePort = "usage: %s port\n";
constexpr const char* usageDestination = "usage: %s destination port\n";
constexpr const char* usageTwoPorts = "usage: %s txt_port bin_port\n";

// The two values that fill "%s:%d" in every record naming a peer.
struct PeerText {
  const char* address;  // dotted quad, valid until the next rendering
  int port;             // host byte order, 0 to 65535
};

// Ends the process with status 1 after "LABEL: system error text" on standard error.
[[noreturn]] void failCall(const char* label);

// Ends the process with the usage line unless argc is exactly expectedCount.
void checkArgCount(int argc, char* argv[], int expectedCount, const char* usage);

// The port number an argument spells as "%d" would scan it; ends the process if it spells none.
int parsePortNumber(const char* text);

// The first IPv4 address (network byte order) of a host name or dotted quad, if the resolver knows it.
std::optional<in_addr_t> lookUpHost(const char* name);

// The first IPv4 address (network byte order) of a host name or dotted quad, or ends the process.
in_addr_t resolveHost(const char* name);

// The peer of an IPv4 socket address as its records show it.
PeerText showPeer(const sockaddr_in& addr);

// The wildcard address with a port, as receivers and servers bind it.
sockaddr_in wildcardAddr(int portNumber);

// A destination address from a resolved host and a port.
sockaddr_in destinationAddr(in_addr_t ipAddress, int portNumber);

// An unbound datagram socket allowed to send to broadcast addresses.
int openDatagramSender();

// A datagram socket bound to every local interface on the port, broadcast allowed.
int openDatagramReceiver(int portNumber);

// recvfrom under the rule of every blocking call: records written out first if it would wait.
ssize_t receiveDatagram(Waits& waits, int udpSocket, void* data, std::size_t size, sockaddr_in& fromAddr);

// Receives a text datagram into msg and gives its length (at most 256 bytes); ends the process
// if the receive fails.
std::size_t receiveText(Waits& waits, int udpSocket, char (&msg)[textBufferSize], sockaddr_in& fromAddr);

// Ends the process after "4 bytes expected" (the records made written out first) unless a
// datagram of this length holds a whole integer.
void checkIntegerLength(Output& output, std::size_t length);

// Receives an integer datagram and yields its value in host byte order; ends the process if the
// receive fails, or after "4 bytes expected" if fewer than 4 bytes arrived.
int32_t receiveInteger(Waits& waits, int udpSocket, sockaddr_in& fromAddr);

// Datagrams taken from a socket many at a time and handed out one by one, so that a receiver
// under a flood spends one system call on a whole queue rather than one per datagram.
struct DatagramBatch {
  static constexpr int capacity = 64;
  std::array<std::array<char, textBufferSize>, capacity> data{};
  std::array<sockaddr_in, capacity> fromAddrs{};
  std::array<iovec, capacity> pieces{};
  std::array<mmsghdr, capacity> headers{};
  bool prepared = false;  // entries point at their buffers
  int count = 0;          // datagrams the last receive took
  int next = 0;           // the first of them not handed out yet
};

// One datagram of a batch: its first bytes and its sender.
struct Datagram {
  const char* data;
  std::size_t length;
  const sockaddr_in& fromAddr;
};

// The socket's next datagram (at most size bytes of it, size up to textSize), from the batch while
// it holds any; an empty batch is refilled with what is queued, and only when nothing is queued is
// the records written out before the wait. Ends the process if the receive fails.
Datagram nextDatagram(Waits& waits, int udpSocket, DatagramBatch& batch, std::size_t size);

// Copies a text without its terminating zero; gives its end.
char* putText(char* out, const char* text);

// Writes a peer as "ADDRESS:PORT", as showPeer renders it; gives its end.
char* putPeer(char* out, const sockaddr_in& addr);

// The longest "ADDRESS:PORT".
constexpr std::size_t peerSize = 21;

// Writes "from ADDRESS:PORT : " for a sender, as the receivers' records begin; gives its end.
// Done by hand because a receiver under a flood writes one such record per datagram.
char* putSenderPrefix(char* out, const sockaddr_in& fromAddr);

// Writes a number in decimal, as "%d" prints it; gives its end.
char* putDecimal(char* out, int64_t value);

// True when a descriptor fits in a readiness set.
bool fitsReadinessSet(int fd);

// Ends the process at start-up if select could not watch the descriptor (a parent left too many open).
void requireWatchable(int fd);

// Lines from a descriptor in the pieces a 256-byte fgets yields, without blocking reads.
struct LineReader {
  int fd;
  std::array<char, 4096> pending{};
  std::size_t begin = 0;
  std::size_t end = 0;
  bool ended = false;
};

// One read of whatever the descriptor holds; false once it has reached its end (or failed).
bool fillLines(LineReader& reader);

// Takes the next complete piece (a line, 255 bytes, or the rest at the end) into line.
bool nextPiece(LineReader& reader, char (&line)[textBufferSize]);

// True once the input has ended and every piece of it has been taken.
bool linesExhausted(const LineReader& reader);
