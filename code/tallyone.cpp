// tallyone: serves the byte-count dialog to one client at a time; the others wait their turn in
// the listen queue.
#include "conventions/commandline.h"
#include "conventions/output.h"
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
    int dialogSocket = acceptConnection(waits, listenSocket, shortage);  // accept
    if (dialogSocket == -1) continue;
    ReplyProgress progress;
    for (;;) {  // the dialog of tallyspawn's dialogThread too, written in each so that each shows its calls
      ssize_t nb = receiveChunk(waits, dialogSocket, buffer, progress);    // recv
      std::size_t length = answerChunk(output, dialogSocket, buffer, nb);  // its record; close at the end
      if (length == 0 || !sendReply(waits, dialogSocket, buffer, length, progress)) break;  // send
    }
  }
}
