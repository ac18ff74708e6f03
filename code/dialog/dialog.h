// The listening endpoint and the byte-count dialog that the three stream servers share: a
// listening socket, the accepts, a chunk's record and reply, and the limits that no client can
// get past (a reply waits for it at most a minute, a shortage is a pause). None of it waits: each
// server waits in its own way, where its main (or its connection's thread) says.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "conventions/output.h"
#include "conventions/records.h"

// A stream socket listening on every local interface on the port, or ends the process. It never
// blocks: a server whose accept finds no connection writes its records out and waits for one.
int openListenSocket(int portNumber);

// How long a try that failed for want of something the system lends waits before the next.
constexpr std::chrono::milliseconds shortagePause{100};

// A run of failed tries for want of something the system lends (descriptors or memory for an
// accept, a thread, a descriptor that select can watch), which is reported once when it begins
// and once when it ends rather than at every try, a pause apart so that nothing spins.
struct Shortage {
  const char* label;            // names the call in the report of the end
  long nbFailedTries = 0;       // 0: not short of anything
  Clock::time_point retryAt{};  // the next try is not made before this
};

// Counts a failed try and puts the next one a pause later; the first try of a shortage reports
// its failure ("WHAT: ERROR TEXT", or "WHAT" for error 0).
void failedTry(Output& output, Shortage& shortage, const char* what, int error = 0);

// A try that succeeded: after a shortage, "LABEL: resumed after N failed tries", after the
// records made before it.
void triedAgain(Output& output, Shortage& shortage);

// What is left of the pause after a failed try, as a wait takes it: milliseconds, -1 for none.
int pauseLeft(const Shortage& shortage);

// Takes the next connection if one waits, and announces it ("new connection from
// ADDRESS:PORT"); -1 when none waits, when an accept failure that leaves the server usable was
// reported instead, or while the pause after a failed try of a shortage lasts: the caller then
// waits, for the listening socket or for the pause to pass. Other failures end the process.
int acceptConnection(Output& output, int listenSocket, Shortage& shortage);

// As acceptConnection, for a listening socket the readiness wait has just reported: after a
// failed try the caller leaves the listening socket out of its waits until retryAt. A connection
// whose descriptor select could not watch is closed at once, a try failed for want of such
// descriptors (unreachable), which free only as connections end.
int acceptSelectableConnection(Output& output, int listenSocket, Shortage& shortage, Shortage& unreachable);

// Keepalive of every accepted connection: after this long without a word from the peer it is
// probed, then probed again at this interval, and it is found dead after this many probes go
// unanswered (idle + interval x probes = 60 s). A live peer answers every probe, however long
// it stays idle.
constexpr int keepaliveIdleSeconds = 30;
constexpr int keepaliveIntervalSeconds = 5;
constexpr int keepaliveProbes = 6;

// How long replies may wait for a client whose system takes none of their bytes before its
// connection is ended: a client that stopped reading (whether or not it goes on sending), or
// vanished with replies on their way. It counts from the last byte the client's system took, so
// a client that reads, however slowly, is never cut as long as its reads free enough of its
// system's buffer within the limit for that system to take more (64 KiB on loopback, up to an
// eighth of its buffer across a network), and an idle one, with nothing waiting for it, never
// either.
constexpr std::chrono::seconds replyStallLimit{60};
// How often a connection looks at what its client has taken, while something sent to it may not
// have been taken yet: every wait of a server for such a client lasts at most until the next look
// (a connection thread's own receive, through the socket's receive timeout), and a chunk that
// comes once it is due brings it. Once a look finds every byte taken, the connection waits for its
// client's next chunk without a timer.
constexpr std::chrono::seconds progressCheckInterval{5};

// Sets the limits of a connection just taken, which bound what its peer can hold: one that
// vanished is found dead within about a minute, whether it was idle (keepalive) or had replies on
// their way (replyStallLimit). False after "setsockopt: ERROR" if the system refused one: the
// caller then ends the connection, as any connection ends (closeConnection).
bool guardConnection(Output& output, int dialogSocket);

// What a client has taken of the bytes sent to it, as the system counts them, and since when it
// has taken nothing while some waited for it.
struct ReplyProgress {
  uint64_t bytesTaken = 0;
  Clock::time_point since = Clock::now();
  Clock::time_point nextLook = since + progressCheckInterval;
  bool allTaken = false;  // the last look found nothing waiting for the client: no more looks until a chunk comes
};

// How long a wait for the client may last before the next look, as a wait takes it
// (milliseconds; -1: no limit, everything was taken).
int untilLook(const ReplyProgress& progress);

// True when a chunk that came should bring the look: it is due, and something may wait.
bool lookDue(const ReplyProgress& progress);

// The look: true once bytes have waited for the client for replyStallLimit without its system
// taking any (from the system's counts of the connection), and the connection ends then, with
// "send: Connection timed out" when a reply still waited to be handed to the system, quietly when
// the system held them all (the client may simply have gone). No look once all was taken.
bool clientStalled(Output& output, int dialogSocket, ReplyProgress& progress, bool replyPending);

// A chunk came, and its reply follows: after a look that found everything taken, the looks
// resume, the reply's wait counted from now.
inline void chunkCame(ReplyProgress& progress) {
  if (!progress.allTaken) return;
  progress.allTaken = false;
  progress.since = Clock::now();
  progress.nextLook = progress.since + progressCheckInterval;
}

// Receives a chunk of at most textSize bytes into buffer: with MSG_DONTWAIT, never waiting; with
// no flag, as a connection's thread does, waiting in recv until a chunk comes or the socket's
// receive timeout passes. The number of bytes; 0 for the end of the dialog (a failed receive
// too); -1 when nothing came.
ssize_t receiveChunk(int dialogSocket, char (&buffer)[textBufferSize], ReplyProgress& progress, int flags);

// The longest reply, that of a full receive of textSize bytes.
constexpr std::size_t replySize = literalSize("256 bytes received\n");
static_assert(textSize == 256);

// A connection's reply, and how much of it has gone out.
struct PendingReply {
  char bytes[replySize];
  uint8_t length = 0;  // 0: nothing pending
  uint8_t sent = 0;
  RecordMark lastRecord = 0;  // where the record of the chunk last answered went
};

// A chunk of nb bytes (nb > 0) in buffer: its record (after the connection's previous one is out,
// see putAnsweredRecord), and its reply in `reply`, none of it sent.
void answerChunk(Output& output, const char (&buffer)[textBufferSize], ssize_t nb, PendingReply& reply);

// Sends what is pending of a reply as far as it goes, never waiting, and without a broken-pipe
// signal: the rest, if any, stays pending until the connection has room. False once the send
// failed: "send: ERROR" said, the caller ends the connection.
bool sendReply(Output& output, int dialogSocket, PendingReply& reply);

// A connection thread's wait, in poll, until the connection is ready for the events; false once
// timeoutMs passes (-1: never). The main thread writes its records out and watches the stops.
bool waitOnThread(Output& output, int dialogSocket, short events, int timeoutMs);

// The end of a connection: its record "client disconnected", and its socket closed.
void closeConnection(Output& output, int dialogSocket);
