// tallymux: serves the byte-count dialog to many clients at once in one thread, one chunk per
// ready connection per pass of a readiness wait.
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "dialog/dialog.h"

// The open connections, live from the first entry on without gaps.
using Clients = std::array<int, 256>;

// Fills the readiness set of one wait and gives its highest descriptor. With the table full the
// listening socket is left out: further clients wait in the backlog until an entry frees.
static int prepareWait(fd_set& rdSet, int listenSocket, const Clients& clients, int nbClients) {
  FD_ZERO(&rdSet);
  int maxFd = listenSocket;
  if (nbClients < static_cast<int>(clients.size())) FD_SET(listenSocket, &rdSet);
  for (int i = 0; i < nbClients; ++i) {
    FD_SET(clients[i], &rdSet);
    if (clients[i] > maxFd) maxFd = clients[i];
  }
  return maxFd;
}

// Gives a connection's replies a second at most to go out. A client that leaves its replies
// unread until none fits any more would otherwise hold up the one thread, and every other
// client with it; this way its send fails like any other and ends its connection only.
static int limitReplyWait(int dialogSocket) {
  timeval limit{1, 0};
  if (setsockopt(dialogSocket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == -1) failCall("setsockopt");
  return dialogSocket;
}

int main(int argc, char* argv[]) {
  guardStandardDescriptors();
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  Output output;
  prepareOutput(output, Stops::watched);
  Waits waits{output, true};
  int listenSocket = openListenSocket(portNumber);
  requireWatchable(listenSocket);
  Clients clients{};
  int nbClients = 0;
  char buffer[textBufferSize];
  for (;;) {
    fd_set rdSet;
    int maxFd = prepareWait(rdSet, listenSocket, clients, nbClients);
    if (waitReadable(waits, maxFd, rdSet) == -1) failWithRecords(output, "select");
    if (FD_ISSET(listenSocket, &rdSet)) {
      int dialogSocket = acceptSelectableConnection(waits, listenSocket);
      if (dialogSocket != -1) clients[nbClients++] = limitReplyWait(dialogSocket);
    }
    // From the top down, refilling a hole from the top: the entry moved in has been visited
    // already, so every connection is visited once. One accepted just now was not in the wait.
    for (int i = nbClients - 1; i >= 0; --i)
      if (FD_ISSET(clients[i], &rdSet) && !serveChunk(waits, clients[i], buffer)) clients[i] = clients[--nbClients];
  }
}
