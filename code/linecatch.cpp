// linecatch: prints every text datagram that arrives on a port, with its sender.
#include <poll.h>

#include <array>

#include "conventions/commandline.h"
#include "conventions/datagrams.h"
#include "conventions/output.h"
#include "conventions/records.h"
#include "conventions/waits.h"

// Adds the record "from ADDRESS:PORT : TEXT" of a datagram of nb bytes.
static void printTextRecord(Output& output, const sockaddr_in& fromAddr, const char* msg, std::size_t nb) {
  std::array<char, senderPrefixSize + visibleSize(textSize) + 1> record;
  char* end = putSenderPrefix(record.data(), fromAddr);
  end = putPeerText(end, msg, textLength(msg, nb), output.terminal);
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
  char msg[textSize];
  for (;;) {
    beforeCall(waits);
    sockaddr_in fromAddr{};
    ssize_t nb = recvfromWithoutWaiting(output, udpSocket, msg, sizeof msg, fromAddr);  // recvfrom
    if (nb == -1) {
      writeOutAndWait(waits, udpSocket, POLLIN);  // write, then ppoll until a datagram waits
      continue;
    }
    printTextRecord(output, fromAddr, msg, static_cast<std::size_t>(nb));
  }
}
