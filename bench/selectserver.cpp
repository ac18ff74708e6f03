// selectserver: the least a server of the byte-count dialog can do with one thread and one
// select loop, the readiness call whose cost grows with every descriptor it is given. For every
// connection that is ready, one receive of at most 256 bytes and one send of
// "%d bytes received\n"; nothing is printed. It holds at most 256 connections at once, leaving
// the others in the listen queue. The benchmark measures a one-loop server against it.
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>

#include "reference.h"

using reference::fail;
using reference::serveChunk;

namespace {

constexpr int tableSize = 256;

// The set select watches: the listener while the table has room, and every connection.
int watched(fd_set& readable, int listenSocket, const int* table, int held) {
  FD_ZERO(&readable);
  int highest = -1;
  if (held < tableSize) {
    FD_SET(listenSocket, &readable);
    highest = listenSocket;
  }
  for (int i = 0; i < held; ++i) {
    FD_SET(table[i], &readable);
    if (table[i] > highest) highest = table[i];
  }
  return highest;
}

}  // namespace

int main(int argc, char* argv[]) {
  int listenSocket = reference::openListener(reference::portArgument(argc, argv));
  int table[tableSize];
  int held = 0;
  for (;;) {
    fd_set readable;
    int highest = watched(readable, listenSocket, table, held);
    if (select(highest + 1, &readable, nullptr, nullptr, nullptr) == -1) {
      if (errno == EINTR) continue;
      fail("select");
    }
    for (int i = 0; i < held;) {
      if (FD_ISSET(table[i], &readable) && !serveChunk(table[i]))
        table[i] = table[--held];  // the last one takes its place and is looked at next
      else
        ++i;
    }
    if (held < tableSize && FD_ISSET(listenSocket, &readable)) {
      int dialogSocket = accept(listenSocket, nullptr, nullptr);
      if (dialogSocket >= FD_SETSIZE) fail("accept: a descriptor beyond the select set");
      if (dialogSocket != -1) table[held++] = dialogSocket;
    }
  }
}
