// What the benchmark's reference programs share (the floor server and receiver, the least select
// and serial servers): a failure that ends them, their sockets on the wildcard address, and the
// dialog's answer to one chunk. They share no code with the suite's tools.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace reference {

constexpr int chunkSize = 256;
// The suite's servers listen with the same backlog: the system's maximum, which caps this.
constexpr int backlog = std::numeric_limits<int>::max();

[[noreturn]] inline void fail(const char* call) {
  perror(call);
  exit(1);
}

// A socket of the type bound to the wildcard address and the port.
inline int openBound(int type, int port) {
  int fd = socket(AF_INET, type, 0);
  if (fd == -1) fail("socket");
  int on = 1;
  if ((type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_STREAM && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
    fail("setsockopt");
  sockaddr_in myAddr{};
  myAddr.sin_family = AF_INET;
  myAddr.sin_port = htons(static_cast<uint16_t>(port));
  myAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&myAddr), sizeof myAddr) == -1) fail("bind");
  return fd;
}

// A listening socket on the port (SOCK_STREAM | SOCK_NONBLOCK for one that never blocks).
inline int openListener(int port, int type = SOCK_STREAM) {
  int listenSocket = openBound(type, port);
  if (listen(listenSocket, backlog) == -1) fail("listen");
  return listenSocket;
}

// One receive of at most chunkSize bytes and its reply "%d bytes received\n"; false once the
// connection has ended (its socket is then closed, which also takes it out of a readiness set).
inline bool serveChunk(int dialogSocket) {
  char buffer[chunkSize + 1];
  ssize_t nb = recv(dialogSocket, buffer, chunkSize, 0);
  if (nb > 0) {
    int length = snprintf(buffer, sizeof buffer, "%d bytes received\n", static_cast<int>(nb));
    if (send(dialogSocket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL) != -1) return true;
  }
  close(dialogSocket);
  return false;
}

// The port of a server's command line ("PROGRAM port"), or the usage line and status 1.
inline int portArgument(int argc, char* argv[]) {
  if (argc == 2) return atoi(argv[1]);
  fprintf(stderr, "usage: %s port\n", argv[0]);
  exit(1);
}

}  // namespace reference
