// Random datagrams of every size into the receivers: each record exactly as the formats say,
// nothing lost, and only a short integer datagram ends a receiver.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>

#include "harness.h"
#include "stress.h"

using namespace harness;
using stress::figure;
using stress::uniform;

namespace {

constexpr int largestDatagram = 65507;

// Source addresses on loopback, so that the records show more than one sender.
const char* const senderAddresses[] = {"127.0.0.1", "127.0.0.2", "127.1.2.3", "127.255.255.254"};

// A datagram socket bound to a loopback address and a port the kernel picks.
Socket senderAt(const char* address) {
  Socket udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = loopback(0, address);
  if (bind(udp.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) throw std::runtime_error("bind sender");
  return udp;
}

// A random datagram of at least minSize bytes: the sizes that matter drawn often, the rest
// spread up to the largest, with and without zero bytes.
std::string randomDatagram(int minSize) {
  static const int edges[] = {0, 1, 2, 3, 4, 5, 255, 256, 257, largestDatagram};
  int size;
  switch (uniform(0, 3)) {
    case 0: size = edges[uniform(0, std::size(edges) - 1)]; break;
    case 1: size = uniform(0, 300); break;
    default: size = uniform(0, largestDatagram);
  }
  std::string bytes(static_cast<std::size_t>(std::max(size, minSize)), '\0');
  int kind = uniform(0, 2);  // 0: no zero byte, 1: any bytes, 2: no zero but one early on
  for (char& byte : bytes) byte = static_cast<char>(kind == 1 ? uniform(0, 255) : uniform(1, 255));
  if (kind == 2 && !bytes.empty()) bytes[static_cast<std::size_t>(uniform(0, std::min<int>(bytes.size(), 300) - 1))] = 0;
  return bytes;
}

// The text a receiver prints for a datagram: its first 256 bytes, up to the first zero byte.
std::string textOf(const std::string& bytes) {
  std::string kept = bytes.substr(0, 256);
  return kept.substr(0, kept.find('\0'));
}

// The value the first four bytes spell in network byte order.
int valueOf(const std::string& bytes) {
  uint32_t raw;
  memcpy(&raw, bytes.data(), sizeof raw);
  return static_cast<int>(ntohl(raw));
}

// One port of a receiver and the record it prints for a datagram from a sender.
struct Target {
  int port;
  int minSize;
  std::function<std::string(const char* address, int port, const std::string& bytes)> record;
};

std::string linecatchRecord(const char* address, int port, const std::string& bytes) {
  return format("from %s:%d : %s\n", address, port, textOf(bytes).c_str());
}
std::string numcatchRecord(const char* address, int port, const std::string& bytes) {
  return format("from %s:%d : %d\n", address, port, valueOf(bytes));
}
std::string textMessageRecord(const char* address, int port, const std::string& bytes) {
  return format("text message from %s:%d : %s\n", address, port, textOf(bytes).c_str());
}
std::string binaryValueRecord(const char* address, int port, const std::string& bytes) {
  return format("binary value from %s:%d : %d\n", address, port, valueOf(bytes));
}

// How many records of an output, read from the start, are the ones expected: records of the
// same port in order, records of different ports in any order.
int recordsMatched(const std::string& out, std::vector<std::deque<std::string>> expected) {
  int matched = 0;
  std::size_t at = 0;
  while (at < out.size()) {
    auto next = std::find_if(expected.begin(), expected.end(), [&](const std::deque<std::string>& records) {
      return !records.empty() && out.compare(at, records.front().size(), records.front()) == 0;
    });
    if (next == expected.end()) break;
    at += next->front().size();
    next->pop_front();
    ++matched;
  }
  return matched;
}

// What a spray of datagrams was made of.
struct Spray {
  int sent = 0, shortOnes = 0, withZeros = 0, overLong = 0, largest = 0, matched = 0;
  std::vector<std::deque<std::string>> expected;
};

// Sends random datagrams into a running receiver, in bursts that its socket can hold, waits
// for every record of a burst before the next, and counts the records that are exact.
Spray sprayDatagrams(Tool& receiver, const std::vector<Target>& targets, int count) {
  std::vector<Socket> senders;
  for (const char* address : senderAddresses) senders.push_back(senderAt(address));
  Spray spray;
  spray.expected.resize(targets.size());
  std::size_t expectedLength = 0;
  constexpr std::size_t burstBudget = 96 * 1024;  // well inside the receive buffer of one socket
  while (spray.sent < count) {
    std::size_t burst = 0;
    while (spray.sent < count && burst < burstBudget) {
      std::size_t which = static_cast<std::size_t>(uniform(0, static_cast<int>(targets.size()) - 1));
      const Target& target = targets[which];
      std::string bytes = randomDatagram(target.minSize);
      std::size_t from = static_cast<std::size_t>(uniform(0, std::size(senderAddresses) - 1));
      sendDatagram(senders[from].fd(), target.port, bytes);
      std::string record = target.record(senderAddresses[from], localPort(senders[from].fd()), bytes);
      expectedLength += record.size();
      spray.expected[which].push_back(record);
      burst += bytes.size() + 1024;
      ++spray.sent;
      spray.shortOnes += bytes.size() < 4;
      spray.withZeros += bytes.find('\0') != std::string::npos;
      spray.overLong += bytes.size() > 256;
      spray.largest = std::max<int>(spray.largest, bytes.size());
    }
    if (!receiver.waitOutput([&](const std::string& out) { return out.size() >= expectedLength; })) break;
  }
  spray.matched = recordsMatched(receiver.out(), spray.expected);
  return spray;
}

// Checks and reports a spray into a receiver that must still be running afterwards.
void expectAllRecorded(Tool& receiver, const Spray& spray, const std::string& name) {
  std::size_t expectedLength = 0;
  for (const auto& records : spray.expected)
    for (const std::string& record : records) expectedLength += record.size();
  bool running = receiver.running();
  figure(format("%s random datagrams: %d sent (0 to %d bytes; %d under 4 bytes, %d with zero bytes, "
                "%d over 256 bytes), %d records exact, %d lost or wrong, %s",
                name.c_str(), spray.sent, spray.largest, spray.shortOnes, spray.withZeros, spray.overLong,
                spray.matched, spray.sent - spray.matched, running ? "still running" : "ENDED"));
  EXPECT_EQ(spray.matched, spray.sent);
  EXPECT_EQ(receiver.out().size(), expectedLength) << "more output than records";
  EXPECT_TRUE(running) << receiver.err();
  EXPECT_EQ(receiver.err(), "");
}

// A receiver started on ports the system chose, once it is bound to all of them: their numbers
// in `ports`.
std::unique_ptr<Tool> startReceiver(const char* name, int count, std::vector<int>& ports) {
  auto receiver = std::make_unique<Tool>(name, std::vector<std::string>(static_cast<std::size_t>(count), "0"));
  ports.clear();
  for (int nth = 0; nth < count; ++nth) ports.push_back(boundPort(*receiver, SOCK_DGRAM, nth));
  for (int port : ports) EXPECT_NE(port, -1) << receiver->err();
  return receiver;
}

TEST(RandomDatagrams, LinecatchRecordsEveryOneExactly) {
  SKIP_UNLESS_BUILT("linecatch");
  std::vector<int> ports;
  auto receiver = startReceiver("linecatch", 1, ports);
  expectAllRecorded(*receiver, sprayDatagrams(*receiver, {{ports[0], 0, linecatchRecord}}, 2000), "linecatch");
}

TEST(RandomDatagrams, NumcatchRecordsEveryOneExactly) {
  SKIP_UNLESS_BUILT("numcatch");
  std::vector<int> ports;
  auto receiver = startReceiver("numcatch", 1, ports);
  expectAllRecorded(*receiver, sprayDatagrams(*receiver, {{ports[0], 4, numcatchRecord}}, 2000), "numcatch");
}

TEST(RandomDatagrams, MulticatchRecordsEveryOneOnBothPortsExactly) {
  SKIP_UNLESS_BUILT("multicatch");
  std::vector<int> ports;
  auto receiver = startReceiver("multicatch", 2, ports);
  Spray spray =
      sprayDatagrams(*receiver, {{ports[0], 0, textMessageRecord}, {ports[1], 4, binaryValueRecord}}, 3000);
  expectAllRecorded(*receiver, spray, "multicatch (text and integer ports)");
}

// A receiver of integers after some traffic, then one datagram of 0 to 3 bytes: it ends with
// status 1 and its message, and every record before it is out.
void expectShortDatagramEnds(Tool& receiver, const Target& integers, const std::string& name) {
  Spray spray = sprayDatagrams(receiver, {integers}, 50);
  ASSERT_EQ(spray.matched, spray.sent);
  Socket sender = udpSocket();
  std::size_t size = static_cast<std::size_t>(uniform(0, 3));
  sendDatagram(sender.fd(), integers.port, std::string(size, 'q'));
  std::optional<int> status = receiver.waitExit();
  figure(format("%s short integer datagram: %zu bytes after %d records, exit status %d, message '%s'",
                name.c_str(), size, spray.matched, status.value_or(-1),
                receiver.err().substr(0, receiver.err().find('\n')).c_str()));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(receiver.err(), "4 bytes expected\n");
  EXPECT_EQ(recordsMatched(receiver.out(), spray.expected), spray.sent);
}

TEST(ShortIntegerDatagram, EndsNumcatch) {
  SKIP_UNLESS_BUILT("numcatch");
  std::vector<int> ports;
  auto receiver = startReceiver("numcatch", 1, ports);
  expectShortDatagramEnds(*receiver, {ports[0], 4, numcatchRecord}, "numcatch");
}

TEST(ShortIntegerDatagram, EndsMulticatchOnItsIntegerPort) {
  SKIP_UNLESS_BUILT("multicatch");
  std::vector<int> ports;
  auto receiver = startReceiver("multicatch", 2, ports);
  expectShortDatagramEnds(*receiver, {ports[1], 4, binaryValueRecord}, "multicatch");
}

}  // namespace
