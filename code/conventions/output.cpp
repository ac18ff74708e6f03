// Standard output as the tools write it, and the waits that write it out. Records are gathered
// whole and written out before the tool waits, and, when it is too busy ever to wait, at most
// recordDelayLimit after they were made; a diagnostic comes after the records made before it; a
// stop by SIGTERM, SIGINT or SIGHUP first writes out every record made, then ends the tool by the
// signal.
#include "output.h"

#include <limits.h>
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

void prepareOutput(Output& output, Stops stops, SharedRecords* shared) {
  struct stat info {};
  output.terminal = isatty(STDOUT_FILENO) == 1;
  output.regularFile = fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode);
  sigemptyset(&output.stops);
  pthread_sigmask(SIG_SETMASK, nullptr, &output.waitingMask);
  if (stops == Stops::left) return;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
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
  if (output.stopNotice == -1) failCall("signalfd");
  output.recordNotice = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (output.recordNotice == -1) failCall("eventfd");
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

static void stopIfAsked(Output& output);

// ppoll that a stop signal interrupts to end the process: with one thread, the stops are
// unblocked during the wait (every record is out by then); with threads, their notice is watched
// (the last of fds, which has room for it), and the records are written out first unless they
// have nowhere to go.
static int pollWatchingStops(Output& output, pollfd* fds, nfds_t nbFds, const timespec* limit, bool recordsFirst) {
  bool notice = output.stopNotice != -1;
  if (notice) fds[nbFds++] = {output.stopNotice, POLLIN, 0};
  int nb = ppoll(fds, nbFds, limit, !notice && !sigisemptyset(&output.stops) ? &output.waitingMask : nullptr);
  if (notice && nb > 0 && fds[nbFds - 1].revents != 0) {
    if (recordsFirst) stopIfAsked(output);
    endByPendingStop(output);
  }
  return nb;
}

// Waits until an output that can stall (a pipe, a terminal, a socket) takes bytes again; a stop
// meanwhile ends the process at once, since the records have nowhere to go.
static void waitOutputReady(Output& output) {
  for (;;) {
    pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {}};
    int nb = pollWatchingStops(output, fds, 1, nullptr, false);
    if ((nb == -1 && errno != EINTR) || fds[0].revents != 0) return;  // the write then says what is wrong
  }
}

// A record's end marks a diagnostic line that a connection thread added for standard error.
constexpr uint32_t toStandardError = 1U << 31;

// Where record `i` of the batch ends.
static std::size_t recordEnd(const RecordBatch& batch, std::size_t i) { return batch.recordEnds[i] & ~toStandardError; }

// One write of a batch: up to where, on which descriptor.
struct Piece {
  std::size_t end;
  int fd;
};

// The next write from `taken`: on standard output, as many whole records as the system writes to
// a pipe at once, so that what such an output holds never ends in a cut record, even when the
// tool is stopped while it stalls (a file takes them all at once); a diagnostic alone, on
// standard error. nextRecord follows the records.
static Piece nextPiece(const Output& output, const RecordBatch& batch, std::size_t taken, std::size_t& nextRecord) {
  while (recordEnd(batch, nextRecord) <= taken) ++nextRecord;
  if ((batch.recordEnds[nextRecord] & toStandardError) != 0) return {recordEnd(batch, nextRecord++), STDERR_FILENO};
  std::size_t end = recordEnd(batch, nextRecord++);  // a record longer than a piece goes alone
  std::size_t pieceLimit = output.regularFile ? batch.used : taken + PIPE_BUF;
  while (nextRecord < batch.nbRecords && (batch.recordEnds[nextRecord] & toStandardError) == 0 &&
         recordEnd(batch, nextRecord) <= pieceLimit)
    end = recordEnd(batch, nextRecord++);
  return {end, STDOUT_FILENO};
}

// Writes the batch out and empties it. A piece for an output that can stall is written once it
// takes bytes, so that no write waits with the stops blocked.
static void writeBatch(Output& output, RecordBatch& batch) {
  std::size_t taken = 0;
  std::size_t nextRecord = 0;
  while (taken < batch.used) {
    Piece piece = nextPiece(output, batch, taken, nextRecord);
    while (taken < piece.end) {
      pollfd ready{piece.fd, POLLOUT, 0};
      if (piece.fd == STDOUT_FILENO && !output.regularFile && poll(&ready, 1, 0) == 0) waitOutputReady(output);
      ssize_t nb = write(piece.fd, batch.bytes.data() + taken, piece.end - taken);
      if (nb == -1 && errno == EINTR) continue;
      if (nb == -1 && piece.fd == STDERR_FILENO) break;  // nothing left to say it with
      if (nb == -1) failCall("write");  // nothing more can be written out: the records stay unwritten
      taken += static_cast<std::size_t>(nb);
    }
    taken = piece.end;
  }
  batch.used = 0;
  batch.nbRecords = 0;
}

