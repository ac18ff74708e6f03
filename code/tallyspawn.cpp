// tallyspawn: serves the byte-count dialog to every client at once, one thread per connection.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>

#include "dialog/ceiling.h"
#include "dialog/dialog.h"

// A new connection's socket and the counts its thread shares with the others, handed to the thread.
struct ConnectionCell {
  int dialogSocket;
  BusyThreads* busy;
  std::atomic<int>* nbConnections;
};

// The body of a connection's thread: takes the socket out of its cell and serves it to the end.
static void* dialogThread(void* arg) {
  pthread_detach(pthread_self());  // nobody joins: the system frees the thread when it returns
  ConnectionCell* cell = static_cast<ConnectionCell*>(arg);
  int dialogSocket = cell->dialogSocket;
  BusyThreads* busy = cell->busy;
  std::atomic<int>* nbConnections = cell->nbConnections;
  delete cell;
  char buffer[textBufferSize];
  serveDialog(dialogSocket, buffer, busy);
  connectionEnded(*nbConnections);
  beginWait(busy);  // ending: if every other thread waits, the last records go out now
  return nullptr;
}

int main(int argc, char* argv[]) {
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  raiseDescriptorLimit();
  int listenSocket = openListenSocket(portNumber);
  BusyThreads busy = countThreads(listenSocket);
  const int ceiling = connectionCeiling(dialogStackSize);
  pthread_attr_t attributes = dialogThreadAttributes(dialogStackSize);
  std::atomic<int> nbConnections{0};
  pthread_t th;
  for (;;) {
    waitForRoom(nbConnections, ceiling, busy, listenSocket);
    int dialogSocket = acceptConnection(listenSocket, &busy);
    if (dialogSocket == -1) continue;
    // The cell and the socket belong to the thread once it exists; without one, the
    // connection is given up and the server goes on accepting.
    ConnectionCell* arg = new (std::nothrow) ConnectionCell{dialogSocket, &busy, &nbConnections};
    watchConnection(busy, dialogSocket);
    nbConnections.fetch_add(1, std::memory_order_relaxed);
    endWait(&busy);  // the new thread is busy from its start
    if (arg == nullptr || pthread_create(&th, &attributes, dialogThread, arg) != 0) {
      busy.nbBusy.fetch_sub(1, std::memory_order_acq_rel);
      nbConnections.fetch_sub(1, std::memory_order_relaxed);
      fprintf(stderr, "cannot create thread\n");
      delete arg;
      close(dialogSocket);
    }
  }
}
