// numcatch: prints every integer datagram that arrives on a port, with its sender.
#include <cstdint>
#include <cstdio>

#include "conventions/conventions.h"

int main(int argc, char* argv[]) {
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  int udpSocket = openDatagramReceiver(portNumber);
  for (;;) {
    uint32_t value = 0;
    sockaddr_in fromAddr{};
    ssize_t nb = receiveDatagram(udpSocket, &value, sizeof value, fromAddr);
    if (nb == -1) failCall("recvfrom");
    int32_t hostValue = integerValue(nb, value);
    PeerText peer = showPeer(fromAddr);
    printf("from %s:%d : %d\n", peer.address, peer.port, hostValue);
  }
}
