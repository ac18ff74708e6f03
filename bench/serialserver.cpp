// serialserver: the least a serial server of the byte-count dialog can do: it blocks in accept,
// then serves that one connection, blocking in each receive of at most 256 bytes and answering
// it with one send of "%d bytes received\n", until the client closes; nothing is printed. The
// benchmark measures the serial server against it.
#include <sys/socket.h>

#include "reference.h"

int main(int argc, char* argv[]) {
  int listenSocket = reference::openListener(reference::portArgument(argc, argv));
  for (;;) {
    int dialogSocket = accept(listenSocket, nullptr, nullptr);
    if (dialogSocket == -1) continue;
    while (reference::serveChunk(dialogSocket)) {  // until the client closes (its socket then closed)
    }
  }
}
