// tallyone: serves the byte-count dialog to one client at a time; the others wait their turn.
#include "conventions/commandline.h"
#include "conventions/output.h"
#include "dialog/dialog.h"

int main(int argc, char* argv[]) {
  guardStandardDescriptors();
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  Output output;
  prepareOutput(output, Stops::watched);
  Waits waits{output, true};
  int listenSocket = openListenSocket(portNumber);
  Shortage shortage{"accept"};
  char buffer[textBufferSize];
  for (;;) {
    int dialogSocket = acceptConnection(waits, listenSocket, shortage);
    if (dialogSocket != -1) serveDialog(waits, dialogSocket, buffer);
  }
}
