// Standard output as the tools write it, and their waits: whole records, written out before any
// call blocks, failed writes reported, and a stop by SIGTERM, SIGINT or SIGHUP that first writes
// out every record made.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

// How a tool treats the stop signals (SIGTERM, SIGINT, SIGHUP).
enum class Stops {
  left,         // their default action, as it comes: the tool holds no records while it runs
  watched,      // one thread: records written out, then the signal's default action
  withThreads,  // as watched, in a process whose other threads never wait for them
};

// How long a record may wait in the buffer, however busy the tool is: a tool that never has to
// wait (a steady load) still writes its records out this often, for a reader who follows them live.
constexpr std::chrono::milliseconds recordDelayLimit{5};

// The process's standard output: records gathered whole, and written out together.
struct Output {
  int fd = 1;
  bool terminal = false;        // control characters from peers are shown visibly
  bool regularFile = false;     // written at once: a file never stalls, so it needs no pieces
  sigset_t stops{};             // the stop signals the tool has blocked, to end by them itself
  sigset_t waitingMask{};       // the signal mask while a watching thread waits: stops unblocked
  int stopNotice = -1;          // with threads: a descriptor readable while a stop is pending
  std::mutex* guard = nullptr;  // held while records are added or written, when threads share them
  static constexpr std::size_t capacity = 1 << 16;
  static constexpr std::size_t recordCapacity = 4096;
  std::array<char, capacity> bytes;
  std::size_t used = 0;
  std::array<uint32_t, recordCapacity> recordEnds;  // where each record in bytes ends
  std::size_t nbRecords = 0;
  std::chrono::steady_clock::time_point firstRecordAt{};  // when the oldest record waiting was made
};

// Learns what standard output is and takes over the stop signals as asked. Call before any
// thread is created, so that every thread keeps the stop signals blocked.
void prepareOutput(Output& output, Stops stops);

// Writes out every record made; a failed write ends the process after "write: ERROR", the output
// left as the system left it: the tool never shortens, extends or rewrites what it has written, nor
// what others wrote to the same file. A closed pipe ends it by SIGPIPE. Takes the guard when there
// is one.
void writeOut(Output& output);

// Adds bytes to the record being made (written out first if they do not fit).
void putBytes(Output& output, const char* data, std::size_t length);

// Ends the record being made.
void endRecord(Output& output);

// Adds one whole record, under the guard when there is one.
void putRecord(Output& output, const char* begin, const char* end);

// Room for a record of at most length bytes (no more than Output::capacity) written in place;
// for tools with one thread.
char* recordRoom(Output& output, std::size_t length);

// Ends a record written in place at recordRoom, at its end.
void endRecordAt(Output& output, char* end);

// Says on standard error "LABEL: system error text", after every record made before it: the
// records go out first, so that a diagnostic never comes before the records it follows.
void reportCall(Output& output, const char* label);

// Says a line (with its newline) on standard error, after every record made before it.
void reportLine(Output& output, const char* line);

// Ends the process with status 1 after "LABEL: system error text", its records written out first.
// Every failure that ends a tool once it has an output goes through here or endWithRecords.
[[noreturn]] void failWithRecords(Output& output, const char* label);

// Ends the process with status 1 after a message line, its records written out first.
[[noreturn]] void endWithRecords(Output& output, const char* message);

// How often a pending stop is looked for while calls keep succeeding without waiting (a flood
// never waits): once in so many calls, one cheap system call.
constexpr int stopCheckInterval = 64;

// The threads of a server with a thread per connection, counted so that the records are
// written out only when the process as a whole is about to wait: when the last thread still busy
// is about to wait and no input is on its way to any of them (a thread woken for it is as good as
// busy). Records stay gathered while the process works, and none is left once every thread waits.
struct BusyThreads {
  std::atomic<int> nbBusy{1};  // threads not waiting; the main thread from the start
  int watchSet = -1;           // readiness set of the listening socket and every connection
};

