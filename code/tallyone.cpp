// tallyone: serves the byte-count dialog to one client at a time; the others wait their turn.
#include "dialog/dialog.h"

int main(int argc, char* argv[]) {
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  int listenSocket = openListenSocket(portNumber);
  AcceptShortage shortage;
  char buffer[textBufferSize];
  for (;;) {
    int dialogSocket = acceptConnection(listenSocket, shortage);
    if (dialogSocket != -1) serveDialog(dialogSocket, buffer);
  }
}
