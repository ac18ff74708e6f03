// floorreceiver: the least work a datagram receiver can do on this machine, the floor for
// the suite's receivers. "text" writes each datagram's bytes as they came, "int" writes the
// 4-byte integer of each datagram as "%d\n"; output is buffered and, as in the suite's
// receivers, flushed only before the receiver would wait for the next datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reference.h"

using reference::fail;

namespace {

// One datagram; standard output is flushed first when none is waiting.
ssize_t receiveOne(int udpSocket, char* data, size_t size) {
  ssize_t nb = recv(udpSocket, data, size, MSG_DONTWAIT);
  if (nb != -1 || (errno != EAGAIN && errno != EWOULDBLOCK)) return nb;
  fflush(stdout);
  return recv(udpSocket, data, size, 0);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3 || (strcmp(argv[1], "text") != 0 && strcmp(argv[1], "int") != 0)) {
    fprintf(stderr, "usage: %s text|int port\n", argv[0]);
    return 1;
  }
  bool integers = strcmp(argv[1], "int") == 0;
  int udpSocket = reference::openBound(SOCK_DGRAM, atoi(argv[2]));
  char msg[256];
  for (;;) {
    ssize_t nb = receiveOne(udpSocket, msg, integers ? 4 : sizeof msg);
    if (nb == -1) fail("recv");
    if (!integers) {
      fwrite(msg, 1, static_cast<size_t>(nb), stdout);
    } else if (nb == 4) {
      uint32_t value;
      memcpy(&value, msg, sizeof value);
      printf("%d\n", static_cast<int32_t>(ntohl(value)));
    }
  }
}
