// linecatch: prints every text datagram that arrives on a port, with its sender.
#include <cstdio>

#include "conventions/conventions.h"

int main(int argc, char* argv[]) {
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  int udpSocket = openDatagramReceiver(portNumber);
  char msg[textBufferSize];
  for (;;) {
    sockaddr_in fromAddr{};
    receiveText(udpSocket, msg, fromAddr);
    PeerText peer = showPeer(fromAddr);
    printf("from %s:%d : %s\n", peer.address, peer.port, msg);
  }
}
