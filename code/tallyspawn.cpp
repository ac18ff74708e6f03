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

// Starts a connection's thread, to which the cell and the socket then belong; false when the
// system has no thread, or no memory for the cell, to spare.
static bool startDialogThread(const DialogCell& cell, const pthread_attr_t& attributes, pthread_t& th) {
  auto* arg = new (std::nothrow) DialogCell(cell);
  if (arg == nullptr) return false;
  cell.busy->nbBusy.fetch_add(1, std::memory_order_acq_rel);  // the new thread is busy from its start
  if (pthread_create(&th, &attributes, dialogThread, arg) == 0) return true;
  cell.busy->nbBusy.fetch_sub(1, std::memory_order_acq_rel);
  delete arg;
  return false;
}

// Gives a connection its thread. Without one to spare, the connection waits for it, its client
// with it (the data kept), and so do the clients in the backlog, while the open connections are
// served on: a shortage, a pause between tries.
static void startDialog(Waits& waits, const DialogCell& cell, const pthread_attr_t& attributes, pthread_t& th,
                        Shortage& shortage) {
  while (!startDialogThread(cell, attributes, th)) {
    if (failedTry(shortage)) reportLine(waits.output, "cannot create thread\n");
    pauseAfterFailedTry(waits, shortage);
  }
  triedAgain(waits.output, shortage);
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
  Shortage shortage{"accept"}, noThread{"pthread_create"};
  pthread_t th;
  for (;;) {
    waitForRoom(waits, count, ceiling, listenSocket);
    int dialogSocket = acceptConnection(waits, listenSocket, shortage);
    if (dialogSocket == -1) continue;
    watchSocket(waits, dialogSocket);
    count.nbConnections.fetch_add(1, std::memory_order_relaxed);
    startDialog(waits, DialogCell{dialogSocket, &output, &busy, &count}, attributes, th, noThread);
  }
}
