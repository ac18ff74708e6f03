// Integer datagrams of any length and content, received and decoded as the receivers do it:
// recvfromWithoutWaiting takes each whole up to the size asked for (4 bytes, as numcatch and
// multicatch ask, or a text's 256), in the order sent, and says when none is left instead of
// waiting; integerValue gives the signed integer the first 4 bytes spell, most significant first,
// and ends the tool with status 1 and "4 bytes expected" exactly for fewer than 4 bytes. The
// datagrams go through a local datagram socket pair.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "conventions/datagrams.h"
#include "conventions/output.h"
#include "conventions/records.h"
#include "ending.h"

// The integer that 4 bytes spell, most significant first, in two's complement.
static int32_t spelled(const std::string& bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return static_cast<int32_t>(value);
}

// Receives and decodes each datagram sent, until a short one ends the tool.
static void checkReceives(Output& output, int udpSocket, const std::vector<std::string>& datagrams, std::size_t size) {
  // On the heap at its exact size, so that a receive past it is a finding.
  std::unique_ptr<char[]> msg(new char[size]);
  for (const std::string& datagram : datagrams) {
    sockaddr_in fromAddr{};
    ssize_t nb = recvfromWithoutWaiting(output, udpSocket, msg.get(), size, fromAddr);
    require(nb == static_cast<ssize_t>(std::min(datagram.size(), size)),
            "a datagram did not come whole up to the size");
    require(std::string(msg.get(), static_cast<std::size_t>(nb)) == datagram.substr(0, size),
            "a datagram's bytes are not the ones sent");
    int32_t value = 0;
    Ending ending = runToEnd([&] { value = integerValue(output, msg.get(), static_cast<std::size_t>(nb)); });
    if (nb < 4) {
      require(ending.ended && ending.status == 1 && ending.said == "4 bytes expected\n",
              "a datagram of 0 to 3 bytes did not end the tool with \"4 bytes expected\" and status 1");
      return;
    }
    require(!ending.ended && ending.said.empty(), "a whole integer ended the tool or said something");
    require(value == spelled(datagram), "the value is not the one the first 4 bytes spell");
  }
  sockaddr_in fromAddr{};
  require(recvfromWithoutWaiting(output, udpSocket, msg.get(), size, fromAddr) == -1,
          "a receive with nothing waiting did not say so");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // A few datagrams, fewer than a socket pair queues before its sender would wait.
  auto nbDatagrams = provider.ConsumeIntegralInRange<std::size_t>(1, 8);
  std::size_t receiveSize = provider.ConsumeBool() ? textSize : sizeof(int32_t);
  std::vector<std::string> datagrams;
  for (std::size_t i = 0; i < nbDatagrams; ++i)
    datagrams.push_back(provider.ConsumeBytesAsString(provider.ConsumeIntegralInRange<std::size_t>(0, 300)));
  int ends[2];
  require(socketpair(AF_UNIX, SOCK_DGRAM, 0, ends) == 0, "socketpair failed");
  for (const std::string& datagram : datagrams)
    require(send(ends[1], datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size()), "send failed");
  auto output = std::make_unique<Output>();  // no record is made, and nothing is written
  checkReceives(*output, ends[0], datagrams, receiveSize);
  close(ends[0]);
  close(ends[1]);
  return 0;
}
