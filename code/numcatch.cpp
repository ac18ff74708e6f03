// numcatch: prints every integer datagram that arrives on a port, with its sender.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "conventions/conventions.h"

// Writes the record "from ADDRESS:PORT : VALUE" of a datagram; one of fewer than 4 bytes ends the
// process after "4 bytes expected".
static void printIntegerRecord(const Datagram& datagram) {
  uint32_t value = 0;
  checkIntegerLength(datagram.length);
  memcpy(&value, datagram.data, sizeof value);
  std::array<char, 48> record;
  char* end = putSenderPrefix(record.data(), datagram.fromAddr);
  end = putDecimal(end, static_cast<int32_t>(ntohl(value)));
  *end++ = '\n';
  fwrite(record.data(), 1, static_cast<std::size_t>(end - record.data()), stdout);
}

int main(int argc, char* argv[]) {
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  int udpSocket = openDatagramReceiver(portNumber);
  DatagramBatch batch;
  for (;;) printIntegerRecord(nextDatagram(udpSocket, batch, sizeof(uint32_t)));
}
