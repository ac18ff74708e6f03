// numcatch: prints every integer datagram that arrives on a port, with its sender.
#include <poll.h>

#include <array>
#include <cstdint>

#include "conventions/commandline.h"
#include "conventions/datagrams.h"
#include "conventions/output.h"
#include "conventions/records.h"
#include "conventions/waits.h"

// Adds the record "from ADDRESS:PORT : VALUE" of an integer datagram.
static void printIntegerRecord(Output& output, const sockaddr_in& fromAddr, int32_t value) {
  std::array<char, senderPrefixSize + decimalSize + 1> record;
  char* end = putSenderPrefix(record.data(), fromAddr);
  end = putDecimal(end, value);
  *end++ = '\n';
  putRecord(output, record.data(), end);
}

int main(int argc, char* argv[]) {
  guardStandardDescriptors();
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  Output output;
  prepareOutput(output, Stops::watched);
  Waits waits{output};
  int udpSocket = openDatagramReceiver(portNumber);  // socket, bind, setsockopt
  char msg[sizeof(int32_t)];
  for (;;) {
    beforeCall(waits);
    sockaddr_in fromAddr{};
    ssize_t nb = recvfromWithoutWaiting(output, udpSocket, msg, sizeof msg, fromAddr);  // recvfrom
    if (nb == -1) {
      writeOutAndWait(waits, udpSocket, POLLIN);  // write, then ppoll until a datagram waits
      continue;
    }
    printIntegerRecord(output, fromAddr, integerValue(output, msg, static_cast<std::size_t>(nb)));
  }
}
