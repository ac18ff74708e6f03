// multicatch: prints, as they come, the lines of standard input, the text datagrams of one port
// and the integer datagrams of another, all served by one readiness wait.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "conventions/conventions.h"

// Ends the process at start-up if select could not watch the socket (a parent left too many open).
static void checkWatchable(int udpSocket) {
  if (fitsReadinessSet(udpSocket)) return;
  fprintf(stderr, "select: descriptor %d is not below FD_SETSIZE (%d)\n", udpSocket, FD_SETSIZE);
  exit(1);
}

// Prints one "standard input" record for every complete piece the last read brought.
static void printInputPieces(LineReader& input, char (&msg)[textBufferSize]) {
  while (nextPiece(input, msg)) printf("standard input: %s\n", msg);
}

int main(int argc, char* argv[]) {
  checkArgCount(argc, argv, 3, usageTwoPorts);
  int txtPortNumber = parsePortNumber(argv[1]);
  int binPortNumber = parsePortNumber(argv[2]);
  int txtUdpSocket = openDatagramReceiver(txtPortNumber);
  int binUdpSocket = openDatagramReceiver(binPortNumber);
  checkWatchable(txtUdpSocket);
  checkWatchable(binUdpSocket);
  int maxFd = std::max(txtUdpSocket, binUdpSocket);
  LineReader input{STDIN_FILENO};
  char msg[textBufferSize];
  for (;;) {
    fd_set rdSet;
    FD_ZERO(&rdSet);
    // Once ended, standard input would be ready at every wait: it is no longer watched.
    if (!linesExhausted(input)) FD_SET(STDIN_FILENO, &rdSet);
    FD_SET(txtUdpSocket, &rdSet);
    FD_SET(binUdpSocket, &rdSet);
    if (waitReadable(maxFd, rdSet) == -1) failCall("select");
    if (FD_ISSET(STDIN_FILENO, &rdSet)) {
      fillLines(input);
      printInputPieces(input, msg);
    }
    if (FD_ISSET(txtUdpSocket, &rdSet)) {
      sockaddr_in fromAddr{};
      receiveText(txtUdpSocket, msg, fromAddr);
      PeerText peer = showPeer(fromAddr);
      printf("text message from %s:%d : %s\n", peer.address, peer.port, msg);
    }
    if (FD_ISSET(binUdpSocket, &rdSet)) {
      sockaddr_in fromAddr{};
      int32_t value = receiveInteger(binUdpSocket, fromAddr);
      PeerText peer = showPeer(fromAddr);
      printf("binary value from %s:%d : %d\n", peer.address, peer.port, value);
    }
  }
}
