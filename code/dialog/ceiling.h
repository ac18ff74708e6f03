// How many connections a thread-per-connection server may hold at once, and what it does there.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

// Stack of a connection's thread. The dialog needs a few KiB (a 257-byte buffer, and the line
// of a diagnostic formatted with snprintf); the rest is a margin for the C library. The C library's default, the
// process's stack limit (ulimit -s) when it has one, would reserve that much address space per
// thread.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t dialogStackSize = std::size_t{1024} * 1024;  // instrumented frames are several times larger
#else
constexpr std::size_t dialogStackSize = std::size_t{64} * 1024;
#endif

// Raises the soft limit on open descriptors to the hard limit: a connection holds one.
void raiseDescriptorLimit();

// The most connections the server takes at once, each with a thread whose stack is stackSize:
// what the descriptor limit leaves, and half of what the host's thread, process id and map
// limits, its memory and the task limits of the process's cgroup (v2, or v1's pids hierarchy)
// allow, the other half left to the rest of the host. At least 1.
int connectionCeiling(std::size_t stackSize);

// Attributes of a connection's thread: the stack of stackSize. Ends the process if refused.
pthread_attr_t dialogThreadAttributes(std::size_t stackSize);

// The connections a thread-per-connection server holds, and a notice to its main thread held at
// the ceiling that one has ended.
struct ConnectionCount {
  std::atomic<int> nbConnections{0};
  int roomNotice = -1;  // readable once a connection has ended since it was last read
};

// No connection yet, and the notice ready.
ConnectionCount countConnections();

// True while ceiling connections are open and none has ended since the last look: the main
// thread then waits for the notice of an end, and new clients wait in the listen queue.
bool atCeiling(ConnectionCount& count, int ceiling);

// The end of a connection's thread: one connection fewer, and a main thread held at the ceiling
// told so.
void connectionEnded(ConnectionCount& count);
