// linecatch: prints every text datagram that arrives on a port, with its sender.
#include <cstring>

#include "conventions/commandline.h"
#include "conventions/datagrams.h"
#include "conventions/output.h"
#include "conventions/records.h"

// Writes the record "from ADDRESS:PORT : TEXT" of a datagram, its text ending at its first zero
// byte, in place in the output: a flood of datagrams is a flood of records.
static void printTextRecord(Output& output, const Datagram& datagram) {
  const void* zero = memchr(datagram.data, '\0', datagram.length);
  std::size_t textLength =
      zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - datagram.data) : datagram.length;
  char* end = recordRoom(output, senderPrefixSize + visibleSize(textSize) + 1);
  end = putSenderPrefix(end, datagram.fromAddr);
  end = putPeerText(end, datagram.data, textLength, output.terminal);
  *end++ = '\n';
  endRecordAt(output, end);
}

int main(int argc, char* argv[]) {
  guardStandardDescriptors();
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  Output output;
  prepareOutput(output, Stops::watched);
  Waits waits{output, true};
  int udpSocket = openDatagramReceiver(portNumber);
  DatagramBatch batch;
  prepareBatch(batch, textSize);
  for (;;) printTextRecord(output, nextDatagram(waits, udpSocket, batch));
}
