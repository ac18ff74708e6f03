// linecatch: prints every text datagram that arrives on a port, with its sender.
#include <array>
#include <cstring>

#include "conventions/commandline.h"
#include "conventions/datagrams.h"
#include "conventions/output.h"
#include "conventions/records.h"

// Adds the record "from ADDRESS:PORT : TEXT" of a datagram, its text ending at its first zero byte.
static void printTextRecord(Output& output, const Datagram& datagram) {
  const void* zero = memchr(datagram.data, '\0', datagram.length);
  std::size_t textLength =
      zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - datagram.data) : datagram.length;
  std::array<char, senderPrefixSize + visibleSize(textSize) + 1> record;
  char* end = putSenderPrefix(record.data(), datagram.fromAddr);
  end = putPeerText(end, datagram.data, textLength, output.terminal);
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
  DatagramBatch batch;
  prepareBatch(batch, textSize);
  for (;;) {
    int nb = receiveBatch(waits, udpSocket, batch);  // recvmmsg
    for (int i = 0; i < nb; ++i) printTextRecord(output, datagramAt(batch, i));
  }
}
