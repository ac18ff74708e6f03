// multicatch: prints, as they come, the lines of standard input, the text datagrams of one port
// and the integer datagrams of another, all served by one readiness wait.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "conventions/commandline.h"
#include "conventions/datagrams.h"
#include "conventions/lines.h"
#include "conventions/output.h"
#include "conventions/records.h"
#include "conventions/waits.h"

// Room for the longest record: "text message from ADDRESS:PORT : TEXT" with its text shown
// visibly and its newline (an input piece and an integer's record are shorter).
using Record = std::array<char, literalSize("text message ") + senderPrefixSize + visibleSize(textSize) + 1>;
static_assert(literalSize("standard input: ") + lineSize <= std::tuple_size_v<Record>);
static_assert(literalSize("binary value ") <= literalSize("text message ") && decimalSize <= textSize);

// Adds one "standard input" record for every complete piece the last read brought. The lines
// are the user's own: they are printed as they are, on a terminal too.
static void printInputPieces(Output& output, LineReader& input, char (&msg)[textBufferSize]) {
  Record record;
  while (nextPiece(input, msg)) {
    char* end = putText(record.data(), "standard input: ");
    end = putText(end, msg);
    *end++ = '\n';
    putRecord(output, record.data(), end);
  }
}

// Adds the record "text message from ADDRESS:PORT : TEXT" of a text datagram of nb bytes.
static void printTextMessage(Output& output, const sockaddr_in& fromAddr, const char* msg, std::size_t nb) {
  Record record;
  char* end = putText(record.data(), "text message ");
  end = putSenderPrefix(end, fromAddr);
  end = putPeerText(end, msg, textLength(msg, nb), output.terminal);
  *end++ = '\n';
  putRecord(output, record.data(), end);
}

// Adds the record "binary value from ADDRESS:PORT : VALUE" of an integer datagram.
static void printBinaryValue(Output& output, const sockaddr_in& fromAddr, int32_t value) {
  Record record;
  char* end = putText(record.data(), "binary value ");
  end = putSenderPrefix(end, fromAddr);
  end = putDecimal(end, value);
  *end++ = '\n';
  putRecord(output, record.data(), end);
}

int main(int argc, char* argv[]) {
  guardStandardDescriptors();
  checkArgCount(argc, argv, 3, usageTwoPorts);
  int txtPortNumber = parsePortNumber(argv[1]);
  int binPortNumber = parsePortNumber(argv[2]);
  Output output;
  prepareOutput(output, Stops::watched);
  Waits waits{output};
  int txtUdpSocket = openDatagramReceiver(txtPortNumber);  // socket, bind, setsockopt
  int binUdpSocket = openDatagramReceiver(binPortNumber);  // the same
  requireWatchable(txtUdpSocket);
  requireWatchable(binUdpSocket);
  int maxFd = std::max(txtUdpSocket, binUdpSocket);
  LineReader input{STDIN_FILENO};
  char msg[textBufferSize];
  for (;;) {
    fd_set rdSet;
    FD_ZERO(&rdSet);
    // Once ended, standard input would be ready at every wait: it is no longer watched.
    if (!linesExhausted(input)) FD_SET(STDIN_FILENO, &rdSet);
    FD_SET(txtUdpSocket, &rdSet);
    FD_SET(binUdpSocket, &rdSet);
    beforeCall(waits);  // the records due; a stop
    if (writeOutAndSelect(waits, maxFd, rdSet) == -1) failWithRecords(output, "select", errno);  // select
    if (FD_ISSET(STDIN_FILENO, &rdSet)) {
      fillLines(input);  // read
      printInputPieces(output, input, msg);
    }
    // A socket reported ready may have nothing after all (-1: see recvfromWithoutWaiting).
    sockaddr_in fromAddr{};
    if (FD_ISSET(txtUdpSocket, &rdSet)) {
      ssize_t nb = recvfromWithoutWaiting(output, txtUdpSocket, msg, textSize, fromAddr);  // recvfrom
      if (nb != -1) printTextMessage(output, fromAddr, msg, static_cast<std::size_t>(nb));
    }
    if (FD_ISSET(binUdpSocket, &rdSet)) {
      ssize_t nb = recvfromWithoutWaiting(output, binUdpSocket, msg, sizeof(int32_t), fromAddr);  // recvfrom
      if (nb != -1) printBinaryValue(output, fromAddr, integerValue(output, msg, static_cast<std::size_t>(nb)));
    }
  }
}
