// The listening endpoint and the byte-count dialog that the three stream servers share.
#include "dialog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

int openListenSocket(int portNumber) {
  int listenSocket = socket(AF_INET, SOCK_STREAM, 0);
  if (listenSocket == -1) failCall("socket");
  int on = 1;  // rebinding at once while connections of an earlier server are still closing
  if (setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) failCall("setsockopt");
  sockaddr_in myAddr = wildcardAddr(portNumber);
  if (bind(listenSocket, reinterpret_cast<sockaddr*>(&myAddr), sizeof myAddr) == -1) failCall("bind");
  if (listen(listenSocket, 10) == -1) failCall("listen");
  if (fcntl(listenSocket, F_SETFL, O_NONBLOCK) == -1) failCall("fcntl");
  return listenSocket;
}

// True for the accept failures caused by running out of descriptors or memory.
static bool isShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// True for the accept failures that concern one connection or pass with time, not the server:
// a peer that gave up before it was taken, the network errors to retry, and shortages.
static bool isPassing(int error) {
  switch (error) {
    case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return isShortage(error);
  }
}

// accept; a passing failure is reported and gives -1 (after a pause when resources ran out,
// so that a connection still waiting is not retried in a tight loop), any other ends the process.
static int takeConnection(Waits& waits, int listenSocket, sockaddr_in& fromAddr) {
  int dialogSocket = blockingCall(waits, listenSocket, POLLIN, [&] {
    socklen_t len = sizeof fromAddr;
    return accept(listenSocket, reinterpret_cast<sockaddr*>(&fromAddr), &len);
  });
  if (dialogSocket != -1) return dialogSocket;
  int error = errno;
  if (!isPassing(error)) failWithRecords(waits.output, "accept");
  perror("accept");
  if (isShortage(error)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return -1;
}

// The record of a new connection.
static void announceConnection(Output& output, const sockaddr_in& fromAddr) {
  std::array<char, 32 + peerSize> record;
  char* end = putPeer(putText(record.data(), "new connection from "), fromAddr);
  *end++ = '\n';
  putRecord(output, record.data(), end);
}

int acceptConnection(Waits& waits, int listenSocket) {
  sockaddr_in fromAddr{};
  int dialogSocket = takeConnection(waits, listenSocket, fromAddr);
  if (dialogSocket != -1) announceConnection(waits.output, fromAddr);
  return dialogSocket;
}

int acceptSelectableConnection(Waits& waits, int listenSocket) {
  sockaddr_in fromAddr{};
  int dialogSocket = takeConnection(waits, listenSocket, fromAddr);
  if (dialogSocket != -1 && !fitsReadinessSet(dialogSocket)) {
    fprintf(stderr, "select: descriptor %d is not below FD_SETSIZE (%d), connection closed\n", dialogSocket,
            FD_SETSIZE);
    close(dialogSocket);
    return -1;
  }
  if (dialogSocket != -1) announceConnection(waits.output, fromAddr);
  return dialogSocket;
}

// recv of one chunk; when nothing is waiting yet, the records are written out before it waits,
// while data keeps coming they stay gathered.
static ssize_t receiveChunk(Waits& waits, int dialogSocket, char (&buffer)[textBufferSize]) {
  return blockingCall(waits, dialogSocket, POLLIN, [&] { return recv(dialogSocket, buffer, textSize, MSG_DONTWAIT); });
}

// The time limit a server has set on a socket's sends, in milliseconds; -1 for none.
static int sendTimeLimit(int dialogSocket) {
  timeval limit{};
  socklen_t len = sizeof limit;
  if (getsockopt(dialogSocket, SOL_SOCKET, SO_SNDTIMEO, &limit, &len) == -1 || (limit.tv_sec == 0 && limit.tv_usec == 0))
    return -1;
  return static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
}

// send of a whole reply; a client that leaves its replies unread makes it wait, the records
// written out first, for as long as the socket's send time limit allows. -1 on failure.
static ssize_t sendReply(Waits& waits, int dialogSocket, const char* reply, std::size_t length) {
  // A peer that has gone away fails the send, which ends its connection only: no broken-pipe signal.
  auto trySend = [&] { return send(dialogSocket, reply, length, MSG_DONTWAIT | MSG_NOSIGNAL); };
  while (length > 0) {
    ssize_t nb = trySend();
    if (nb == -1 && wouldBlock(errno)) nb = blockingCall(waits, dialogSocket, POLLOUT, trySend, sendTimeLimit(dialogSocket));
    if (nb == -1) return -1;
    reply += nb;
    length -= static_cast<std::size_t>(nb);
  }
  return 0;
}

// The end of a connection: its record, and its socket closed.
static bool endDialog(Output& output, int dialogSocket) {
  const char record[] = "client disconnected\n";
  putRecord(output, record, record + sizeof record - 1);
  close(dialogSocket);
  return false;
}

bool serveChunk(Waits& waits, int dialogSocket, char (&buffer)[textBufferSize]) {
  ssize_t nb = receiveChunk(waits, dialogSocket, buffer);
  if (nb <= 0) return endDialog(waits.output, dialogSocket);
  std::array<char, visibleSize(textSize) + 1> record;
  char* end = putPeerText(record.data(), buffer, strnlen(buffer, static_cast<std::size_t>(nb)), waits.output.terminal);
  *end++ = '\n';
  putRecord(waits.output, record.data(), end);
  int length = snprintf(buffer, textSize, "%d bytes received\n", static_cast<int>(nb));
  // The other connections go on when this one fails.
  if (sendReply(waits, dialogSocket, buffer, static_cast<std::size_t>(length)) == -1) {
    perror("send");
    return endDialog(waits.output, dialogSocket);
  }
  return true;
}

void serveDialog(Waits& waits, int dialogSocket, char (&buffer)[textBufferSize]) {
  while (serveChunk(waits, dialogSocket, buffer)) {
  }
}
