// The listening endpoint and the byte-count dialog that the three stream servers share.
#include "dialog.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

using Clock = std::chrono::steady_clock;

Clock::time_point monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                                       std::chrono::nanoseconds(now.tv_nsec)));
}

int openListenSocket(int portNumber) {
  int listenSocket = socket(AF_INET, SOCK_STREAM, 0);
  if (listenSocket == -1) failCall("socket");
  int on = 1;  // rebinding at once while connections of an earlier server are still closing
  if (setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) failCall("setsockopt");
  sockaddr_in myAddr = wildcardAddr(portNumber);
  if (bind(listenSocket, reinterpret_cast<sockaddr*>(&myAddr), sizeof myAddr) == -1) failCall("bind");
  if (listen(listenSocket, 10) == -1) failCall("listen");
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

// A socket option of an accepted connection, or ends the process.
static void setOption(int dialogSocket, int level, int name, const void* value, socklen_t size) {
  if (setsockopt(dialogSocket, level, name, value, size) == -1) failCall("setsockopt");
}

// Bounds what a peer can hold: one that vanished is found dead within about a minute, whether it
// was idle (keepalive) or had data on its way (unacknowledgedLimit); a blocking send that makes no
// progress gives up after replyStallLimit.
static void guardConnection(int dialogSocket) {
  int on = 1;
  setOption(dialogSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setOption(dialogSocket, IPPROTO_TCP, TCP_KEEPIDLE, &keepaliveIdleSeconds, sizeof keepaliveIdleSeconds);
  setOption(dialogSocket, IPPROTO_TCP, TCP_KEEPINTVL, &keepaliveIntervalSeconds, sizeof keepaliveIntervalSeconds);
  setOption(dialogSocket, IPPROTO_TCP, TCP_KEEPCNT, &keepaliveProbes, sizeof keepaliveProbes);
  unsigned userTimeout = static_cast<unsigned>(std::chrono::milliseconds(unacknowledgedLimit).count());
  setOption(dialogSocket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  timeval stallLimit{static_cast<time_t>(replyStallLimit.count()), 0};
  setOption(dialogSocket, SOL_SOCKET, SO_SNDTIMEO, &stallLimit, sizeof stallLimit);
}

// accept; a passing failure gives -1, any other ends the process. A shortage is reported when it
// begins, and its end, with the count of tries it took, when a try gets past it; until then each
// try is made shortagePause after the last, so that a connection still waiting is not retried in a
// tight loop.
static int takeConnection(int listenSocket, sockaddr_in& fromAddr, AcceptShortage& shortage) {
  socklen_t len = sizeof fromAddr;
  int dialogSocket = accept(listenSocket, reinterpret_cast<sockaddr*>(&fromAddr), &len);
  int error = errno;
  if (dialogSocket == -1 && isShortage(error)) {
    if (shortage.nbFailedTries++ == 0) perror("accept");
    shortage.retryAt = monotonicNow() + shortagePause;
    return -1;
  }
  if (shortage.nbFailedTries > 0) {
    fprintf(stderr, "accept: resumed after %ld failed tries\n", shortage.nbFailedTries);
    shortage.nbFailedTries = 0;
  }
  if (dialogSocket != -1) {
    guardConnection(dialogSocket);
    return dialogSocket;
  }
  errno = error;
  if (!isPassing(error)) failCall("accept");
  perror("accept");
  return -1;
}

// The record of a new connection.
static void announceConnection(const sockaddr_in& fromAddr) {
  PeerText peer = showPeer(fromAddr);
  printf("new connection from %s:%d\n", peer.address, peer.port);
}

int acceptConnection(int listenSocket, AcceptShortage& shortage) {
  if (shortage.nbFailedTries > 0) std::this_thread::sleep_for(shortage.retryAt - monotonicNow());
  fflush(stdout);
  sockaddr_in fromAddr{};
  int dialogSocket = takeConnection(listenSocket, fromAddr, shortage);
  if (dialogSocket != -1) announceConnection(fromAddr);
  return dialogSocket;
}

int acceptSelectableConnection(int listenSocket, AcceptShortage& shortage) {
  sockaddr_in fromAddr{};
  int dialogSocket = takeConnection(listenSocket, fromAddr, shortage);
  if (dialogSocket != -1 && !fitsReadinessSet(dialogSocket)) {
    fprintf(stderr, "select: descriptor %d is not below FD_SETSIZE (%d), connection closed\n", dialogSocket,
            FD_SETSIZE);
    close(dialogSocket);
    return -1;
  }
  if (dialogSocket != -1) announceConnection(fromAddr);
  return dialogSocket;
}

// recv of one chunk that, when nothing is waiting yet, flushes standard output before it waits;
// while data keeps coming, records stay batched.
static ssize_t receiveChunk(int dialogSocket, char (&buffer)[textBufferSize]) {
  ssize_t nb = recv(dialogSocket, buffer, textSize, MSG_DONTWAIT);
  if (nb != -1 || (errno != EAGAIN && errno != EWOULDBLOCK)) return nb;
  fflush(stdout);
  return recv(dialogSocket, buffer, textSize, 0);
}

// The end of a connection: its record, and its socket closed.
static bool endDialog(int dialogSocket) {
  printf("client disconnected\n");
  close(dialogSocket);
  return false;
}

// A failed send ends its connection only: "send: ERROR", then the end of the dialog. A send that
// gave up for want of progress says so, rather than that it would have to wait.
static bool failSend(int dialogSocket, int error) {
  errno = error == EAGAIN || error == EWOULDBLOCK ? ETIMEDOUT : error;
  perror("send");
  return endDialog(dialogSocket);
}

// Receives one chunk and prints it; the length of its reply, then formatted in buffer, or 0 once
// the connection has ended and is closed.
static std::size_t takeChunk(int dialogSocket, char (&buffer)[textBufferSize]) {
  ssize_t nb = receiveChunk(dialogSocket, buffer);
  if (nb <= 0) {
    endDialog(dialogSocket);
    return 0;
  }
  buffer[nb] = '\0';
  printf("%s\n", buffer);
  return static_cast<std::size_t>(snprintf(buffer, textSize, "%d bytes received\n", static_cast<int>(nb)));
}

// A send that gives no broken-pipe signal: a peer that has gone away fails it, which ends its
// connection only.
static ssize_t sendSome(int dialogSocket, const char* bytes, std::size_t length, int flags) {
  ssize_t nb;
  do {
    nb = send(dialogSocket, bytes, length, flags | MSG_NOSIGNAL);
  } while (nb == -1 && errno == EINTR);
  return nb;
}

bool serveChunk(int dialogSocket, char (&buffer)[textBufferSize]) {
  std::size_t length = takeChunk(dialogSocket, buffer);
  if (length == 0) return false;
  // A short count is the part that went out before the send gave up waiting: the rest follows,
  // each send again allowed replyStallLimit, so only a reply that stalls for that long fails.
  for (std::size_t sent = 0; sent < length;) {
    ssize_t nb = sendSome(dialogSocket, buffer + sent, length - sent, 0);
    if (nb == -1) return failSend(dialogSocket, errno);
    sent += static_cast<std::size_t>(nb);
  }
  return true;
}

void serveDialog(int dialogSocket, char (&buffer)[textBufferSize]) {
  while (serveChunk(dialogSocket, buffer)) {
  }
}

bool serveChunkWithoutWaiting(int dialogSocket, char (&buffer)[textBufferSize], PendingReply& pending) {
  std::size_t length = takeChunk(dialogSocket, buffer);
  if (length == 0) return false;
  memcpy(pending.bytes, buffer, length);
  pending.length = static_cast<uint8_t>(length);
  pending.sent = 0;
  pending.lastProgress = monotonicNow();
  return sendPendingReply(dialogSocket, pending, pending.lastProgress);
}

bool sendPendingReply(int dialogSocket, PendingReply& pending, Clock::time_point now) {
  ssize_t nb = sendSome(dialogSocket, pending.bytes + pending.sent, pending.length - pending.sent, MSG_DONTWAIT);
  if (nb == -1 && errno != EAGAIN && errno != EWOULDBLOCK) return failSend(dialogSocket, errno);
  if (nb > 0) {
    pending.sent = static_cast<uint8_t>(pending.sent + nb);
    pending.lastProgress = now;
  } else if (now - pending.lastProgress >= replyStallLimit) {
    return failSend(dialogSocket, EAGAIN);
  }
  if (pending.sent == pending.length) pending.length = pending.sent = 0;
  return true;
}
