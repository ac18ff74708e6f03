// Integer datagrams of any length and content, received as the receivers receive them. One at a
// time (multicatch's receiveInteger): the value is the signed integer its first 4 bytes spell,
// most significant first; a datagram of 0 to 3 bytes ends the tool with status 1 and "4 bytes
// expected". Many at a time (numcatch's and linecatch's receiveBatch): each datagram comes whole
// up to the size asked for, in the order sent, and checkIntegerLength ends the tool exactly for
// those of fewer than 4 bytes. The datagrams go through a local datagram socket pair.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conventions/datagrams.h"
#include "conventions/output.h"
#include "ending.h"

// What an output needs here: no records are made, and nothing is written.
static void prepareQuietOutput(Output& output) {
  output.terminal = false;
  sigemptyset(&output.stops);
  sigemptyset(&output.waitingMask);
}

// The integer that 4 bytes spell, most significant first, in two's complement.
static int32_t spelled(const std::string& bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return static_cast<int32_t>(value);
}

// Sends each datagram from one end of a pair to the other; false if the pair could not be made.
static bool sendAll(const std::vector<std::string>& datagrams, int (&ends)[2]) {
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, ends) == -1) return false;
  for (const std::string& datagram : datagrams)
    require(send(ends[1], datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size()), "send failed");
  return true;
}

// Closes both ends of a pair.
static void closePair(int (&ends)[2]) {
  close(ends[0]);
  close(ends[1]);
}

// One datagram at a time, until a short one ends the tool.
static void checkOneByOne(Output& output, const std::vector<std::string>& datagrams) {
  int ends[2];
  require(sendAll(datagrams, ends), "socketpair failed");
  for (const std::string& datagram : datagrams) {
    sockaddr_in fromAddr{};
    std::optional<int32_t> value;
    Ending ending = runToEnd([&] { value = receiveInteger(output, ends[0], fromAddr); });
    if (datagram.size() < 4) {
      require(ending.ended && ending.status == 1 && ending.said == "4 bytes expected\n",
              "a datagram of 0 to 3 bytes did not end the tool with \"4 bytes expected\" and status 1");
      break;
    }
    require(!ending.ended && ending.said.empty(), "a whole integer ended the tool or said something");
    require(value.has_value() && *value == spelled(datagram), "the value is not the one the first 4 bytes spell");
  }
  closePair(ends);
}

// All at once, each taken up to `size` bytes.
static void checkBatch(Output& output, const std::vector<std::string>& datagrams, std::size_t size) {
  int ends[2];
  require(sendAll(datagrams, ends), "socketpair failed");
  Waits waits{output};
  auto batch = std::make_unique<DatagramBatch>();
  prepareBatch(*batch, size);
  int nb = receiveBatch(waits, ends[0], *batch);
  require(nb == static_cast<int>(datagrams.size()), "a batch did not take every datagram queued");
  for (int i = 0; i < nb; ++i) {
    Datagram datagram = datagramAt(*batch, i);
    std::string sent = datagrams[i].substr(0, size);
    require(std::string(datagram.data, datagram.length) == sent, "a datagram of a batch is not its first bytes");
    Ending ending = runToEnd([&] { checkIntegerLength(output, datagram.length); });
    require(ending.ended == (datagram.length < 4), "checkIntegerLength ends the tool unless 4 bytes came");
  }
  closePair(ends);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  // A few datagrams, fewer than a socket pair queues before its sender would wait.
  auto nbDatagrams = provider.ConsumeIntegralInRange<std::size_t>(1, 8);
  bool textSized = provider.ConsumeBool();
  std::vector<std::string> datagrams;
  for (std::size_t i = 0; i < nbDatagrams; ++i)
    datagrams.push_back(provider.ConsumeBytesAsString(provider.ConsumeIntegralInRange<std::size_t>(0, 300)));
  auto output = std::make_unique<Output>();
  prepareQuietOutput(*output);
  checkOneByOne(*output, datagrams);
  checkBatch(*output, datagrams, textSized ? textSize : sizeof(int32_t));
  return 0;
}
