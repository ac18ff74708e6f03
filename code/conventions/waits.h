// The waits of every tool: before a wait, or while a loop never waits, its records written out
// (output.h holds them); during it, a stop signal ends the tool, every record written out first.
#pragma once

#include <poll.h>
#include <sys/select.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <optional>

#include "output.h"

// Who waits, which decides who writes the records out. The one thread of a tool writes them out
// before each of its waits, and, while it never waits, at its first call (beforeCall) once the
// oldest has waited recordDelayLimit: the oldest waits at most that and the rest of the call or
// pass in which that time passes. In a server with a thread per connection, the main thread
// alone writes them out: told of the first record of a batch (in its waits, and before its calls
// while it keeps finding work), it writes the batch out, but not sooner than recordDelayLimit
// after it took the one before, so that a busy server writes in batches. A
// record then waits at most recordDelayLimit, and beyond it only for the system to run the main
// thread and for the output to take the batch before. The connection threads only add records.
enum class Waiter { alone, mainThread, connectionThread };

// How often a pending stop is looked for while calls keep succeeding without waiting (a flood
// never waits): once in so many calls, one cheap system call.
constexpr int stopCheckInterval = 64;

// What a thread's waits need.
struct Waits {
  Output& output;
  Waiter waiter = Waiter::alone;
  int untilStopCheck = stopCheckInterval;                 // calls until the next look for a pending stop
  Clock::time_point writeDue = Clock::time_point::max();  // main thread: when the waiting records go out
  Clock::time_point lastWriteOut{};                       // main thread: when it last took them to write them out
};

// Made before every call that may have to wait: once in so many, looks for a pending stop (which
// ends the process, its records written out); alone, writes out the records that have waited
// recordDelayLimit, for a loop that always finds work and so never waits.
void beforeCall(Waits& waits);

// True when a call failed only because it would have had to wait.
inline bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Waits until the descriptor is ready for the events; false once timeoutMs passes (-1: never).
// Alone, it writes every record out first; a server's main thread writes out, while it waits,
// the records its connection threads make. A stop meanwhile ends the process.
bool writeOutAndWait(Waits& waits, int fd, short events, int timeoutMs = -1);

// select, for a tool alone: without waiting first; only when nothing is ready, the records
// written out, then the wait, for at most limit if one is given (0 when it passes). A stop
// meanwhile ends the process. wrSet may be null.
int writeOutAndSelect(Waits& waits, int maxFd, fd_set& rdSet, fd_set* wrSet = nullptr,
                      std::optional<Clock::duration> limit = std::nullopt);

// True when a descriptor fits in a readiness set.
bool fitsReadinessSet(int fd);

// The line that says select cannot watch a descriptor, and what follows from it ("" or ", WHAT").
std::array<char, 112> unwatchableLine(int fd, const char* consequence);

// Ends the process at start-up if select could not watch the descriptor (a parent left too many open).
void requireWatchable(int fd);
