// tallyspawn: serves the byte-count dialog to every client at once, one thread per connection.
// The main thread accepts and creates the threads; it alone writes out the records the threads
// add, and ends the process on a stop signal.
#include <pthread.h>

#include <new>

#include "conventions/commandline.h"
#include "conventions/output.h"
#include "conventions/waits.h"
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
  ReplyProgress progress;
  PendingReply reply;
  char buffer[textBufferSize];
  bool open = true;  // its limits set by the main thread
  while (open) {     // the dialog of tallyone's main too, written in each so that each shows its calls
    ssize_t nb = receiveOnThread(output, dialogSocket, buffer, progress);  // recv
    if (nb <= 0) break;
    answerChunk(output, buffer, nb, reply);                                  // its record and its reply
    open = sendReplyOnThread(output, dialogSocket, reply, progress);  // send
  }
  closeConnection(output, dialogSocket);  // "client disconnected", close
  connectionEnded(count);
  return nullptr;
}

// Gives a connection its thread, to which a copy of the cell and the socket then belong. Without
// a thread, or memory for the cell, to spare, the connection waits for it, its client with it
// (the data kept), and so do the clients in the listen queue, while the open connections are
// served on: a shortage, a pause between tries.
static void createDialogThread(Waits& waits, const DialogCell& cell, const pthread_attr_t& attributes,
                               Shortage& shortage) {
  cell.count->nbConnections.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    auto* arg = new (std::nothrow) DialogCell(cell);
    pthread_t th;
    if (arg != nullptr && pthread_create(&th, &attributes, dialogThread, arg) == 0) break;
    delete arg;
    if (failedTry(shortage)) report(waits.output, "cannot create thread");
    for (int pause; (pause = pauseLeft(shortage)) != -1;) waitWritingRecords(waits, -1, 0, pause);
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
  Waits waits{output};
  raiseDescriptorLimit();
  int listenSocket = openListenSocket(portNumber);  // socket, setsockopt, bind, listen
  ConnectionCount count = countConnections();
  const int ceiling = connectionCeiling(dialogStackSize);
  pthread_attr_t attributes = dialogThreadAttributes(dialogStackSize);
  Shortage shortage{"accept"}, noThread{"pthread_create"};
  for (;;) {
    waitForRoom(waits, count, ceiling);  // at the ceiling, new clients wait in the listen queue
    int dialogSocket = acceptConnection(waits, listenSocket, shortage);  // accept, and its record
    if (dialogSocket == -1) {
      // None waits (or a failed try): ppoll until one waits or the pause has passed, the
      // records of the threads written out meanwhile.
      int pause = pauseLeft(shortage);
      waitWritingRecords(waits, pause == -1 ? listenSocket : -1, POLLIN, pause);
      continue;
    }
    if (guardConnection(output, dialogSocket))                                                     // setsockopt
      createDialogThread(waits, DialogCell{dialogSocket, &output, &count}, attributes, noThread);  // pthread_create
    else
      closeConnection(output, dialogSocket);  // "client disconnected", close
  }
}
