// tallyspawn: serves the byte-count dialog to every client at once, one thread per connection.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <new>

#include "conventions/commandline.h"
#include "conventions/output.h"
#include "dialog/dialog.h"

// What a connection's thread is handed: its socket, and the records it adds to.
struct DialogCell {
  int dialogSocket;
  Output* output;
};

// The body of a connection's thread: takes the socket out of its cell and serves it to the end.
// The thread keeps the stop signals blocked: the main thread ends the process by them.
static void* dialogThread(void* arg) {
  pthread_detach(pthread_self());  // nobody joins: the system frees the thread when it returns
  auto* cell = static_cast<DialogCell*>(arg);
  int dialogSocket = cell->dialogSocket;
  Waits waits{*cell->output, false};
  delete cell;
  char buffer[textBufferSize];
  serveDialog(waits, dialogSocket, buffer);
  writeOut(waits.output);  // the main thread may be waiting for a client already: the last records go now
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
  Waits waits{output, true};
  int listenSocket = openListenSocket(portNumber);
  AcceptShortage shortage;
  pthread_t th;
  for (;;) {
    int dialogSocket = acceptConnection(waits, listenSocket, shortage);
    if (dialogSocket == -1) continue;
    // The cell and the socket belong to the thread once it exists; without one, the
    // connection is given up, its end recorded as for any other, and the server goes on accepting.
    auto* arg = new (std::nothrow) DialogCell{dialogSocket, &output};
    if (arg == nullptr || pthread_create(&th, nullptr, dialogThread, arg) != 0) {
      fprintf(stderr, "cannot create thread\n");
      delete arg;
      const char record[] = "client disconnected\n";
      putRecord(output, record, record + sizeof record - 1);
      close(dialogSocket);
    }
  }
}
