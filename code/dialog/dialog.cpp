// The listening endpoint and the byte-count dialog that the three stream servers share.
#include "dialog.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "conventions/commandline.h"

using Clock = std::chrono::steady_clock;

Clock::time_point monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(now.tv_sec) +
                                                                       std::chrono::nanoseconds(now.tv_nsec)));
}

// Connections the system completes and keeps for the server until it takes them: a burst faster
// than the server takes them, and clients waiting at a full table, at a ceiling or behind the one
// client served, wait there rather than have their connects dropped. The system caps it at its
// own maximum (net.core.somaxconn, 4096 by default), which this asks for.
constexpr int listenBacklog = std::numeric_limits<int>::max();

int openListenSocket(int portNumber) {
  int listenSocket = socket(AF_INET, SOCK_STREAM, 0);
  if (listenSocket == -1) failCall("socket");
  int on = 1;  // rebinding at once while connections of an earlier server are still closing
  if (setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) failCall("setsockopt");
  sockaddr_in myAddr = wildcardAddr(portNumber);
  if (bind(listenSocket, reinterpret_cast<sockaddr*>(&myAddr), sizeof myAddr) == -1) failCall("bind");
  if (listen(listenSocket, listenBacklog) == -1) failCall("listen");
  if (fcntl(listenSocket, F_SETFL, O_NONBLOCK) == -1) failCall("fcntl");
  return listenSocket;
}

