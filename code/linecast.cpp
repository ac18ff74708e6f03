// linecast: sends every line of standard input as one text datagram to a host and port.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "conventions/commandline.h"
#include "conventions/datagrams.h"
#include "conventions/records.h"

int main(int argc, char* argv[]) {
  guardStandardDescriptors();
  checkArgCount(argc, argv, 3, usageDestination);
  in_addr_t ipAddress = resolveHost(argv[1]);  // gethostbyname
  int portNumber = parsePortNumber(argv[2]);
  int udpSocket = openDatagramSender();  // socket, setsockopt
  char msg[textBufferSize];
  while (fgets(msg, lineSize, stdin) != nullptr) {
    sockaddr_in toAddr = destinationAddr(ipAddress, portNumber);
    if (sendto(udpSocket, msg, strlen(msg), 0, reinterpret_cast<sockaddr*>(&toAddr), sizeof toAddr) == -1)
      failCall("sendto", errno);
  }
  close(udpSocket);
  return 0;
}
