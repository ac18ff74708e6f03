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
#include "conventions/waits.h"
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

// What a connection's turn in a pass calls for.
enum class Turn {
  idle,   // nothing: its client sent nothing, or its reply cannot go yet
  reply,  // its reply, or the rest of it, can go now
  end,    // the end of the dialog
};

// One entry's turn in a pass: once its reply has gone out, one chunk if the client sent one (its
// record and its reply).
static Turn receiveWhenReady(Output& output, Client& client, const fd_set& rdSet, const fd_set& wrSet,
                             char (&buffer)[textBufferSize]) {
  int dialogSocket = client.dialogSocket;
  if (client.reply.length > 0) return FD_ISSET(dialogSocket, &wrSet) ? Turn::reply : Turn::idle;
  if (!FD_ISSET(dialogSocket, &rdSet)) return Turn::idle;
  ssize_t nb = recv(dialogSocket, buffer, textSize, MSG_DONTWAIT);  // recv
  // Reported ready with nothing to take after all (select may do so): back to the loop rather
  // than a wait on this one socket while the others are ignored.
  if (nb == -1 && wouldBlock(errno)) return Turn::idle;
  if (nb <= 0) return Turn::end;
  chunkCame(client.progress);
  answerChunk(output, buffer, nb, client.reply);
  return Turn::reply;
}

int main(int argc, char* argv[]) {
  guardStandardDescriptors();
  checkArgCount(argc, argv, 2, usagePort);
  int portNumber = parsePortNumber(argv[1]);
  Output output;
  prepareOutput(output, Stops::watched);
  Waits waits{output};
  int listenSocket = openListenSocket(portNumber);  // socket, setsockopt, bind, listen, fcntl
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
    beforeCall(waits);                                                // the records due written out; a stop
    if (writeOutAndSelect(waits, maxFd, rdSet, &wrSet, limit) == -1)  // select
      failWithRecords(output, "select", errno);
    if (FD_ISSET(listenSocket, &rdSet)) {
      int dialogSocket = acceptSelectableConnection(output, listenSocket, shortage, unreachable);  // accept
      if (dialogSocket != -1 && guardConnection(output, dialogSocket))                             // setsockopt
        clients[nbClients++] = Client{dialogSocket, {}, {}};
      else if (dialogSocket != -1)
        closeConnection(output, dialogSocket);  // its limits refused: "client disconnected", close
    }
    // From the top down, refilling a hole from the top: the entry moved in has been visited
    // already, so every connection is visited once. One accepted just now was not in the wait.
    now = Clock::now();
    bool looking = looks && now >= nextLook;
    if (looking) nextLook = now + progressCheckInterval;
    for (int i = nbClients - 1; i >= 0; --i) {
      Client& client = clients[i];
      // When it is time to look, a client that has taken nothing for replyStallLimit ends the dialog.
      bool stalled = looking && clientStalled(output, client.dialogSocket, client.progress, client.reply.length > 0);
      Turn turn = stalled ? Turn::end : receiveWhenReady(output, client, rdSet, wrSet, buffer);  // recv
      if (turn == Turn::reply && !sendReply(output, client.dialogSocket, client.reply))          // send
        turn = Turn::end;
      if (turn != Turn::end) continue;
      closeConnection(output, client.dialogSocket);  // "client disconnected", close
      clients[i] = clients[--nbClients];
    }
  }
}