// True for the accept failures caused by running out of descriptors or memory.
static bool isShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// True for the accept failures that concern one connection or pass with time, not the server:
// a peer that gave up before it was taken, the network errors to retry, and shortages.
static bool isPassing(int error) {
  switch (error) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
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
// was idle (keepalive) or had data on its way (unacknowledgedLimit).
static void guardConnection(int dialogSocket) {
  int on = 1;
  setOption(dialogSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setOption(dialogSocket, IPPROTO_TCP, TCP_KEEPIDLE, &keepaliveIdleSeconds, sizeof keepaliveIdleSeconds);
  setOption(dialogSocket, IPPROTO_TCP, TCP_KEEPINTVL, &keepaliveIntervalSeconds, sizeof keepaliveIntervalSeconds);
  setOption(dialogSocket, IPPROTO_TCP, TCP_KEEPCNT, &keepaliveProbes, sizeof keepaliveProbes);
  unsigned userTimeout = static_cast<unsigned>(std::chrono::milliseconds(unacknowledgedLimit).count());
  setOption(dialogSocket, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// One accept that never waits.
static int tryAccept(int listenSocket, sockaddr_in& fromAddr) {
  socklen_t len = sizeof fromAddr;
  return accept(listenSocket, reinterpret_cast<sockaddr*>(&fromAddr), &len);
}

bool failedTry(Shortage& shortage) {
  shortage.retryAt = monotonicNow() + shortagePause;
  return shortage.nbFailedTries++ == 0;
}

void triedAgain(Shortage& shortage) {
  if (shortage.nbFailedTries == 0) return;
  fprintf(stderr, "%s: resumed after %ld failed tries\n", shortage.label, shortage.nbFailedTries);
  shortage.nbFailedTries = 0;
}

// What an accept gave (errno set by it on -1): the connection, guarded; or -1 after a failure
// that leaves the server usable, any other ending the process. A shortage of descriptors or
// memory is a run of failed tries (see Shortage), so that a connection still waiting is not
// retried in a tight loop.
static int takeConnection(Waits& waits, int dialogSocket, Shortage& shortage) {
  int error = errno;
  if (dialogSocket == -1 && wouldBlock(error)) return -1;  // the client left before it was taken
  if (dialogSocket == -1 && isShortage(error)) {
    errno = error;
    if (failedTry(shortage)) perror("accept");
    return -1;
  }
  triedAgain(shortage);
  if (dialogSocket != -1) {
    guardConnection(dialogSocket);
    return dialogSocket;
  }
  errno = error;
  if (!isPassing(error)) failWithRecords(waits.output, "accept");
  perror("accept");
  return -1;
}

void pauseAfterFailedTry(Waits& waits, const Shortage& shortage) {
  Clock::time_point now = monotonicNow();
  if (now >= shortage.retryAt) return;
  writeOut(waits.output);
  for (; now < shortage.retryAt; now = monotonicNow()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(shortage.retryAt - now).count();
    awaitReady(waits, -1, 0, static_cast<int>(left));  // no descriptor: only the time and the stops
  }
}

// The record of a new connection.
static void announceConnection(Output& output, const sockaddr_in& fromAddr) {
  std::array<char, literalSize("new connection from ") + peerSize + 1> record;
  char* end = putText(record.data(), "new connection from ");
  end = putPeer(end, fromAddr);
  *end++ = '\n';
  putRecord(output, record.data(), end);
}

int acceptConnection(Waits& waits, int listenSocket, Shortage& shortage) {
  pauseAfterFailedTry(waits, shortage);
  sockaddr_in fromAddr{};
  int dialogSocket = blockingCall(waits, listenSocket, POLLIN, [&] { return tryAccept(listenSocket, fromAddr); });
  dialogSocket = takeConnection(waits, dialogSocket, shortage);
  if (dialogSocket != -1) announceConnection(waits.output, fromAddr);
  return dialogSocket;
}

int acceptSelectableConnection(Waits& waits, int listenSocket, Shortage& shortage, Shortage& unreachable) {
  sockaddr_in fromAddr{};
  int dialogSocket = takeConnection(waits, tryAccept(listenSocket, fromAddr), shortage);
  if (dialogSocket == -1) return -1;
  if (!fitsReadinessSet(dialogSocket)) {
    if (failedTry(unreachable))
      fprintf(stderr, "select: descriptor %d is not below FD_SETSIZE (%d), connection closed\n", dialogSocket,
              FD_SETSIZE);
    close(dialogSocket);
    return -1;
  }
  triedAgain(unreachable);
  announceConnection(waits.output, fromAddr);
  return dialogSocket;
}

// recv of one chunk; when nothing is waiting yet, the records are written out before it waits,
// while data keeps coming they stay gathered. A thread of many waits in recv itself: one call
// per chunk rather than a failed try, a poll and the receive.
static ssize_t receiveChunk(Waits& waits, int dialogSocket, char (&buffer)[textBufferSize]) {
  if (waitsCounted(waits))
    return countedCall(waits, dialogSocket, POLLIN, [&] { return recv(dialogSocket, buffer, textSize, 0); });
  return blockingCall(waits, dialogSocket, POLLIN, [&] { return recv(dialogSocket, buffer, textSize, MSG_DONTWAIT); });
}

void endDialog(Output& output, int dialogSocket) {
  const char record[] = "client disconnected\n";
  putRecord(output, record, record + literalSize(record));
  close(dialogSocket);
}

// A failed send ends its connection only: "send: ERROR", then the end of the dialog. A send that
// gave up for want of progress says so, rather than that it would have to wait.
static void failSend(Output& output, int dialogSocket, int error) {
  errno = wouldBlock(error) ? ETIMEDOUT : error;
  perror("send");
  endDialog(output, dialogSocket);
}

// Receives one chunk and records it; the length of its reply, then formatted in buffer, or 0 once
// the connection has ended and is closed.
static std::size_t takeChunk(Waits& waits, int dialogSocket, char (&buffer)[textBufferSize]) {
  ssize_t nb = receiveChunk(waits, dialogSocket, buffer);
  if (nb <= 0) {
    endDialog(waits.output, dialogSocket);
    return 0;
  }
  std::array<char, visibleSize(textSize) + 1> record;
  char* end = putPeerText(record.data(), buffer, strnlen(buffer, static_cast<std::size_t>(nb)), waits.output.terminal);
  *end++ = '\n';
  putRecord(waits.output, record.data(), end);
  end = putDecimal(buffer, static_cast<int32_t>(nb));
  end = putText(end, " bytes received\n");
  return static_cast<std::size_t>(end - buffer);
}

// A send that never waits and gives no broken-pipe signal: a peer that has gone away fails it,
// which ends its connection only.
static ssize_t sendSome(int dialogSocket, const char* bytes, std::size_t length) {
  ssize_t nb;
  do {
    nb = send(dialogSocket, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (nb == -1 && errno == EINTR);
  return nb;
}

bool serveChunk(Waits& waits, int dialogSocket, char (&buffer)[textBufferSize]) {
  std::size_t length = takeChunk(waits, dialogSocket, buffer);
  if (length == 0) return false;
  // A short count is only the part that fitted: the rest follows, each wait for room again
  // allowed replyStallLimit, so only a reply that makes no progress for that long fails.
  auto stallLimit = static_cast<int>(std::chrono::milliseconds(replyStallLimit).count());
  for (std::size_t sent = 0; sent < length;) {
    ssize_t nb = blockingCall(
        waits, dialogSocket, POLLOUT, [&] { return sendSome(dialogSocket, buffer + sent, length - sent); }, stallLimit);
    if (nb == -1) {
      failSend(waits.output, dialogSocket, errno);
      return false;
    }
    sent += static_cast<std::size_t>(nb);
  }
  return true;
}

void serveDialog(Waits& waits, int dialogSocket, char (&buffer)[textBufferSize]) {
  while (serveChunk(waits, dialogSocket, buffer)) {
  }
}

bool serveChunkWithoutWaiting(Waits& waits, int dialogSocket, char (&buffer)[textBufferSize], PendingReply& pending) {
  std::size_t length = takeChunk(waits, dialogSocket, buffer);
  if (length == 0) return false;
  memcpy(pending.bytes, buffer, length);
  pending.length = static_cast<uint8_t>(length);
  pending.sent = 0;
  pending.lastProgress = monotonicNow();
  return sendPendingReply(waits.output, dialogSocket, pending, pending.lastProgress);
}

bool sendPendingReply(Output& output, int dialogSocket, PendingReply& pending, Clock::time_point now) {
  ssize_t nb = sendSome(dialogSocket, pending.bytes + pending.sent, pending.length - pending.sent);
  if (nb == -1 && !wouldBlock(errno)) {
    failSend(output, dialogSocket, errno);
    return false;
  }
  if (nb > 0) {
    pending.sent = static_cast<uint8_t>(pending.sent + nb);
    pending.lastProgress = now;
  } else if (now - pending.lastProgress >= replyStallLimit) {
    failSend(output, dialogSocket, EAGAIN);
    return false;
  }
  if (pending.sent == pending.length) pending.length = pending.sent = 0;
  return true;
}
