// The listening endpoint and the byte-count dialog that the three stream servers share: a
// listening socket, the accepts, a chunk's record and reply, and the limits that no client can
// get past (a reply waits for it at most a minute, a shortage is a pause).
#include "dialog.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "conventions/commandline.h"
#include "conventions/waits.h"

// Connections the system completes and keeps for the server until it takes them: a burst faster
// than the server takes them, and clients waiting at a full table, at a ceiling or behind the one
// client served, wait there rather than have their connects dropped. The system caps it at its
// own maximum (net.core.somaxconn), which this asks for.
constexpr int listenBacklog = std::numeric_limits<int>::max();

int openListenSocket(int portNumber) {
  int listenSocket = socket(AF_INET, SOCK_STREAM, 0);
  if (listenSocket == -1) failCall("socket", errno);
  int on = 1;  // rebinding at once while connections of an earlier server are still closing
  if (setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) failCall("setsockopt", errno);
  sockaddr_in myAddr = wildcardAddr(portNumber);
  if (bind(listenSocket, reinterpret_cast<sockaddr*>(&myAddr), sizeof myAddr) == -1) failCall("bind", errno);
  if (listen(listenSocket, listenBacklog) == -1) failCall("listen", errno);
  if (fcntl(listenSocket, F_SETFL, O_NONBLOCK) == -1) failCall("fcntl", errno);
  return listenSocket;
}

// ---- Shortages ----

void failedTry(Output& output, Shortage& shortage, const char* what, int error) {
  shortage.retryAt = Clock::now() + shortagePause;
  if (shortage.nbFailedTries++ == 0) report(output, what, error);
}

void triedAgain(Output& output, Shortage& shortage) {
  if (shortage.nbFailedTries == 0) return;
  std::array<char, 64> line;
  snprintf(line.data(), line.size(), "%s: resumed after %ld failed tries", shortage.label, shortage.nbFailedTries);
  report(output, line.data());
  shortage.nbFailedTries = 0;
}

int pauseLeft(const Shortage& shortage) {
  Clock::time_point now = Clock::now();
  if (now >= shortage.retryAt) return -1;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(shortage.retryAt - now).count());
}

// ---- Accepting ----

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

// What an accept gave (errno set by it on -1): the connection; or -1 after a failure that leaves
// the server usable, any other ending the process. A shortage of descriptors or memory is a run of
// failed tries (see Shortage), so that a connection still waiting is not retried in a tight loop.
static int takeConnection(Output& output, int dialogSocket, Shortage& shortage) {
  int error = errno;
  if (dialogSocket == -1 && wouldBlock(error)) return -1;  // the client left before it was taken
  if (dialogSocket == -1 && isShortage(error)) {
    failedTry(output, shortage, "accept", error);
    return -1;
  }
  triedAgain(output, shortage);
  if (dialogSocket != -1) return dialogSocket;
  if (!isPassing(error)) failWithRecords(output, "accept", error);
  report(output, "accept", error);
  return -1;
}

// Announces a connection just taken: "new connection from ADDRESS:PORT".
static void announceConnection(Output& output, const sockaddr_in& fromAddr) {
  std::array<char, literalSize("new connection from ") + peerSize + 1> record;
  char* end = putText(record.data(), "new connection from ");
  end = putPeer(end, fromAddr);
  *end++ = '\n';
  putRecord(output, record.data(), end);
}

int acceptConnection(Output& output, int listenSocket, Shortage& shortage) {
  if (pauseLeft(shortage) != -1) return -1;
  sockaddr_in fromAddr{};
  socklen_t len = sizeof fromAddr;
  int dialogSocket = accept(listenSocket, reinterpret_cast<sockaddr*>(&fromAddr), &len);
  dialogSocket = takeConnection(output, dialogSocket, shortage);
  if (dialogSocket != -1) announceConnection(output, fromAddr);
  return dialogSocket;
}

// The accept of a server that waits in select: it never waits here, so a client that left in
// between is only a try that found nothing.
int acceptSelectableConnection(Output& output, int listenSocket, Shortage& shortage, Shortage& unreachable) {
  sockaddr_in fromAddr{};
  socklen_t len = sizeof fromAddr;
  int dialogSocket = accept(listenSocket, reinterpret_cast<sockaddr*>(&fromAddr), &len);
  dialogSocket = takeConnection(output, dialogSocket, shortage);
  if (dialogSocket == -1) return -1;
  if (dialogSocket >= FD_SETSIZE) {
    failedTry(output, unreachable, unwatchableLine(dialogSocket, ", connection closed").data());
    close(dialogSocket);
    return -1;
  }
  triedAgain(output, unreachable);
  announceConnection(output, fromAddr);
  return dialogSocket;
}

