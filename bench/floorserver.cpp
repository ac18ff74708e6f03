// floorserver: the least work a server of the byte-count dialog can do on this machine.
// One thread, one epoll loop: for every connection that is ready, one receive of at most
// 256 bytes and one send of "%d bytes received\n"; nothing is printed. The benchmark
// measures the suite's servers against it.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "reference.h"

using reference::fail;

namespace {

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

}  // namespace

int main(int argc, char* argv[]) {
  int listenSocket = reference::openListener(reference::portArgument(argc, argv), SOCK_STREAM | SOCK_NONBLOCK);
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
        reference::serveChunk(ready[i].data.fd);
    }
  }
}
