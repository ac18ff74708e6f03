// The listening endpoint and the byte-count dialog that the three stream servers share.
#include "dialog.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

// Adds a socket to a watch set. Level-triggered: the set reports the socket for as long as
// input waits on it. A socket leaves the set by itself when it is closed.
static void addToWatchSet(int watchSet, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll_ctl(watchSet, EPOLL_CTL_ADD, fd, &event) == -1) failCall("epoll_ctl");
}

BusyThreads countThreads(int listenSocket) {
  int watchSet = epoll_create1(EPOLL_CLOEXEC);
  if (watchSet == -1) failCall("epoll_create1");
  addToWatchSet(watchSet, listenSocket);
  return BusyThreads{1, watchSet};
}

void watchConnection(BusyThreads& busy, int dialogSocket) { addToWatchSet(busy.watchSet, dialogSocket); }

void unwatchSocket(BusyThreads& busy, int fd) {
  if (epoll_ctl(busy.watchSet, EPOLL_CTL_DEL, fd, nullptr) == -1) failCall("epoll_ctl");
}

// True when input waits on one of the watched sockets: its thread is awake, or soon will be.
static bool inputOnItsWay(const BusyThreads& busy) {
  epoll_event event{};
  return epoll_wait(busy.watchSet, &event, 1, 0) > 0;
}

void beginWait(BusyThreads* busy) {
  // acq_rel: the records of every thread that counted itself out earlier are in the buffer
  // before the one that reaches zero flushes it, and a thread that counts itself back in
  // sees the records of those that left it the flush.
  if (busy == nullptr || (busy->nbBusy.fetch_sub(1, std::memory_order_acq_rel) == 1 && !inputOnItsWay(*busy)))
    fflush(stdout);
}

void endWait(BusyThreads* busy) {
  if (busy != nullptr) busy->nbBusy.fetch_add(1, std::memory_order_acq_rel);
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

// accept; a passing failure is reported and gives -1 (after a pause when resources ran out,
// so that a connection still waiting is not retried in a tight loop), any other ends the process.
static int takeConnection(int listenSocket, sockaddr_in& fromAddr) {
  socklen_t len = sizeof fromAddr;
  int dialogSocket = accept(listenSocket, reinterpret_cast<sockaddr*>(&fromAddr), &len);
  if (dialogSocket != -1) return dialogSocket;
  int error = errno;
  if (!isPassing(error)) failCall("accept");
  perror("accept");
  if (isShortage(error)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return -1;
}

// The record of a new connection.
static void announceConnection(const sockaddr_in& fromAddr) {
  PeerText peer = showPeer(fromAddr);
  printf("new connection from %s:%d\n", peer.address, peer.port);
}

int acceptConnection(int listenSocket, BusyThreads* busy) {
  beginWait(busy);
  sockaddr_in fromAddr{};
  int dialogSocket = takeConnection(listenSocket, fromAddr);
  endWait(busy);
  if (dialogSocket != -1) announceConnection(fromAddr);
  return dialogSocket;
}

int acceptSelectableConnection(int listenSocket) {
  sockaddr_in fromAddr{};
  int dialogSocket = takeConnection(listenSocket, fromAddr);
  if (dialogSocket != -1 && !fitsReadinessSet(dialogSocket)) {
    fprintf(stderr, "select: descriptor %d is not below FD_SETSIZE (%d), connection closed\n", dialogSocket,
            FD_SETSIZE);
    close(dialogSocket);
    return -1;
  }
  if (dialogSocket != -1) announceConnection(fromAddr);
  return dialogSocket;
}

// recv of one chunk. A server of one thread tries the receive first and flushes standard output
// only if it has to wait, so that records stay batched while data keeps coming; counted threads
// leave the choice to beginWait, whose watch set tells whether input is on its way.
static ssize_t receiveChunk(int dialogSocket, char (&buffer)[textBufferSize], BusyThreads* busy) {
  if (busy == nullptr) {
    ssize_t nb = recv(dialogSocket, buffer, textSize, MSG_DONTWAIT);
    if (nb != -1 || (errno != EAGAIN && errno != EWOULDBLOCK)) return nb;
  }
  beginWait(busy);
  ssize_t nb = recv(dialogSocket, buffer, textSize, 0);
  endWait(busy);
  return nb;
}

// send of a reply. A counted thread tries it without waiting first: when the client leaves its
// replies unread and there is no room, the thread counts itself out before it waits for room
// (see beginWait), so that the others' records do not wait with it, and takes its socket out of
// the watch set meanwhile, since input waiting there is not taken until the reply is out.
static ssize_t sendReply(int dialogSocket, const char* reply, std::size_t length, BusyThreads* busy) {
  if (busy == nullptr) return send(dialogSocket, reply, length, MSG_NOSIGNAL);
  ssize_t sent = send(dialogSocket, reply, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent == static_cast<ssize_t>(length) || (sent == -1 && errno != EAGAIN && errno != EWOULDBLOCK)) return sent;
  std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  unwatchSocket(*busy, dialogSocket);
  beginWait(busy);
  ssize_t rest = send(dialogSocket, reply + done, length - done, MSG_NOSIGNAL);
  endWait(busy);
  watchConnection(*busy, dialogSocket);
  return rest == -1 ? -1 : static_cast<ssize_t>(done) + rest;
}

// The end of a connection: its record, and its socket closed.
static bool endDialog(int dialogSocket) {
  printf("client disconnected\n");
  close(dialogSocket);
  return false;
}

bool serveChunk(int dialogSocket, char (&buffer)[textBufferSize], BusyThreads* busy) {
  ssize_t nb = receiveChunk(dialogSocket, buffer, busy);
  if (nb <= 0) return endDialog(dialogSocket);
  buffer[nb] = '\0';
  printf("%s\n", buffer);
  int length = snprintf(buffer, textSize, "%d bytes received\n", static_cast<int>(nb));
  // A peer that has gone away fails the send, which ends its connection only: no broken-pipe
  // signal, and the other connections go on.
  if (sendReply(dialogSocket, buffer, static_cast<std::size_t>(length), busy) == -1) {
    perror("send");
    return endDialog(dialogSocket);
  }
  return true;
}

void serveDialog(int dialogSocket, char (&buffer)[textBufferSize], BusyThreads* busy) {
  while (serveChunk(dialogSocket, buffer, busy)) {
  }
}
