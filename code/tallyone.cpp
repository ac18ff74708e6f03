// tallyone: serves the byte-count dialog to one client at a time; the others wait their turn in
// the listen queue.
#include "conventions/commandline.h"
#include "conventions/output.h"
#include "conventions/waits.h"
#include "dialog/dialog.h"

int main(int argc, char* argv[]) {
  guardStandardDescriptors();
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  Output output;
  prepareOutput(output, Stops::watched);
  Waits waits{output};
  int listenSocket = openListenSocket(portNumber);  // socket, setsockopt, bind, listen
  Shortage shortage{"accept"};
  char buffer[textBufferSize];
  for (;;) {
    int dialogSocket = acceptConnection(waits, listenSocket, shortage);  // accept, and its record
    if (dialogSocket == -1) {
      // None waits (or a failed try): write, then ppoll until one waits or the pause has passed.
      int pause = pauseLeft(shortage);
      writeOutAndWait(waits, pause == -1 ? listenSocket : -1, POLLIN, pause);
      continue;
    }
    ReplyProgress progress;
    PendingReply reply;
    bool open = guardConnection(output, dialogSocket);  // setsockopt
    while (open) {  // the dialog of tallyspawn's dialogThread too, written in each so that each shows its calls
      ssize_t nb = receiveChunk(waits, dialogSocket, buffer, progress);  // recv
      if (nb <= 0) break;
      answerChunk(output, buffer, nb, reply);                                  // its record and its reply
      open = sendReply(waits, dialogSocket, reply, progress, Sending::whole);  // send
    }
    closeConnection(output, dialogSocket);  // "client disconnected", close
  }
}