// The count of a server's threads, the main thread busy, its listening socket watched.
BusyThreads countThreads(int listenSocket);

// What a thread's blocking calls need: the records to write out before they block, whether this
// thread ends the process on a stop signal, and with threads, their count.
struct Waits {
  Output& output;
  bool watchesStops;
  BusyThreads* busy = nullptr;             // null with one thread: it writes out before every wait
  int untilStopCheck = stopCheckInterval;  // calls until the next look for a pending stop
};

// Adds a socket (a new connection, or the listening socket again) to those the count watches.
void watchSocket(Waits& waits, int fd);

// Takes a socket out of those the count watches, while nobody would take its input.
void unwatchSocket(Waits& waits, int fd);

// Before a thread waits on a descriptor for the events (or, fd -1, ends): the records written
// out, with threads only if this was the last one busy and no input is on its way. A thread that
// waits for room to send is not there to take its socket's input: the socket is not watched then.
void beginWait(Waits& waits, int fd, short events);

// After the wait: the thread counted busy again, its socket watched again.
void endWait(Waits& waits, int fd, short events);

// Ends the process by a pending stop signal, every record written out first; returns if none is
// pending.
void stopIfAsked(Waits& waits);

// Before every call that may block: counts it toward the next look for a pending stop (and looks
// once the interval is over), and with one thread writes out records that have waited
// recordDelayLimit, for a loop that keeps finding work but makes no record (with threads, the
// record added next does it).
void beforeCall(Waits& waits);

// Blocks until the descriptor is ready for the events or the timeout (milliseconds, -1: none)
// passes; false on the timeout. A stop signal meanwhile ends the process, records written out.
bool awaitReady(Waits& waits, int fd, short events, int timeout = -1);

// True when a call failed only because it would have had to wait.
inline bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// The rule of every blocking call: try without waiting; only when that would block, write the
// records out (see beginWait), then wait until the descriptor is ready and try again. tryOnce
// never waits and returns -1 with errno set on failure. On a timeout, -1 with errno EAGAIN.
template <typename Call>
auto blockingCall(Waits& waits, int fd, short events, Call tryOnce, int timeout = -1) -> decltype(tryOnce()) {
  beforeCall(waits);
  for (;;) {
    auto result = tryOnce();
    if (result != -1 || !wouldBlock(errno)) return result;
    beginWait(waits, fd, events);
    bool ready = awaitReady(waits, fd, events, timeout);
    endWait(waits, fd, events);
    if (!ready) {
      errno = EAGAIN;
      return result;
    }
  }
}

// True for a thread of many that leaves the stop signals to another: its waits are counted, and
// nothing but the call itself needs to wake it.
inline bool waitsCounted(const Waits& waits) { return waits.busy != nullptr && !waits.watchesStops; }

// The rule of blockingCall for such a thread: counted out, it makes the call that waits at once,
// with no failed try and no poll first; the count and its watch set, not a try, tell whether the
// records must go out (see beginWait). waitingForm blocks in the system until it is done.
template <typename Call>
auto countedCall(Waits& waits, int fd, short events, Call waitingForm) -> decltype(waitingForm()) {
  beginWait(waits, fd, events);
  auto result = waitingForm();
  while (result == -1 && errno == EINTR) result = waitingForm();
  int error = errno;
  endWait(waits, fd, events);
  errno = error;
  return result;
}

// select under the same rule: without waiting first; only when nothing is ready, the records
// written out, then the wait, for at most limit if one is given (0 when it passes). wrSet may be
// null. For tools with one thread.
int waitReady(Waits& waits, int maxFd, fd_set& rdSet, fd_set* wrSet = nullptr, const timespec* limit = nullptr);

// True when a descriptor fits in a readiness set.
bool fitsReadinessSet(int fd);

// Ends the process at start-up if select could not watch the descriptor (a parent left too many open).
void requireWatchable(int fd);
