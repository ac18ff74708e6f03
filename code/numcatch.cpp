// numcatch: prints every integer datagram that arrives on a port, with its sender.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "conventions/commandline.h"
#include "conventions/datagrams.h"
#include "conventions/output.h"
#include "conventions/records.h"

// Writes the record "from ADDRESS:PORT : VALUE" of a datagram, in place in the output; one of
// fewer than 4 bytes ends the process after "4 bytes expected".
static void printIntegerRecord(Output& output, const Datagram& datagram) {
  uint32_t value = 0;
  checkIntegerLength(output, datagram.length);
  memcpy(&value, datagram.data, sizeof value);
  char* end = recordRoom(output, senderPrefixSize + decimalSize + 1);
  end = putSenderPrefix(end, datagram.fromAddr);
  end = putDecimal(end, static_cast<int32_t>(ntohl(value)));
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
  prepareBatch(batch, sizeof(uint32_t));
  for (;;) printIntegerRecord(output, nextDatagram(waits, udpSocket, batch));
}
