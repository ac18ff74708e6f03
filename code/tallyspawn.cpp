// tallyspawn: serves the byte-count dialog to every client at once, one thread per connection.
// The main thread accepts and creates the threads; it alone writes out the records the threads
// add, and ends the process on a stop signal.
#include <pthread.h>

#include <new>

#include "conventions/commandline.h"
#include "conventions/output.h"
#include "dialog/ceiling.h"
#include "dialog/dialog.h"

// What a connection's thread is handed: its socket, the records it adds to, and the count of
// connections it leaves when it ends.
struct DialogCell {
  int dialogSocket;
  Output* output;
  ConnectionCount* count;
};

// The body of a connection's thread: takes the socket out of its cell and serves it to the end.
// The thread keeps the stop signals blocked and only adds its records: the main thread writes them.
static void* dialogThread(void* arg) {
  pthread_detach(pthread_self());  // nobody joins: the system frees the thread when it returns
  auto* cell = static_cast<DialogCell*>(arg);
  int dialogSocket = cell->dialogSocket;
  Output& output = *cell->output;
  ConnectionCount& count = *cell->count;
  delete cell;
  Waits waits{output, Waiter::connectionThread};
  ReplyProgress progress;
  char buffer[textBufferSize];
  for (;;) {  // the dialog of tallyone's main too, written in each so that each shows its calls
    ssize_t nb = receiveChunk(waits, dialogSocket, buffer, progress);    // recv
    std::size_t length = answerChunk(output, dialogSocket, buffer, nb);  // its record; close at the end
    if (length == 0 || !sendReply(waits, dialogSocket, buffer, length, progress)) break;  // send
  }
  connectionEnded(count);
  return nullptr;
}

// Starts a connection's thread, to which the cell and the socket then belong; false when the
// system has no thread, or no memory for the cell, to spare.
static bool startDialogThread(const DialogCell& cell, const pthread_attr_t& attributes) {
  auto* arg = new (std::nothrow) DialogCell(cell);
  if (arg == nullptr) return false;
  pthread_t th;
  if (pthread_create(&th, &attributes, dialogThread, arg) == 0) return true;
  delete arg;
  return false;
}

// Gives a connection its thread. Without one to spare, the connection waits for it, its client
// with it (the data kept), and so do the clients in the listen queue, while the open connections
// are served on: a shortage, a pause between tries.
static void startDialog(Waits& waits, const DialogCell& cell, const pthread_attr_t& attributes, Shortage& shortage) {
  cell.count->nbConnections.fetch_add(1, std::memory_order_relaxed);
  while (!startDialogThread(cell, attributes)) {
    if (failedTry(shortage)) reportLine(waits.output, "cannot create thread\n");
    pauseAfterFailedTry(waits, shortage);
  }
  triedAgain(waits.output, shortage);
}

int main(int argc, char* argv[]) {
  guardStandardDescriptors();
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  SharedRecords shared;
  Output output;
  prepareOutput(output, Stops::withThreads, &shared);
  Waits waits{output, Waiter::mainThread};
  raiseDescriptorLimit();
  int listenSocket = openListenSocket(portNumber);  // socket, setsockopt, bind, listen
  ConnectionCount count = countConnections();
  const int ceiling = connectionCeiling(dialogStackSize);
  pthread_attr_t attributes = dialogThreadAttributes(dialogStackSize);
  Shortage shortage{"accept"}, noThread{"pthread_create"};
  for (;;) {
    waitForRoom(waits, count, ceiling);  // at the ceiling, new clients wait in the listen queue
    int dialogSocket = acceptConnection(waits, listenSocket, shortage);  // accept
    if (dialogSocket == -1) continue;
    startDialog(waits, DialogCell{dialogSocket, &output, &count}, attributes, noThread);  // pthread_create
  }
}