// With threads: the main thread swaps the batches, so that the threads add to an empty one at
// once, and writes out the one it took.
static void writeShared(Output& output) {
  SharedRecords& shared = *output.shared;
  std::lock_guard<std::mutex> writer(shared.writing);
  {
    std::lock_guard<std::mutex> held(shared.guard);
    std::swap(shared.adding, shared.outgoing);
  }
  shared.roomMade.notify_all();
  writeBatch(output, *shared.outgoing);
}

void writeOut(Output& output) {
  if (output.shared != nullptr) {
    writeShared(output);
    return;
  }
  writeBatch(output, output.batch);
}

// True when the batch has room for a record of that length.
static bool hasRoom(const RecordBatch& batch, std::size_t length) {
  return length <= RecordBatch::capacity - batch.used && batch.nbRecords < RecordBatch::recordCapacity;
}

// Appends a record that fits to the batch.
static void append(RecordBatch& batch, const char* begin, std::size_t length, bool diagnostic) {
  memcpy(batch.bytes.data() + batch.used, begin, length);
  batch.used += length;
  batch.recordEnds[batch.nbRecords++] = static_cast<uint32_t>(batch.used) | (diagnostic ? toStandardError : 0);
}

// Tells the main thread that records wait.
static void noticeRecords(Output& output) {
  uint64_t one = 1;
  if (write(output.recordNotice, &one, sizeof one) == -1) return;  // full, and so told already
}

// With threads: adds the record to the batch being added to, under the guard for no longer than
// a copy; the first record of a batch tells the main thread. Without room, waits for the swap.
static void addShared(Output& output, const char* begin, std::size_t length, bool diagnostic) {
  SharedRecords& shared = *output.shared;
  bool first = false;
  {
    std::unique_lock<std::mutex> held(shared.guard);
    while (!hasRoom(*shared.adding, length)) {
      if (pthread_equal(pthread_self(), shared.writer) != 0) {  // the main thread makes the room itself
        held.unlock();
        writeShared(output);
        held.lock();
        continue;
      }
      shared.roomMade.wait(held);  // the batch's first record told the main thread
    }
    append(*shared.adding, begin, length, diagnostic);
    first = shared.adding->nbRecords == 1;
  }
  if (first) noticeRecords(output);
}

void putRecord(Output& output, const char* begin, const char* end) {
  auto length = static_cast<std::size_t>(end - begin);
  if (output.shared != nullptr) {
    addShared(output, begin, length, false);
    return;
  }
  RecordBatch& batch = output.batch;
  if (!hasRoom(batch, length)) writeBatch(output, batch);
  // A record longer than the whole batch (a name of any length given to hostquery) goes out a
  // batch at a time, each as if it were a record of its own.
  for (; length > RecordBatch::capacity; begin += RecordBatch::capacity, length -= RecordBatch::capacity) {
    append(batch, begin, RecordBatch::capacity, false);
    writeBatch(output, batch);
  }
  append(batch, begin, length, false);
  if (batch.nbRecords == 1) output.firstRecordAt = Clock::now();  // for beforeCall
}

void reportLine(Output& output, const char* line) {
  if (output.shared != nullptr) {
    addShared(output, line, strlen(line), true);
    return;
  }
  writeBatch(output, output.batch);
  fputs(line, stderr);
}

void reportCall(Output& output, const char* label) {
  std::array<char, 160> text;
  std::array<char, 224> line;
  snprintf(line.data(), line.size(), "%s: %s\n", label, strerror_r(errno, text.data(), text.size()));
  reportLine(output, line.data());
}

// Writes out every record made, for the end of the process. With threads, the writer's lock and
// the guard stay held, so that no thread writes or adds a record meanwhile.
static void writeOutForGood(Output& output) {
  if (output.shared == nullptr) {
    writeBatch(output, output.batch);
    return;
  }
  output.shared->writing.lock();
  output.shared->guard.lock();
  writeBatch(output, *output.shared->adding);
}

// Writes out every record made and ends the process with status 1.
[[noreturn]] static void endAfterRecords(Output& output) {
  writeOutForGood(output);
  exit(1);
}

void failWithRecords(Output& output, const char* label) {
  reportCall(output, label);
  endAfterRecords(output);
}

void endWithRecords(Output& output, const char* message) {
  reportLine(output, message);
  endAfterRecords(output);
}

// True when one of the stop signals waits to be delivered.
static bool stopPending(const Output& output) {
  sigset_t pending;
  if (sigisemptyset(&output.stops) || sigpending(&pending) == -1) return false;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    if (sigismember(&output.stops, sig) == 1 && sigismember(&pending, sig) == 1) return true;
  return false;
}

