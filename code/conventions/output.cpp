// The record buffer: records gathered whole and written out together, by the one thread of a
// tool or, in a server with connection threads, by its main thread alone; diagnostics after the
// records made before them; the stop signals, which end a tool once its records are out.
#include "output.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commandline.h"

// True for a server whose connection threads add records that its main thread writes out: the
// one fact by which the output tells such a server from a tool of one thread.
static bool threaded(const Output& output) { return output.shared != nullptr; }

// ---- Taking over the outputs and the stops ----

// True when a descriptor is a regular file, which takes every write at once and never stalls.
static bool isRegularFile(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// A closed pipe on standard error must not end the tool, only lose its diagnostics: SIGPIPE is
// ignored, and a closed standard output ends the tool by it as the default action would have.
static void takeOverBrokenPipes(Output& output) {
  struct sigaction action {};
  sigaction(SIGPIPE, nullptr, &action);
  output.closedPipeEnds = action.sa_handler == SIG_DFL;
  signal(SIGPIPE, SIG_IGN);
}

void prepareOutput(Output& output, Stops stops, SharedRecords* shared) {
  output.terminal = isatty(STDOUT_FILENO) == 1;
  output.stdoutStalls = !isRegularFile(STDOUT_FILENO);
  output.stderrStalls = !isRegularFile(STDERR_FILENO);
  takeOverBrokenPipes(output);
  sigemptyset(&output.stops);
  pthread_sigmask(SIG_SETMASK, nullptr, &output.waitingMask);
  if (stops == Stops::left) return;
  for (int sig : stopSignals) {
    // A signal the tool was started with ignored or blocked keeps doing what it did.
    struct sigaction action {};
    sigaction(sig, nullptr, &action);
    if (action.sa_handler == SIG_IGN || sigismember(&output.waitingMask, sig) == 1) continue;
    sigaddset(&output.stops, sig);
  }
  pthread_sigmask(SIG_BLOCK, &output.stops, nullptr);
  if (stops != Stops::withThreads) return;
  // The threads keep the stops blocked and leave the writing to the main thread: it learns of a
  // stop, and of records to write out, by these two descriptors.
  output.stopNotice = signalfd(-1, &output.stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (output.stopNotice == -1) failCall("signalfd", errno);
  output.recordNotice = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (output.recordNotice == -1) failCall("eventfd", errno);
  output.shared = shared;
  shared->adding = &output.batch;
  shared->outgoing = &shared->spare;
  shared->writer = pthread_self();
}

// Lets a pending stop signal end the process by its default action; returns if none was pending.
static void endByPendingStop(const Output& output) {
  sigset_t previous;
  pthread_sigmask(SIG_UNBLOCK, &output.stops, &previous);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// True when one of the stop signals waits to be delivered.
static bool stopPending(const Output& output) {
  sigset_t pending;
  if (sigisemptyset(&output.stops) || sigpending(&pending) == -1) return false;
  for (int sig : stopSignals)
    if (sigismember(&output.stops, sig) == 1 && sigismember(&pending, sig) == 1) return true;
  return false;
}

void stopIfAsked(Output& output) {
  if (!stopPending(output)) return;
  writeOutForGood(output);
  endByPendingStop(output);
}

// ---- A batch and its pieces ----

// True when the batch has room for a record of that length.
static bool hasRoom(const RecordBatch& batch, std::size_t length) {
  return length <= RecordBatch::capacity - batch.used && batch.nbRecords < RecordBatch::recordCapacity;
}

// A record's end marks a diagnostic line, for standard error.
constexpr uint32_t toStandardError = 1U << 31;

// Appends a record that fits to the batch.
static void append(RecordBatch& batch, const char* begin, std::size_t length, bool diagnostic) {
  memcpy(batch.bytes.data() + batch.used, begin, length);
  batch.used += length;
  batch.recordEnds[batch.nbRecords++] = static_cast<uint32_t>(batch.used) | (diagnostic ? toStandardError : 0);
}

// Where record `i` of the batch ends.
static std::size_t recordEnd(const RecordBatch& batch, std::size_t i) { return batch.recordEnds[i] & ~toStandardError; }

// One write of a batch: up to where, on which descriptor.
struct Piece {
  std::size_t end;
  int fd;
};

// The next write from `taken`: on standard output, whole records of at most PIPE_BUF bytes, the
// most that the system writes to a pipe whole or not at all, so that what such an output holds
// never ends in a cut record, even when the tool is stopped while it stalls (a file takes them all
// at once); a diagnostic alone, on standard error. nextRecord follows the records.
static Piece nextWrite(const Output& output, const RecordBatch& batch, std::size_t taken, std::size_t& nextRecord) {
  while (recordEnd(batch, nextRecord) <= taken) ++nextRecord;
  if ((batch.recordEnds[nextRecord] & toStandardError) != 0) return {recordEnd(batch, nextRecord++), STDERR_FILENO};
  std::size_t end = recordEnd(batch, nextRecord++);  // a record longer than a piece goes alone
  std::size_t pieceLimit = output.stdoutStalls ? taken + PIPE_BUF : batch.used;
  while (nextRecord < batch.nbRecords && (batch.recordEnds[nextRecord] & toStandardError) == 0 &&
         recordEnd(batch, nextRecord) <= pieceLimit)
    end = recordEnd(batch, nextRecord++);
  return {end, STDOUT_FILENO};
}

// ---- The write ----

// True when writes to the descriptor may have to wait: it is no file.
static bool stalls(const Output& output, int fd) {
  return fd == STDOUT_FILENO ? output.stdoutStalls : output.stderrStalls;
}

// Ends the tool on a write to standard output that failed: by SIGPIPE for a closed pipe, as the
// default action would have, else after "write: ERROR".
[[noreturn]] static void failOutput(const Output& output, int error) {
  if (error == EPIPE && output.closedPipeEnds) {
    signal(SIGPIPE, SIG_DFL);
    raise(SIGPIPE);
  }
  failCall("write", error);
}

// Waits until an output that can stall takes bytes again. A stop meanwhile ends the process at
// once, since the records have nowhere to go; with threads, one while standard error stalls
// gives false instead, so that the records still go out and only the diagnostics are left.
static bool waitOutputReady(Output& output, int fd) {
  bool notice = threaded(output);
  const sigset_t* mask = notice ? nullptr : stopsEndingWait(output);
  for (;;) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {output.stopNotice, POLLIN, 0}};
    int nb = ppoll(fds, notice ? 2 : 1, nullptr, mask);
    if (nb == -1 && errno != EINTR) return true;  // the write then says what is wrong
    if (notice && fds[1].revents != 0 && fd == STDERR_FILENO) return false;
    if (notice && fds[1].revents != 0) endByPendingStop(output);
    if (fds[0].revents != 0) return true;
  }
}

// Writes the batch out and empties it. A piece for an output that can stall is written once it
// takes bytes, so that no write waits with the stops blocked; a stop that comes while standard
// error stalls leaves the diagnostics out and writes the records on.
static void writeBatch(Output& output, RecordBatch& batch) {
  std::size_t taken = 0;
  std::size_t nextRecord = 0;
  bool diagnosticsLeft = false;
  while (taken < batch.used) {
    Piece piece = nextWrite(output, batch, taken, nextRecord);
    bool diagnostic = piece.fd == STDERR_FILENO;
    while (taken < piece.end && !(diagnostic && diagnosticsLeft)) {
      pollfd ready{piece.fd, POLLOUT, 0};
      if (stalls(output, piece.fd) && poll(&ready, 1, 0) == 0 && !waitOutputReady(output, piece.fd)) {
        diagnosticsLeft = true;
        continue;
      }
      ssize_t nb = write(piece.fd, batch.bytes.data() + taken, piece.end - taken);
      if (nb == -1 && errno == EINTR) continue;
      if (nb == -1 && piece.fd == STDOUT_FILENO) failOutput(output, errno);  // the records stay unwritten
      if (nb == -1) break;  // a diagnostic with nothing left to say it on
      taken += static_cast<std::size_t>(nb);
    }
    taken = piece.end;
  }
  batch.used = 0;
  batch.nbRecords = 0;
  ++output.batchNumber;
}

// ---- A tool of one thread ----

// Adds a record to the tool's own batch, written out first if the batch cannot take it.
static void addAlone(Output& output, const char* begin, std::size_t length, bool diagnostic) {
  RecordBatch& batch = output.batch;
  if (!hasRoom(batch, length)) writeBatch(output, batch);
  // A record longer than the whole batch (a name of any length given to hostquery) goes out a
  // batch at a time, each as if it were a record of its own.
  for (; length > RecordBatch::capacity; begin += RecordBatch::capacity, length -= RecordBatch::capacity) {
    append(batch, begin, RecordBatch::capacity, diagnostic);
    writeBatch(output, batch);
  }
  append(batch, begin, length, diagnostic);
  if (batch.nbRecords == 1) output.firstRecordAt = Clock::now();  // for recordsDue
}

// ---- A server with a thread per connection ----
// Its connection threads add records to one batch while its main thread writes the other out.

// Tells the main thread that records wait, or that a connection waits for them.
static void noticeRecords(Output& output) {
  uint64_t one = 1;
  if (write(output.recordNotice, &one, sizeof one) == -1) return;  // full, and so told already
}

// Adds the record to the batch being added to, under the guard for no longer than a copy; the
// first record of a batch tells the main thread. Without room, waits for the swap (the main
// thread makes the room itself). Gives the number of the batch it went into.
static uint64_t addShared(Output& output, const char* begin, std::size_t length, bool diagnostic) {
  SharedRecords& shared = *output.shared;
  bool first = false;
  uint64_t number;
  {
    std::unique_lock<std::mutex> held(shared.guard);
    while (!hasRoom(*shared.adding, length)) {
      if (pthread_equal(pthread_self(), shared.writer) != 0) {
        held.unlock();
        writeOut(output);
        held.lock();
        continue;
      }
      shared.batchMoved.wait(held);  // the batch's first record told the main thread
    }
    append(*shared.adding, begin, length, diagnostic);
    number = shared.addingNumber;
    first = shared.adding->nbRecords == 1;
    if (first) shared.waiting.store(true, std::memory_order_relaxed);
  }
  if (first) noticeRecords(output);
  return number;
}

// Waits until the batch numbered `number` has been written out, asking the main thread to write
// it at once rather than after its delay.
static void awaitWrittenOut(Output& output, uint64_t number) {
  SharedRecords& shared = *output.shared;
  std::unique_lock<std::mutex> held(shared.guard);
  while (shared.writtenNumber < number) {
    if (number == shared.addingNumber && !shared.awaited.exchange(true, std::memory_order_relaxed))
      noticeRecords(output);
    shared.batchMoved.wait(held);
  }
}

// ---- What every tool calls ----

void putRecord(Output& output, const char* begin, const char* end) {
  auto length = static_cast<std::size_t>(end - begin);
  if (threaded(output)) {
    addShared(output, begin, length, false);
    return;
  }
  addAlone(output, begin, length, false);
}

void putAnsweredRecord(Output& output, const char* begin, const char* end, RecordMark& mark) {
  auto length = static_cast<std::size_t>(end - begin);
  bool previousOut = !output.stdoutStalls || mark == 0;
  if (threaded(output)) {
    if (!previousOut) awaitWrittenOut(output, mark);
    mark = addShared(output, begin, length, false);
    return;
  }
  if (!previousOut && mark == output.batchNumber) writeBatch(output, output.batch);
  addAlone(output, begin, length, false);
  mark = output.batchNumber;
}

// Room for the longest line reported, that of a descriptor select cannot watch, and its end.
constexpr std::size_t reportSize = 112 + failureEndSize;

void report(Output& output, const char* what, int error) {
  std::array<char, reportSize> line;
  snprintf(line.data(), line.size(), "%s%s", what, failureEnd(error).data());
  auto length = strlen(line.data());
  if (threaded(output)) {
    addShared(output, line.data(), length, true);
    return;
  }
  addAlone(output, line.data(), length, true);
  writeBatch(output, output.batch);
}

void writeOut(Output& output) {
  if (threaded(output)) {
    // The main thread swaps the batches, so that the threads add to an empty one at once, writes
    // out the one it took, and tells the connections that wait for it.
    SharedRecords& shared = *output.shared;
    std::lock_guard<std::mutex> writer(shared.writing);
    uint64_t number;
    {
      std::lock_guard<std::mutex> held(shared.guard);
      std::swap(shared.adding, shared.outgoing);
      shared.lastTaken = Clock::now();
      number = shared.addingNumber++;
      shared.waiting.store(false, std::memory_order_relaxed);
      shared.awaited.store(false, std::memory_order_relaxed);
    }
    shared.batchMoved.notify_all();
    writeBatch(output, *shared.outgoing);
    {
      std::lock_guard<std::mutex> held(shared.guard);
      shared.writtenNumber = number;
    }
    shared.batchMoved.notify_all();
    return;
  }
  writeBatch(output, output.batch);
}

Clock::time_point recordsDue(const Output& output) {
  if (threaded(output)) {
    const SharedRecords& shared = *output.shared;
    if (!shared.waiting.load(std::memory_order_relaxed)) return Clock::time_point::max();
    if (shared.awaited.load(std::memory_order_relaxed)) return Clock::time_point{};  // at once
    return shared.lastTaken + recordDelayLimit;
  }
  return output.batch.nbRecords == 0 ? Clock::time_point::max() : output.firstRecordAt + recordDelayLimit;
}

void writeOutForGood(Output& output) {
  if (threaded(output)) {
    output.shared->writing.lock();
    output.shared->guard.lock();
    writeBatch(output, *output.shared->adding);
    return;
  }
  writeBatch(output, output.batch);
}

void failWithRecords(Output& output, const char* what, int error) {
  report(output, what, error);
  writeOutForGood(output);
  exit(1);
}
