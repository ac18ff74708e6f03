// tallytalk: sends the lines of standard input to a byte-count server and prints its replies as
// they come; at the end of input it stops sending and prints replies until the server closes.
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "conventions/commandline.h"
#include "conventions/lines.h"
#include "conventions/output.h"
#include "conventions/records.h"
#include "conventions/waits.h"

// A connected stream socket that select can watch, or ends the process.
static int connectTo(in_addr_t ipAddress, int portNumber) {
  int clientSocket = socket(AF_INET, SOCK_STREAM, 0);
  if (clientSocket == -1) failCall("socket", errno);
  requireWatchable(clientSocket);
  sockaddr_in toAddr = destinationAddr(ipAddress, portNumber);
  if (connect(clientSocket, reinterpret_cast<sockaddr*>(&toAddr), sizeof toAddr) == -1) failCall("connect", errno);
  return clientSocket;
}

// Sends as much of a piece as the connection takes, never waiting, and without a broken-pipe
// signal: a peer that has gone away fails it, which ends the client. Gives how much went.
static std::size_t sendPiece(Output& output, int clientSocket, const char* piece, std::size_t length) {
  ssize_t nb = send(clientSocket, piece, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (nb == -1 && wouldBlock(errno)) return 0;
  if (nb == -1) failWithRecords(output, "send", errno);
  return static_cast<std::size_t>(nb);
}

// Prints the server's data, one receive of at most 256 bytes at a time, each written out at
// once (up to its first zero byte, shown visibly on a terminal: a server's bytes must not drive
// the user's terminal), until none is left waiting; false once the server has closed its side. A
// failed receive (a connection reset, say) ends the process: it is not the server's orderly end.
// Taking all that waits keeps up with a piped input, whose lines all go out in one pass: left
// behind, the replies would fill the buffers until the server, and then this client, blocked.
static bool printReplies(Output& output, int clientSocket, char (&buffer)[textBufferSize]) {
  std::array<char, visibleSize(textSize)> shown;
  for (;;) {
    ssize_t nb = recv(clientSocket, buffer, textSize, MSG_DONTWAIT);
    if (nb == -1 && wouldBlock(errno)) return true;  // all taken
    if (nb == -1) failWithRecords(output, "recv", errno);
    if (nb == 0) return false;
    char* end = putPeerText(shown.data(), buffer, textLength(buffer, static_cast<std::size_t>(nb)), output.terminal);
    putRecord(output, shown.data(), end);
    writeOut(output);
  }
}

int main(int argc, char* argv[]) {
  guardStandardDescriptors();
  checkArgCount(argc, argv, 3, usageDestination);
  in_addr_t ipAddress = resolveHost(argv[1]);  // gethostbyname
  int portNumber = parsePortNumber(argv[2]);
  Output output;
  prepareOutput(output, Stops::left);  // every reply is written out as it comes
  Waits waits{output};
  int clientSocket = connectTo(ipAddress, portNumber);  // socket, connect
  LineReader keyboard{STDIN_FILENO};
  char buffer[textBufferSize];
  for (;;) {
    fd_set rdSet;
    FD_ZERO(&rdSet);
    if (!linesExhausted(keyboard)) FD_SET(STDIN_FILENO, &rdSet);
    FD_SET(clientSocket, &rdSet);
    beforeCall(waits);
    if (writeOutAndSelect(waits, clientSocket, rdSet) == -1) failWithRecords(output, "select", errno);  // select
    if (FD_ISSET(STDIN_FILENO, &rdSet)) {
      fillLines(keyboard);  // read
      // Every complete piece already read is sent at once, whole, so that none waits for the next
      // wait (when the server takes no more, ppoll until it does); at the end of input the sending
      // side is shut, the replies still taken (a connection already gone fails the shutdown too).
      while (nextPiece(keyboard, buffer))
        for (std::size_t sent = 0, length = strlen(buffer); sent < length;) {
          sent += sendPiece(output, clientSocket, buffer + sent, length - sent);  // send
          if (sent < length) writeOutAndWait(waits, clientSocket, POLLOUT);
        }
      if (linesExhausted(keyboard)) shutdown(clientSocket, SHUT_WR);
    }
    if (FD_ISSET(clientSocket, &rdSet) && !printReplies(output, clientSocket, buffer)) break;  // recv
  }
  close(clientSocket);
  return 0;
}