// Ends the process by a pending stop signal, every record written out first; returns if none is
// pending.
static void stopIfAsked(Output& output) {
  if (!stopPending(output)) return;
  writeOutForGood(output);
  endByPendingStop(output);
}

void beforeCall(Waits& waits) {
  Output& output = waits.output;
  if (waits.waiter == Waiter::connectionThread) return;
  if (waits.waiter == Waiter::alone && output.batch.nbRecords > 0 &&
      Clock::now() - output.firstRecordAt >= recordDelayLimit)
    writeBatch(output, output.batch);
  if (--waits.untilStopCheck > 0) return;
  waits.untilStopCheck = stopCheckInterval;
  stopIfAsked(output);
}

// The timeout of ppoll for a wait that ends at `until` (max: never).
static const timespec* timeLeft(Clock::time_point until, timespec& left) {
  if (until == Clock::time_point::max()) return nullptr;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
  nanos = std::max<decltype(nanos)>(nanos, 0);
  left = timespec{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  return &left;
}

// A connection thread's wait: the main thread writes the records out and watches the stops.
static bool waitAsConnectionThread(Waits& waits, int fd, short events, int timeoutMs) {
  pollfd ready{fd, events, 0};
  int nb;
  do {
    nb = poll(&ready, 1, timeoutMs);
  } while (nb == -1 && errno == EINTR);
  if (nb == -1) failWithRecords(waits.output, "poll");
  return nb > 0;
}

// Takes the main thread's notice of waiting records; true if there was one.
static bool takeRecordNotice(const Output& output) {
  uint64_t nbNoticed = 0;
  return read(output.recordNotice, &nbNoticed, sizeof nbNoticed) > 0;
}

bool writeOutAndWait(Waits& waits, int fd, short events, int timeoutMs) {
  Output& output = waits.output;
  if (waits.waiter == Waiter::connectionThread) return waitAsConnectionThread(waits, fd, events, timeoutMs);
  if (waits.waiter == Waiter::alone) writeOut(output);
  Clock::time_point until =
      timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The main thread also wakes for the records its connection threads make: it writes them out
    // at once, or recordDelayLimit after it last took them, so that a busy server's records go
    // out in batches; while a write is due, it does not look at the notice again.
    pollfd fds[3] = {{fd, events, 0}, {}, {}};
    nfds_t nbFds = fd == -1 ? 0 : 1;  // no descriptor: only the time, the records and the stops
    bool watchingRecords = output.recordNotice != -1 && waits.writeDue == Clock::time_point::max();
    if (watchingRecords) fds[nbFds++] = {output.recordNotice, POLLIN, 0};
    timespec left{};
    int nb = pollWatchingStops(output, fds, nbFds, timeLeft(std::min(until, waits.writeDue), left), true);
    if (nb == -1 && errno != EINTR) failWithRecords(output, "poll");
    Clock::time_point now = Clock::now();
    if (watchingRecords && fds[nbFds - 1].revents != 0 && takeRecordNotice(output))
      waits.writeDue = std::max(now, waits.lastWriteOut + recordDelayLimit);
    if (now >= waits.writeDue) {
      waits.lastWriteOut = now;  // the batch taken now: records made from now on wait for the next
      writeOut(output);
      waits.writeDue = takeRecordNotice(output) ? now + recordDelayLimit : Clock::time_point::max();
    }
    if (fd != -1 && fds[0].revents != 0) return true;
    if (now >= until) return false;
  }
}

int writeOutAndSelect(Waits& waits, int maxFd, fd_set& rdSet, fd_set* wrSet, const timespec* limit) {
  beforeCall(waits);
  fd_set wantedRead = rdSet;
  fd_set wantedWrite = wrSet != nullptr ? *wrSet : fd_set{};
  timespec now{0, 0};
  int nbReady = pselect(maxFd + 1, &rdSet, wrSet, nullptr, &now, nullptr);
  if (nbReady != 0) return nbReady;
  writeOut(waits.output);
  rdSet = wantedRead;
  if (wrSet != nullptr) *wrSet = wantedWrite;
  const sigset_t* mask = sigisemptyset(&waits.output.stops) ? nullptr : &waits.output.waitingMask;
  return pselect(maxFd + 1, &rdSet, wrSet, nullptr, limit, mask);
}

bool fitsReadinessSet(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

void requireWatchable(int fd) {
  if (fitsReadinessSet(fd)) return;
  fprintf(stderr, "select: descriptor %d is not below FD_SETSIZE (%d)\n", fd, FD_SETSIZE);
  exit(1);
}
