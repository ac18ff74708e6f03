// tallyspawn: serves the byte-count dialog to every client at once, one thread per connection.
// The main thread accepts and creates the threads; it alone writes out the records the threads
// add, and ends the process on a stop signal.
#include <poll.h>
#include <pthread.h>

#include <algorithm>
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
  // The dialog of tallyone's main too, written in each so that each shows its calls. Every wait
  // lasts at most until the next look at what the client has taken (getsockopt).
  while (open) {
    if (progress.allTaken) waitOnThread(output, dialogSocket, POLLIN, -1);  // poll: no timer while all is taken
    ssize_t nb = receiveChunk(dialogSocket, buffer, progress, 0);           // recv, waiting in it (the receive timeout)
    if (nb == -1) {                                                         // the receive timeout passed
      open = !clientStalled(output, dialogSocket, progress, false);
      continue;
    }
    if (nb == 0 || (lookDue(progress) && clientStalled(output, dialogSocket, progress, false))) break;
    answerChunk(output, buffer, nb, reply);         // its record and its reply
    open = sendReply(output, dialogSocket, reply);  // send, as far as it goes
    while (open && reply.length > 0) {              // no room for the rest: poll
      bool room = waitOnThread(output, dialogSocket, POLLOUT, untilLook(progress));
      open = (room || !clientStalled(output, dialogSocket, progress, true)) && sendReply(output, dialogSocket, reply);
    }
  }
  closeConnection(output, dialogSocket);  // "client disconnected", close
  connectionEnded(count);
  return nullptr;
}

// Gives a connection its thread, to which a copy of the cell and the socket then belong; false
// when there is no thread, or memory for the cell, to spare: the connection then waits for one,
// its client with it (the data kept), and so do the clients in the listen queue, while the open
// connections are served on: a shortage, a pause between tries.
static bool createDialogThread(Output& output, const DialogCell& cell, const pthread_attr_t& attributes,
                               Shortage& shortage) {
  cell.count->nbConnections.fetch_add(1, std::memory_order_relaxed);
  auto* arg = new (std::nothrow) DialogCell(cell);
  pthread_t th;
  if (arg != nullptr && pthread_create(&th, &attributes, dialogThread, arg) == 0) {
    triedAgain(output, shortage);
    return true;
  }
  delete arg;
  cell.count->nbConnections.fetch_sub(1, std::memory_order_relaxed);
  failedTry(output, shortage, "cannot create thread");
  return false;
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
  int listenSocket = openListenSocket(portNumber);  // socket, setsockopt, bind, listen, fcntl
  ConnectionCount count = countConnections();
  const int ceiling = connectionCeiling(dialogStackSize);
  pthread_attr_t attributes = dialogThreadAttributes(dialogStackSize);
  Shortage shortage{"accept"}, noThread{"pthread_create"};
  // Every wait of the main thread writes out the records its threads add (waitWritingRecords).
  for (;;) {
    // At the ceiling, new clients wait in the listen queue until a connection ends.
    while (atCeiling(count, ceiling)) waitWritingRecords(waits, count.roomNotice, POLLIN);  // read; ppoll
    beforeCall(waits);                                                    // the records due written out; a stop
    int dialogSocket = acceptConnection(output, listenSocket, shortage);  // accept, and its record
    if (dialogSocket == -1) {
      // None waits (or a failed try): ppoll until one waits or the pause has passed.
      int pause = pauseLeft(shortage);
      waitWritingRecords(waits, pause == -1 ? listenSocket : -1, POLLIN, pause);
      continue;
    }
    if (!guardConnection(output, dialogSocket)) {  // setsockopt
      closeConnection(output, dialogSocket);       // "client disconnected", close
      continue;
    }
    DialogCell cell{dialogSocket, &output, &count};
    while (!createDialogThread(output, cell, attributes, noThread))        // pthread_create
      waitWritingRecords(waits, -1, 0, std::max(pauseLeft(noThread), 0));  // ppoll: the pause before the next try
  }
}
