// tallyone: serves the byte-count dialog to one client at a time; the others wait their turn in
// the listen queue.
#include <poll.h>
#include <sys/socket.h>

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
  int listenSocket = openListenSocket(portNumber);  // socket, setsockopt, bind, listen, fcntl
  Shortage shortage{"accept"};
  char buffer[textBufferSize];
  for (;;) {
    beforeCall(waits);                                                    // the records due written out; a stop
    int dialogSocket = acceptConnection(output, listenSocket, shortage);  // accept, and its record
    if (dialogSocket == -1) {
      // None waits (or a failed try): write, then ppoll until one waits or the pause has passed.
      int pause = pauseLeft(shortage);
      writeOutAndWait(waits, pause == -1 ? listenSocket : -1, POLLIN, pause);
      continue;
    }
    ReplyProgress progress;
    PendingReply reply;
    bool open = guardConnection(output, dialogSocket);  // setsockopt
    // The dialog of tallyspawn's dialogThread too, written in each so that each shows its calls.
    // Every wait lasts at most until the next look at what the client has taken (getsockopt).
    while (open) {
      beforeCall(waits);
      ssize_t nb = receiveChunk(dialogSocket, buffer, progress, MSG_DONTWAIT);  // recv, never waiting
      if (nb == -1) {                                                           // nothing to take: write, then ppoll
        open = writeOutAndWait(waits, dialogSocket, POLLIN, untilLook(progress)) ||
               !clientStalled(output, dialogSocket, progress, false);
        continue;
      }
      if (nb == 0 || (lookDue(progress) && clientStalled(output, dialogSocket, progress, false))) break;
      answerChunk(output, buffer, nb, reply);         // its record and its reply
      open = sendReply(output, dialogSocket, reply);  // send, as far as it goes
      while (open && reply.length > 0) {              // no room for the rest: write, then ppoll
        bool room = writeOutAndWait(waits, dialogSocket, POLLOUT, untilLook(progress));
        open = (room || !clientStalled(output, dialogSocket, progress, true)) && sendReply(output, dialogSocket, reply);
      }
    }
    closeConnection(output, dialogSocket);  // "client disconnected", close
  }
}
