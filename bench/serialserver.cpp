// serialserver: the least a serial server of the byte-count dialog can do: it blocks in accept,
// then serves that one connection, blocking in each receive of at most 256 bytes and answering
// it with one send of "%d bytes received\n", until the client closes; nothing is printed. The
// benchmark measures the serial server against it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

constexpr int chunkSize = 256;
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

// Answers every receive of one connection until it ends, then closes it.
void serveConnection(int dialogSocket) {
  char buffer[chunkSize + 1];
  for (;;) {
    ssize_t nb = recv(dialogSocket, buffer, chunkSize, 0);
    if (nb <= 0) break;
    int length = snprintf(buffer, sizeof buffer, "%d bytes received\n", static_cast<int>(nb));
    if (send(dialogSocket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL) == -1) break;
  }
  close(dialogSocket);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s port\n", argv[0]);
    return 1;
  }
  int listenSocket = openListener(atoi(argv[1]));
  for (;;) {
    int dialogSocket = accept(listenSocket, nullptr, nullptr);
    if (dialogSocket != -1) serveConnection(dialogSocket);
  }
}