// replyStallLimit is looked at whenever a receive has waited progressCheckInterval while something
// sent may wait for the client: the receive timeout bounds a connection thread's own receive. (The
// system's own limit on unacknowledged data is not used: it also ends a client that reads, when it
// reads less at a time than the system sends.)
bool guardConnection(Output& output, int dialogSocket) {
  int on = 1;
  timeval checkInterval{std::chrono::seconds(progressCheckInterval).count(), 0};
  bool guarded =
      setsockopt(dialogSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
      setsockopt(dialogSocket, IPPROTO_TCP, TCP_KEEPIDLE, &keepaliveIdleSeconds, sizeof keepaliveIdleSeconds) == 0 &&
      setsockopt(dialogSocket, IPPROTO_TCP, TCP_KEEPINTVL, &keepaliveIntervalSeconds,
                 sizeof keepaliveIntervalSeconds) == 0 &&
      setsockopt(dialogSocket, IPPROTO_TCP, TCP_KEEPCNT, &keepaliveProbes, sizeof keepaliveProbes) == 0 &&
      setsockopt(dialogSocket, SOL_SOCKET, SO_RCVTIMEO, &checkInterval, sizeof checkInterval) == 0;
  if (!guarded) report(output, "setsockopt", errno);
  return guarded;
}

// ---- The dialog ----

int untilLook(const ReplyProgress& progress) {
  if (progress.allTaken) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(progress.nextLook - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

bool lookDue(const ReplyProgress& progress) { return !progress.allTaken && Clock::now() >= progress.nextLook; }

bool clientStalled(Output& output, int dialogSocket, ReplyProgress& progress, bool replyPending) {
  if (progress.allTaken) return false;
  tcp_info info{};
  socklen_t size = sizeof info;
  Clock::time_point now = Clock::now();
  progress.nextLook = now + progressCheckInterval;
  if (getsockopt(dialogSocket, IPPROTO_TCP, TCP_INFO, &info, &size) == -1) return false;  // looked at again later
  bool waiting = info.tcpi_unacked > 0 || info.tcpi_notsent_bytes > 0;
  if (!waiting || info.tcpi_bytes_acked > progress.bytesTaken) progress.since = now;
  progress.bytesTaken = info.tcpi_bytes_acked;
  progress.allTaken = !waiting;
  bool stalled = now - progress.since >= replyStallLimit;
  if (stalled && replyPending) report(output, "send", ETIMEDOUT);
  return stalled;
}

ssize_t receiveChunk(int dialogSocket, char (&buffer)[textBufferSize], ReplyProgress& progress, int flags) {
  ssize_t nb;
  do {
    nb = recv(dialogSocket, buffer, textSize, flags);
  } while (nb == -1 && errno == EINTR);  // a stop and continue (Ctrl-Z, fg) during a thread's timed recv
  if (nb > 0) chunkCame(progress);
  if (nb == -1 && !wouldBlock(errno)) return 0;
  return nb;
}

void answerChunk(Output& output, const char (&buffer)[textBufferSize], ssize_t nb, PendingReply& reply) {
  auto length = static_cast<std::size_t>(nb);
  std::array<char, visibleSize(textSize) + 1> record;
  char* end = putPeerText(record.data(), buffer, textLength(buffer, length), output.terminal);
  *end++ = '\n';
  putAnsweredRecord(output, record.data(), end, reply.lastRecord);
  end = putDecimal(reply.bytes, static_cast<int32_t>(nb));
  end = putText(end, " bytes received\n");
  reply.length = static_cast<uint8_t>(end - reply.bytes);
  reply.sent = 0;
}

bool sendReply(Output& output, int dialogSocket, PendingReply& reply) {
  // A peer that has gone away fails it, which ends its connection only. A short count is the part
  // that fitted: the rest follows.
  ssize_t nb = send(dialogSocket, reply.bytes + reply.sent, reply.length - reply.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (nb == -1 && !wouldBlock(errno)) {
    report(output, "send", errno);
    return false;
  }
  if (nb > 0) reply.sent = static_cast<uint8_t>(reply.sent + nb);
  if (reply.sent == reply.length) reply.length = reply.sent = 0;
  return true;
}

bool waitOnThread(Output& output, int dialogSocket, short events, int timeoutMs) {
  pollfd ready{dialogSocket, events, 0};
  int nb;
  do {
    nb = poll(&ready, 1, timeoutMs);
  } while (nb == -1 && errno == EINTR);
  if (nb == -1) failWithRecords(output, "poll", errno);
  return nb > 0;
}

void closeConnection(Output& output, int dialogSocket) {
  const char record[] = "client disconnected\n";
  putRecord(output, record, record + literalSize(record));
  close(dialogSocket);
}
