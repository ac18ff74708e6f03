// numcatch: prints every integer datagram that arrives on a port, with its sender.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "conventions/commandline.h"
#include "conventions/datagrams.h"
#include "conventions/output.h"
#include "conventions/records.h"

// Adds the record "from ADDRESS:PORT : VALUE" of a datagram; one of fewer than 4 bytes ends the
// process after "4 bytes expected".
static void printIntegerRecord(Output& output, const Datagram& datagram) {
  uint32_t value = 0;
  checkIntegerLength(output, datagram.length);
  memcpy(&value, datagram.data, sizeof value);
  std::array<char, senderPrefixSize + decimalSize + 1> record;
  char* end = putSenderPrefix(record.data(), datagram.fromAddr);
  end = putDecimal(end, static_cast<int32_t>(ntohl(value)));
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
  prepareBatch(batch, sizeof(uint32_t));
  for (;;) {
    int nb = receiveBatch(waits, udpSocket, batch);  // recvmmsg
    for (int i = 0; i < nb; ++i) printIntegerRecord(output, datagramAt(batch, i));
  }
}
