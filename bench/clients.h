// The client side of the dialog that the load programs share: connections to 127.0.0.1:PORT in
// an epoll set, the bytes each has sent, the chunks still unanswered, and the replies counted off
// them as they come, however the server's receives cut or merged the chunks.
#pragma once

#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "core.h"

namespace bench {

// A chunk sent and not yet wholly answered.
struct Sent {
  std::uint64_t end;  // bytes sent on the connection up to the chunk's end
  Nanos sentAt;
  long token;  // the program's own number for it
};

struct Client {
  int fd = -1;
  std::uint64_t sent = 0;      // bytes sent
  std::uint64_t answered = 0;  // sum of the counts received
  std::deque<Sent> inFlight;
  std::string out;  // bytes the socket has not taken yet
  std::size_t outFrom = 0;
  bool wantsWrite = false;  // watched for room to send
  ReplyReader replies;
};

// How a connection failed, beside an errno: closed by the server, or a reply not of the dialog.
constexpr int closedByServer = -1;
constexpr int malformedReply = -2;
constexpr int countsExceedSent = -3;

// The words for a failure of takeReplies or sendQueued.
inline std::string failureText(int failure, const char* call) {
  if (failure == closedByServer) return "closed by the server";
  if (failure == malformedReply) return "malformed reply";
  if (failure == countsExceedSent) return "counts exceed the bytes sent";
  return std::string(call) + ": " + strerror(failure);
}

// Watches the client's socket for replies, and for room to send while bytes wait to go.
inline void watch(int epollFd, int op, Client& client, std::uint64_t key, bool out) {
  epoll_event event{};
  event.events = EPOLLIN | (out ? EPOLLOUT : 0u);
  event.data.u64 = key;
  if (epoll_ctl(epollFd, op, client.fd, &event) == -1) {
    perror("epoll_ctl");
    exit(1);
  }
  client.wantsWrite = out;
}

// Starts a connection without waiting, its socket in the set, the client's counts reset: 0, or
// the error if the system refused at once (the socket is then closed).
inline int startConnect(int epollFd, Client& client, std::uint64_t key, int port) {
  client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (client.fd == -1) return errno;
  int on = 1;
  setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // no line is ever held back
  client.sent = client.answered = 0;
  client.inFlight.clear();
  client.out.clear();
  client.outFrom = 0;
  client.replies = {};
  sockaddr_in toAddr = loopback(port);
  if (connect(client.fd, reinterpret_cast<sockaddr*>(&toAddr), sizeof toAddr) == -1 && errno != EINPROGRESS) {
    int error = errno;
    close(client.fd);
    client.fd = -1;
    return error;
  }
  watch(epollFd, EPOLL_CTL_ADD, client, key, true);
  return 0;
}

// Whether the connect has completed: 0, or its error.
inline int connectError(const Client& client) {
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error;
}

// Queues a chunk and notes where it ends in the connection's bytes.
inline void queueChunk(Client& client, const char* data, std::size_t length, Nanos sentAt, long token) {
  client.out.append(data, length);
  client.sent += length;
  client.inFlight.push_back(Sent{client.sent, sentAt, token});
}

// Sends what is queued, as much as the socket takes: 0, or the error.
inline int sendQueued(int epollFd, Client& client, std::uint64_t key) {
  while (client.outFrom < client.out.size()) {
    ssize_t nb = send(client.fd, client.out.data() + client.outFrom, client.out.size() - client.outFrom,
                      MSG_DONTWAIT | MSG_NOSIGNAL);
    if (nb == -1 && errno == EINTR) continue;
    if (nb == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (nb == -1) return errno;
    client.outFrom += static_cast<std::size_t>(nb);
  }
  if (client.outFrom == client.out.size()) {
    client.out.clear();
    client.outFrom = 0;
  }
  bool waiting = !client.out.empty();
  if (waiting != client.wantsWrite) watch(epollFd, EPOLL_CTL_MOD, client, key, waiting);
  return 0;
}

// Takes the replies waiting on a connection: one receive, or with `drain` every one until
// nothing is left. Each reply's count goes to onReply(count, now), each chunk it completes to
// onAnswered(sent, now). Gives 0, or the failure that ends the connection.
template <class OnReply, class OnAnswered>
int takeReplies(Client& client, bool drain, OnReply onReply, OnAnswered onAnswered) {
  char data[4096];
  do {
    ssize_t nb = recv(client.fd, data, sizeof data, MSG_DONTWAIT);
    if (nb == -1 && errno == EINTR) continue;
    if (nb == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (nb == -1) return errno;
    if (nb == 0) return closedByServer;
    Nanos now = nowNanos();
    for (ssize_t i = 0; i < nb; ++i) {
      int count = client.replies.take(data[i]);
      if (count == 0) continue;
      if (count < 0) return malformedReply;
      client.answered += static_cast<std::uint64_t>(count);
      if (client.answered > client.sent) return countsExceedSent;
      onReply(count, now);
      for (; !client.inFlight.empty() && client.inFlight.front().end <= client.answered; client.inFlight.pop_front())
        onAnswered(client.inFlight.front(), now);
    }
  } while (drain);
  return 0;
}

}  // namespace bench
