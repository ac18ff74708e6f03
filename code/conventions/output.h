// Standard output and standard error as the tools write them: records gathered whole and written
// out together (when: recordsDue, and before every wait); a diagnostic comes after the records
// made before it; a stop by SIGTERM, SIGINT or SIGHUP first writes out every record made, then
// ends the tool by the signal.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

using Clock = std::chrono::steady_clock;

// How long records may wait before they are written out, for a reader who follows them live
// (`| grep`, `tail -f`), when the thread that writes them out does not wait first (see recordsDue).
constexpr std::chrono::milliseconds recordDelayLimit{1};

// The signals that stop a tool, each of which it may take over to write its records out first.
constexpr std::array<int, 3> stopSignals{SIGTERM, SIGINT, SIGHUP};

// How a tool treats the stop signals.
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
// thread waits behind a write unless both are full or its own last record is not out yet (see
// putAnsweredRecord).
struct SharedRecords {
  std::mutex guard;                    // held only while a record is added or a batch moves
  std::condition_variable batchMoved;  // swapped (room made) or written out
  std::mutex writing;                  // the writer's, across its write of `outgoing`
  RecordBatch* adding = nullptr;       // where the records are added
  RecordBatch* outgoing = nullptr;     // what the writer writes out
  uint64_t addingNumber = 1;           // batches are numbered in the order they are written out
  uint64_t writtenNumber = 0;          // the last batch written out
  pthread_t writer{};                  // the main thread
  Clock::time_point lastTaken{};       // when the writer last took a batch to write it out
  std::atomic<bool> waiting{false};    // the batch being added to has records
  std::atomic<bool> awaited{false};    // a connection waits for the batch being added to
  RecordBatch spare;
};

// The process's standard output: records gathered whole, and written out together.
struct Output {
  bool terminal = false;     // control characters from peers are shown visibly
  bool stdoutStalls = true;  // a pipe, a terminal or a socket may take nothing; a file never
  bool stderrStalls = true;
  bool closedPipeEnds = true;         // a closed standard output ends the tool by SIGPIPE, as by default
  sigset_t stops{};                   // the stop signals the tool has blocked, to end by them itself
  sigset_t waitingMask{};             // the signal mask while the tool waits: the stops unblocked
  int stopNotice = -1;                // with threads: readable while a stop is pending
  int recordNotice = -1;              // with threads: readable once a record waits to be written out
  SharedRecords* shared = nullptr;    // with threads: batch and shared.spare take turns
  RecordBatch batch;                  // the records waiting
  uint64_t batchNumber = 1;           // alone: the batch being filled; those before it are out
  Clock::time_point firstRecordAt{};  // alone: when the oldest record waiting was made
};

// The signal mask of a wait during which a stop may end the tool by its default action (every
// record is out by then): the stops unblocked; null for a tool that takes over none.
inline const sigset_t* stopsEndingWait(const Output& output) {
  return sigisemptyset(&output.stops) ? nullptr : &output.waitingMask;
}

// Learns what standard output is and takes over the stop signals as asked. Call before any
// thread is created, so that every thread keeps the stop signals blocked. With Stops::withThreads,
// `shared` holds the records while the threads live (it lives as long as the process).
void prepareOutput(Output& output, Stops stops, SharedRecords* shared = nullptr);

// Adds one whole record. Alone, it is written out first if the batch cannot take it; with
// threads, a record that finds no room waits until the main thread has swapped the batches.
void putRecord(Output& output, const char* begin, const char* end);

// Where a connection's last answered record went: the number of its batch (0: none yet).
using RecordMark = uint64_t;

// Adds the record of a chunk a connection is about to answer. To an output that can stall, its
// previous record is written out first (with threads, the main thread is asked to and waited
// for): a stop while the output stalls then loses at most the one answered record of each
// connection that the output had not taken, however many chunks come.
void putAnsweredRecord(Output& output, const char* begin, const char* end, RecordMark& mark);

// Writes out every record made (with threads: by the main thread alone). A failed write ends the
// process after "write: ERROR", the output left as the system left it: the tool never shortens,
// extends or rewrites what it or anyone else wrote there. A closed standard output ends it by
// SIGPIPE (unless it was started with SIGPIPE ignored: then by "write: Broken pipe"); a closed
// standard error only loses the diagnostics.
void writeOut(Output& output);

// A diagnostic after which the tool goes on: its line ("WHAT: ERROR TEXT" for a failed call,
// "WHAT" for error 0: see failureEnd) on standard error, after every record made before it. With
// threads, it joins the records, and the main thread writes it out with them.
void report(Output& output, const char* what, int error = 0);

// The failure of a tool that holds records: every record made written out, then its line as
// report says it, then the end of the process with status 1 (failCall before the tool has records).
[[noreturn]] void failWithRecords(Output& output, const char* what, int error = 0);

// When the records waiting are due to be written out by a thread that has not waited for them
// (Clock::time_point::max(): none wait). Records are written out before every wait of the thread
// that writes them; besides, a tool alone writes them out once the oldest has waited
// recordDelayLimit (a busy loop never waits), and a server's main thread, which writes out what
// its connection threads add, recordDelayLimit after it took the batch before, so that a busy
// server writes in batches, or at once (a time long past) when a connection waits for them
// (putAnsweredRecord).
Clock::time_point recordsDue(const Output& output);

// Ends the process by a pending stop signal, every record written out first; returns if none is
// pending.
void stopIfAsked(Output& output);

// Writes out every record made, for the end of the process (a failure, a stop). With threads, the
// writer's lock and the guard stay held, so that no thread writes or adds a record meanwhile.
void writeOutForGood(Output& output);
