// Standard output as the tools write it, and the waits that write it out. Records are gathered
// whole and written out before the tool waits, and, while it is too busy to wait, once the oldest
// has waited recordDelayLimit (see beforeCall and Waiter for when exactly); a diagnostic comes
// after the records made before it; a stop by SIGTERM, SIGINT or SIGHUP first writes out every
// record made, then ends the tool by the signal.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

using Clock = std::chrono::steady_clock;

// How long the oldest record may wait before the tool writes it out when it is too busy ever to
// wait, for a reader who follows the records live (`| grep`, `tail -f`).
constexpr std::chrono::milliseconds recordDelayLimit{1};

// How a tool treats the stop signals (SIGTERM, SIGINT, SIGHUP).
enum class Stops {
  left,         // their default action, as it comes: the tool holds no records while it runs
  watched,      // one thread: records written out, then the signal's default action
  withThreads,  // as watched, by the main thread of a server whose connection threads add records
};

// Records gathered whole, in the order they were made, to be written out together.
struct RecordBatch {
  static constexpr std::size_t capacity = 1 << 16;
  static constexpr std::size_t recordCapacity = 4096;
  std::array<char, capacity> bytes;
  std::size_t used = 0;
  std::array<uint32_t, recordCapacity> recordEnds;  // where each record in bytes ends (see toStandardError)
  std::size_t nbRecords = 0;
};

// The records of a server whose connection threads add them while its main thread alone writes
// them out: the threads add to one batch while the main thread writes the other, so that no
// thread ever waits behind a write unless both are full (the output stalls).
struct SharedRecords {
  std::mutex guard;                     // held only while a record is added or the batches swap
  std::condition_variable roomMade;     // a record that finds no room waits for the next swap
  std::mutex writing;                   // the writer's, across its write of `outgoing`
  RecordBatch* adding = nullptr;        // where the records are added
  RecordBatch* outgoing = nullptr;      // what the writer writes out
  pthread_t writer{};                   // the main thread
  RecordBatch spare;
};

// The process's standard output: records gathered whole, and written out together.
struct Output {
  bool terminal = false;             // control characters from peers are shown visibly
  bool regularFile = false;          // written at once: a file never stalls, so it needs no pieces
  sigset_t stops{};                  // the stop signals the tool has blocked, to end by them itself
  sigset_t waitingMask{};            // the signal mask while the tool waits: the stops unblocked
  int stopNotice = -1;               // with threads: readable while a stop is pending
  int recordNotice = -1;             // with threads: readable once a record waits to be written out
  SharedRecords* shared = nullptr;   // with threads: batch and shared.spare take turns
  RecordBatch batch;                 // the records waiting
  Clock::time_point firstRecordAt{};  // alone: when the oldest record waiting was made
};

// Learns what standard output is and takes over the stop signals as asked. Call before any
// thread is created, so that every thread keeps the stop signals blocked. With Stops::withThreads,
// `shared` holds the records while the threads live (it lives as long as the process).
void prepareOutput(Output& output, Stops stops, SharedRecords* shared = nullptr);

// Adds one whole record. Alone, it is written out first if the batch cannot take it; with
// threads, a record that finds no room waits until the main thread has swapped the batches.
void putRecord(Output& output, const char* begin, const char* end);

// Writes out every record made (with threads: by the main thread alone). A failed write ends the
// process after "write: ERROR", the output left as the system left it: the tool never shortens,
// extends or rewrites what it or anyone else wrote there. A closed pipe ends it by SIGPIPE.
void writeOut(Output& output);

// Says on standard error "LABEL: system error text", after every record made before it.
void reportCall(Output& output, const char* label);

// Says a line (with its newline) on standard error, after every record made before it: with
// threads, it joins the records, and the main thread writes it out with them.
void reportLine(Output& output, const char* line);

// Ends the process with status 1 after "LABEL: system error text", its records written out
// first: the end of every failure once the tool has an output (failCall before that).
[[noreturn]] void failWithRecords(Output& output, const char* label);

// Ends the process with status 1 after a message line, its records written out first.
[[noreturn]] void endWithRecords(Output& output, const char* message);

// Who waits, which decides who writes the records out. The one thread of a tool writes them out
// before each of its waits, and, while it never waits, at its first call (beforeCall) once the
// oldest has waited recordDelayLimit: the oldest waits at most that and the rest of the call or
// pass it is made in. In a server with a thread per connection, the main thread alone writes
// them out: told of the first record of a batch, it writes the batch out, but not sooner than
// recordDelayLimit after it took the one before, so that a busy server writes in batches. A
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
int writeOutAndSelect(Waits& waits, int maxFd, fd_set& rdSet, fd_set* wrSet = nullptr, const timespec* limit = nullptr);

// True when a descriptor fits in a readiness set.
bool fitsReadinessSet(int fd);

// Ends the process at start-up if select could not watch the descriptor (a parent left too many open).
void requireWatchable(int fd);
