// linecatch: prints every text datagram that arrives on a port, with its sender.
#include <array>
#include <cstdio>
#include <cstring>

#include "conventions/conventions.h"

// Writes the record "from ADDRESS:PORT : TEXT" of a datagram, its text ending at its first zero byte.
static void printTextRecord(const Datagram& datagram) {
  std::array<char, 32 + textSize> record;
  char* end = putSenderPrefix(record.data(), datagram.fromAddr);
  const void* zero = memchr(datagram.data, '\0', datagram.length);
  std::size_t textLength = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - datagram.data)
                                : datagram.length;
  memcpy(end, datagram.data, textLength);
  end += textLength;
  *end++ = '\n';
  fwrite(record.data(), 1, static_cast<std::size_t>(end - record.data()), stdout);
}

int main(int argc, char* argv[]) {
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  int udpSocket = openDatagramReceiver(portNumber);
  DatagramBatch batch;
  for (;;) printTextRecord(nextDatagram(udpSocket, batch, textSize));
}
