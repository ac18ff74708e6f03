// floorserver: the least work a server of the byte-count dialog can do on this machine.
// One thread, one epoll loop: for every connection that is ready, one receive of at most
// 256 bytes and one send of "%d bytes received\n"; nothing is printed. The benchmark
// measures the suite's servers against it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

constexpr int chunkSize = 256;
// The suite's servers listen with the same backlog: the system's maximum, which caps this.
constexpr int backlog = std::numeric_limits<int>::max();

[[noreturn]] void fail(const char* call) {
  perror(call);
  exit(1);
}

// A non-blocking listening socket on the wildcard address and the port.
int openListener(int port) {
  int listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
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

// Takes every connection waiting in the backlog into the readiness set.
void acceptWaiting(int listenSocket, int epollFd) {
  for (;;) {
    int dialogSocket = accept4(listenSocket, nullptr, nullptr, 0);  // blocking, as the suite's
    if (dialogSocket == -1) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) fail("accept");
      continue;  // a connection that went away before it was taken
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = dialogSocket;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, dialogSocket, &event) == -1) fail("epoll_ctl");
  }
}

// One receive and one reply; false once the connection has ended (its socket is then closed).
bool serveChunk(int dialogSocket) {
  char buffer[chunkSize + 1];
  ssize_t nb = recv(dialogSocket, buffer, chunkSize, 0);
  if (nb > 0) {
    int length = snprintf(buffer, sizeof buffer, "%d bytes received\n", static_cast<int>(nb));
    if (send(dialogSocket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL) != -1) return true;
  }
  close(dialogSocket);  // closing also takes it out of the readiness set
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s port\n", argv[0]);
    return 1;
  }
  int listenSocket = openListener(atoi(argv[1]));
  int epollFd = epoll_create1(0);
  if (epollFd == -1) fail("epoll_create1");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listenSocket;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, listenSocket, &event) == -1) fail("epoll_ctl");
  epoll_event ready[256];
  for (;;) {
    int nbReady = epoll_wait(epollFd, ready, 256, -1);
    if (nbReady == -1 && errno != EINTR) fail("epoll_wait");
    for (int i = 0; i < nbReady; ++i) {
      if (ready[i].data.fd == listenSocket)
        acceptWaiting(listenSocket, epollFd);
      else
        serveChunk(ready[i].data.fd);
    }
  }
}
