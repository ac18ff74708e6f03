// tallymux: serves the byte-count dialog to many clients at once in one thread, one chunk per
// ready connection per pass of a readiness wait.
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

#include "conventions/commandline.h"
#include "conventions/output.h"
#include "dialog/dialog.h"

// An open connection: its socket, the part of its last reply that has not gone out yet, and
// what its client has taken of its replies.
struct Client {
  int dialogSocket;
  PendingReply reply;
  ReplyProgress progress;
};

// The open connections, live from the first entry on without gaps.
using Clients = std::array<Client, 256>;

// Fills the readiness sets of one wait and gives its highest descriptor. A connection whose last
// reply has not all gone out is watched for writing instead of reading: its client is not read
// (the system holds it back) until it takes its replies, and nobody else waits for it. The
// listening socket is in only while the server accepts.
static int prepareWait(fd_set& rdSet, fd_set& wrSet, int listenSocket, bool accepting, const Clients& clients,
                       int nbClients) {
  FD_ZERO(&rdSet);
  FD_ZERO(&wrSet);
  int maxFd = listenSocket;
  if (accepting) FD_SET(listenSocket, &rdSet);
  for (int i = 0; i < nbClients; ++i) {
    int dialogSocket = clients[i].dialogSocket;
    FD_SET(dialogSocket, clients[i].reply.length > 0 ? &wrSet : &rdSet);
    maxFd = std::max(maxFd, dialogSocket);
  }
  return maxFd;
}

// True while something sent to a client may not have been taken yet, so that the looks at what
// the clients have taken go on; once every client has taken everything, the server waits
// without a timer.
static bool anyAwaited(const Clients& clients, int nbClients) {
  return std::any_of(clients.begin(), clients.begin() + nbClients,
                     [](const Client& client) { return !client.progress.allTaken; });
}

// How long the wait may last: until the pause after a failed accept ends (while it lasts), or
// the next look at what the clients have taken (while anyAwaited); without either, no limit.
static std::optional<Clock::duration> waitLimit(bool pausing, Clock::time_point retryAt, bool looks,
                                                Clock::time_point nextLook, Clock::time_point now) {
  std::optional<Clock::time_point> until;
  if (pausing) until = retryAt;
  if (looks) until = std::min(until.value_or(Clock::time_point::max()), nextLook);
  if (!until) return std::nullopt;
  return std::max(*until - now, Clock::duration::zero());
}

// One entry's turn in a pass: the rest of its reply once it can go, otherwise one chunk if the
// client sent one, and its reply as far as it goes without waiting; when it is time to look, a
// client that has taken nothing for replyStallLimit is ended. False once the connection has ended.
static bool serveClient(Output& output, Client& client, const fd_set& rdSet, const fd_set& wrSet,
                        char (&buffer)[textBufferSize], bool looking, Clock::time_point now) {
  int dialogSocket = client.dialogSocket;
  if (looking && !client.progress.allTaken && replyStalled(dialogSocket, client.progress, now)) {
    endStalledDialog(output, dialogSocket, client.reply.length > 0);
    return false;
  }
  if (client.reply.length > 0) {
    if (!FD_ISSET(dialogSocket, &wrSet)) return true;
    return sendPendingReply(output, dialogSocket, client.reply);  // send, the rest of the reply
  }
  if (!FD_ISSET(dialogSocket, &rdSet)) return true;
  ssize_t nb = recv(dialogSocket, buffer, textSize, MSG_DONTWAIT);  // recv
  // Reported ready with nothing to take after all (select may do so): back to the loop rather
  // than a wait on this one socket while the others are ignored.
  if (nb == -1 && wouldBlock(errno)) return true;
  if (nb > 0) chunkCame(client.progress);
  std::size_t length = answerChunk(output, dialogSocket, buffer, nb);  // its record; close at the end
  if (length == 0) return false;
  holdReply(client.reply, buffer, length);
  return sendPendingReply(output, dialogSocket, client.reply);  // send
}

int main(int argc, char* argv[]) {
  guardStandardDescriptors();
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  Output output;
  prepareOutput(output, Stops::watched);
  Waits waits{output};
  int listenSocket = openListenSocket(portNumber);  // socket, setsockopt, bind, listen
  requireWatchable(listenSocket);
  Clients clients{};
  int nbClients = 0;
  Shortage shortage{"accept"}, unreachable{"select"};
  Clock::time_point nextLook = Clock::now() + progressCheckInterval;  // at what the clients have taken
  char buffer[textBufferSize];
  for (;;) {
    Clock::time_point now = Clock::now();
    // With the table full, further clients wait in the backlog until an entry frees; after a
    // failed accept, until the pause has passed, while every connection is served on.
    Clock::time_point retryAt = std::max(shortage.retryAt, unreachable.retryAt);
    bool pausing = now < retryAt;
    bool accepting = nbClients < static_cast<int>(clients.size()) && !pausing;
    fd_set rdSet, wrSet;
    int maxFd = prepareWait(rdSet, wrSet, listenSocket, accepting, clients, nbClients);
    bool looks = anyAwaited(clients, nbClients);
    auto limit = waitLimit(pausing, retryAt, looks, nextLook, now);
    timespec limitSpec = limit ? asTimespec(*limit) : timespec{};
    if (writeOutAndSelect(waits, maxFd, rdSet, &wrSet, limit ? &limitSpec : nullptr) == -1)  // select
      failWithRecords(output, "select");
    if (FD_ISSET(listenSocket, &rdSet)) {
      int dialogSocket = acceptSelectableConnection(waits, listenSocket, shortage, unreachable);  // accept
      if (dialogSocket != -1) clients[nbClients++] = Client{dialogSocket, {}, {}};
    }
    // From the top down, refilling a hole from the top: the entry moved in has been visited
    // already, so every connection is visited once. One accepted just now was not in the wait.
    now = Clock::now();
    bool looking = looks && now >= nextLook;
    if (looking) nextLook = now + progressCheckInterval;
    for (int i = nbClients - 1; i >= 0; --i) {
      bool stillOpen = serveClient(output, clients[i], rdSet, wrSet, buffer, looking, now);
      if (stillOpen) continue;
      --nbClients;
      clients[i] = clients[nbClients];
    }
  }
}
