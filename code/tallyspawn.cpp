// tallyspawn: serves the byte-count dialog to every client at once, one thread per connection.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "dialog/dialog.h"

// The body of a connection's thread: takes the socket out of its cell and serves it to the end.
static void* dialogThread(void* arg) {
  pthread_detach(pthread_self());  // nobody joins: the system frees the thread when it returns
  int* cell = static_cast<int*>(arg);
  int dialogSocket = *cell;
  delete cell;
  char buffer[textBufferSize];
  serveDialog(dialogSocket, buffer);
  fflush(stdout);  // the main thread may be waiting for a client already: the last records go now
  return nullptr;
}

int main(int argc, char* argv[]) {
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  int listenSocket = openListenSocket(portNumber);
  AcceptShortage shortage;
  pthread_t th;
  for (;;) {
    int dialogSocket = acceptConnection(listenSocket, shortage);
    if (dialogSocket == -1) continue;
    // The cell and the socket belong to the thread once it exists; without one, the
    // connection is given up, its end recorded as for any other, and the server goes on accepting.
    int* arg = new (std::nothrow) int(dialogSocket);
    if (arg == nullptr || pthread_create(&th, nullptr, dialogThread, arg) != 0) {
      fprintf(stderr, "cannot create thread\n");
      delete arg;
      printf("client disconnected\n");
      close(dialogSocket);
    }
  }
}
