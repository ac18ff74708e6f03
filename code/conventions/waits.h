// The waits of the tools that write records: before a wait, or while a loop never waits, the
// records written out (as output.h says when); during it, a stop signal ends the tool, every
// record written out first.
#pragma once

#include <poll.h>
#include <sys/select.h>

#include <array>
#include <cerrno>
#include <optional>

#include "output.h"

// How often a pending stop is looked for while calls keep succeeding without waiting (a flood
// never waits): once in so many calls, one cheap system call.
constexpr int stopCheckInterval = 64;

// What the waits of the thread that writes the records out need: the one thread of a tool, or
// the main thread of a server with a thread per connection (whose threads never wait here).
struct Waits {
  Output& output;
  int untilStopCheck = stopCheckInterval;  // calls until the next look for a pending stop
};

// Made before every call that may have to wait: writes out the records that are due (see
// recordsDue), for a loop that always finds work and so never waits; once in so many, looks for a
// pending stop (which ends the process, its records written out).
void beforeCall(Waits& waits);

// True when a call failed only because it would have had to wait.
inline bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The wait of a tool of one thread: writes every record out, then waits until the descriptor is
// ready for the events (-1: none, only the time); false once timeoutMs passes (-1: never). A stop
// meanwhile ends the process.
bool writeOutAndWait(Waits& waits, int fd, short events, int timeoutMs = -1);

// The wait of the main thread of a server with a thread per connection: as writeOutAndWait, but
// it wakes for the records its threads add too, and writes them out when they are due.
bool waitWritingRecords(Waits& waits, int fd, short events, int timeoutMs = -1);

// select, for a tool of one thread (beforeCall made first, as before any call): without waiting
// first; only when nothing is ready, the records written out, then the wait, for at most limit if one is given (0 when
// it passes). A stop meanwhile ends the process. wrSet may be null.
int writeOutAndSelect(Waits& waits, int maxFd, fd_set& rdSet, fd_set* wrSet = nullptr,
                      std::optional<Clock::duration> limit = std::nullopt);

// The line that says select cannot watch a descriptor, and what follows from it ("" or ", WHAT").
std::array<char, 112> unwatchableLine(int fd, const char* consequence);

// Ends the process at start-up if select could not watch the descriptor (a parent left too many open).
void requireWatchable(int fd);
