// tallyspawn: serves the byte-count dialog to every client at once, one thread per connection.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <new>

#include "conventions/commandline.h"
#include "conventions/output.h"
#include "dialog/ceiling.h"
#include "dialog/dialog.h"

// What a connection's thread is handed: its socket, the records it adds to, and the counts it
// shares with the others.
struct DialogCell {
  int dialogSocket;
  Output* output;
  BusyThreads* busy;
  ConnectionCount* count;
};

// The body of a connection's thread: takes the socket out of its cell and serves it to the end.
// The thread keeps the stop signals blocked: the main thread ends the process by them.
static void* dialogThread(void* arg) {
  pthread_detach(pthread_self());  // nobody joins: the system frees the thread when it returns
  auto* cell = static_cast<DialogCell*>(arg);
  int dialogSocket = cell->dialogSocket;
  Waits waits{*cell->output, false, cell->busy};
  ConnectionCount& count = *cell->count;
  delete cell;
  char buffer[textBufferSize];
  serveDialog(waits, dialogSocket, buffer);
  connectionEnded(count);
  beginWait(waits, -1, 0);  // ending: if every other thread waits, the last records go out now
  return nullptr;
}

int main(int argc, char* argv[]) {
  guardStandardDescriptors();
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  std::mutex outputGuard;
  Output output;
  output.guard = &outputGuard;
  prepareOutput(output, Stops::withThreads);
  raiseDescriptorLimit();
  int listenSocket = openListenSocket(portNumber);
  BusyThreads busy = countThreads(listenSocket);
  Waits waits{output, true, &busy};
  ConnectionCount count = countConnections();
  const int ceiling = connectionCeiling(dialogStackSize);
  pthread_attr_t attributes = dialogThreadAttributes(dialogStackSize);
  Shortage shortage{"accept"};
  pthread_t th;
  for (;;) {
    waitForRoom(waits, count, ceiling, listenSocket);
    int dialogSocket = acceptConnection(waits, listenSocket, shortage);
    if (dialogSocket == -1) continue;
    // The cell and the socket belong to the thread once it exists; without one, the
    // connection is given up, its end recorded as for any other, and the server goes on accepting.
    auto* arg = new (std::nothrow) DialogCell{dialogSocket, &output, &busy, &count};
    watchSocket(busy, dialogSocket);
    count.nbConnections.fetch_add(1, std::memory_order_relaxed);
    busy.nbBusy.fetch_add(1, std::memory_order_acq_rel);  // the new thread is busy from its start
    if (arg == nullptr || pthread_create(&th, &attributes, dialogThread, arg) != 0) {
      busy.nbBusy.fetch_sub(1, std::memory_order_acq_rel);
      count.nbConnections.fetch_sub(1, std::memory_order_relaxed);
      fprintf(stderr, "cannot create thread\n");
      delete arg;
      endDialog(output, dialogSocket);
    }
  }
}
