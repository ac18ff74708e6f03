// The listening endpoint and the byte-count dialog that the three stream servers share.
#pragma once

#include <chrono>
#include <cstdint>

#include "conventions/output.h"
#include "conventions/records.h"

// How long a reply may make no progress at all (its client reads nothing) before its connection
// is ended as a failed send ends it.
constexpr std::chrono::seconds replyStallLimit{60};

// Keepalive of every accepted connection: after this long without a word from the peer it is
// probed, then probed again at this interval, and it is found dead after this many probes go
// unanswered (idle + interval x probes = 60 s). A live peer answers every probe, however long
// it stays idle.
constexpr int keepaliveIdleSeconds = 30;
constexpr int keepaliveIntervalSeconds = 5;
constexpr int keepaliveProbes = 6;
// Data given to the system for a peer that has acknowledged none of it, or left no room for it,
// for this long ends the connection: a peer that vanished with a reply on its way answers neither
// that reply nor keepalive probes. (It also ends a client that stops reading once its replies all
// fitted into the system's buffers, after the same time as replyStallLimit.)
constexpr std::chrono::seconds unacknowledgedLimit{60};

// How long a try that failed for want of something the system lends waits before the next.
constexpr std::chrono::milliseconds shortagePause{100};

// A run of failed tries for want of something the system lends (descriptors or memory for an
// accept, a thread, a descriptor that select can watch), which is reported once when it begins
// and once when it ends rather than at every try, a pause apart so that nothing spins.
struct Shortage {
  const char* label;                                // names the call in the report of the end
  long nbFailedTries = 0;                           // 0: not short of anything
  std::chrono::steady_clock::time_point retryAt{};  // the next try is not made before this
};

// Counts a failed try and puts the next one a pause later; true for the first try of a
// shortage, whose failure the caller reports.
bool failedTry(Shortage& shortage);

// A try that succeeded: after a shortage, "LABEL: resumed after N failed tries".
void triedAgain(Shortage& shortage);

// Lets the pause after a failed try pass, the records written out first; a stop signal
// meanwhile ends the process as in any other wait. Returns at once when there is no pause.
void pauseAfterFailedTry(Waits& waits, const Shortage& shortage);

// The time on the clock that steady_clock reads, taken from the system directly: the standard
// library's own reading would link the whole of its shared library into every server.
std::chrono::steady_clock::time_point monotonicNow();

// A stream socket listening on every local interface on the port, or ends the process. It never
// blocks: accept waits under the rule of every blocking call.
int openListenSocket(int portNumber);

// Waits for the next connection (every record written out first, if it has to wait) and
// announces it; -1 when an accept failure that leaves the server usable was reported instead
// (after a shortage, once the pause has passed). Other failures end the process.
int acceptConnection(Waits& waits, int listenSocket, Shortage& shortage);

// As acceptConnection, for a listening socket the readiness wait has just reported, so it never
// waits or pauses: after a failed try the caller leaves the listening socket out of its waits
// until retryAt. A connection whose descriptor select could not watch is closed at once, a try
// failed for want of such descriptors (unreachable, "select"), which free only as connections end.
int acceptSelectableConnection(Waits& waits, int listenSocket, Shortage& shortage, Shortage& unreachable);

// The end of a connection: its record "client disconnected", and its socket closed.
void endDialog(Output& output, int dialogSocket);

// One receive of the dialog and its reply sent whole; false once the connection has ended and is
// closed (also when the reply could not go out).
bool serveChunk(Waits& waits, int dialogSocket, char (&buffer)[textBufferSize]);

// Serves a connection chunk by chunk until it ends.
void serveDialog(Waits& waits, int dialogSocket, char (&buffer)[textBufferSize]);

// The longest reply, that of a full receive of textSize bytes.
constexpr std::size_t replySize = literalSize("256 bytes received\n");
static_assert(textSize == 256);

// The part of a reply that has not gone out yet, kept with its connection.
struct PendingReply {
  char bytes[replySize];
  uint8_t length = 0;  // 0: nothing pending
  uint8_t sent = 0;
  std::chrono::steady_clock::time_point lastProgress{};  // when the last of its bytes went out
};

// One receive of the dialog and its reply, sent as far as it goes without waiting; the rest is
// left in pending, to be finished by sendPendingReply. False once the connection has ended and is
// closed.
bool serveChunkWithoutWaiting(Waits& waits, int dialogSocket, char (&buffer)[textBufferSize], PendingReply& pending);

// Sends what it can of a pending reply without waiting. False once the connection has ended and
// is closed: the send failed, or the reply has made no progress for replyStallLimit.
bool sendPendingReply(Output& output, int dialogSocket, PendingReply& pending,
                      std::chrono::steady_clock::time_point now);
