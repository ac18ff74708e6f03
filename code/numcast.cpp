// numcast: sends the integer on every line of standard input as one 4-byte datagram to a host and port.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "conventions/commandline.h"
#include "conventions/datagrams.h"
#include "conventions/lines.h"
#include "conventions/records.h"

int main(int argc, char* argv[]) {
  guardStandardDescriptors();
  checkArgCount(argc, argv, 3, usageDestination);
  in_addr_t ipAddress = resolveHost(argv[1]);  // gethostbyname
  int portNumber = parsePortNumber(argv[2]);
  int udpSocket = openDatagramSender();  // socket, setsockopt
  char msg[textBufferSize];
  int value = 0;
  LineNumber got;
  while ((got = readNumberLine(stdin, msg, value)) != LineNumber::ended) {  // fgets, sscanf
    if (got == LineNumber::none) continue;                                  // a line without a number is not an error
    sockaddr_in toAddr = destinationAddr(ipAddress, portNumber);
    uint32_t wireValue = htonl(static_cast<uint32_t>(value));
    if (sendto(udpSocket, &wireValue, sizeof wireValue, 0, reinterpret_cast<sockaddr*>(&toAddr), sizeof toAddr) == -1)
      failCall("sendto", errno);
  }
  close(udpSocket);
  return 0;
}
