// selectserver: the least a server of the byte-count dialog can do with one thread and one
// select loop, the readiness call whose cost grows with every descriptor it is given. For every
// connection that is ready, one receive of at most 256 bytes and one send of
// "%d bytes received\n"; nothing is printed. It holds at most 256 connections at once, leaving
// the others in the listen queue. The benchmark measures a one-loop server against it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

constexpr int chunkSize = 256;
constexpr int tableSize = 256;
constexpr int backlog = std::numeric_limits<int>::max();  // the system's maximum, which caps it

[[noreturn]] void fail(const char* call) {
  perror(call);
  exit(1);
}

// A listening socket on the wildcard address and the port.
int openListener(int port) {
  int listenSocket = socket(AF_INET, SOCK_STREAM, 0);
  if (listenSocket == -1) fail("socket");
  int on = 1;
  if (setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) fail("setsockopt");
  sockaddr_in myAddr{};
  myAddr.sin_family = AF_INET;
  myAddr.sin_port = htons(static_cast<uint16_t>(port));
  myAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(listenSocket, reinterpret_cast<sockaddr*>(&myAddr), sizeof myAddr) == -1) fail("bind");
  if (listen(listenSocket, backlog) == -1) fail("listen");
  return listenSocket;
}

// One receive and one reply; false once the connection has ended (its socket is then closed).
bool serveChunk(int dialogSocket) {
  char buffer[chunkSize + 1];
  ssize_t nb = recv(dialogSocket, buffer, chunkSize, 0);
  if (nb > 0) {
    int length = snprintf(buffer, sizeof buffer, "%d bytes received\n", static_cast<int>(nb));
    if (send(dialogSocket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL) != -1) return true;
  }
  close(dialogSocket);
  return false;
}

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
  if (argc != 2) {
    fprintf(stderr, "usage: %s port\n", argv[0]);
    return 1;
  }
  int listenSocket = openListener(atoi(argv[1]));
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
