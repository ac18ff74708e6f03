// numcatch: prints every integer datagram that arrives on a port, with its sender.
#include <cstdint>
#include <cstdio>

#include "conventions/conventions.h"

int main(int argc, char* argv[]) {
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  int udpSocket = openDatagramReceiver(portNumber);
  for (;;) {
    sockaddr_in fromAddr{};
    int32_t value = receiveInteger(udpSocket, fromAddr);
    PeerText peer = showPeer(fromAddr);
    printf("from %s:%d : %d\n", peer.address, peer.port, value);
  }
}
