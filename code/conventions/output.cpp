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

void prepareOutput(Output& output, Stops stops) {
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
}

// Holds the output's guard, when it has one, for as long as it lives.
static std::unique_lock<std::mutex> holdOutput(Output& output) {
  return output.guard ? std::unique_lock<std::mutex>(*output.guard) : std::unique_lock<std::mutex>();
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

// Where the next write from `taken` to an output that can stall ends: after as many whole
// records as the system writes to a pipe at once, so that what such an output holds never ends
// in a cut record, even when the tool is stopped while it stalls. nextRecord follows the records.
static std::size_t pieceEnd(const Output& output, std::size_t taken, std::size_t& nextRecord) {
  while (nextRecord < output.nbRecords && output.recordEnds[nextRecord] <= taken) ++nextRecord;
  std::size_t end = taken;
  while (nextRecord < output.nbRecords && output.recordEnds[nextRecord] <= taken + PIPE_BUF)
    end = output.recordEnds[nextRecord++];
  if (end > taken) return end;
  return output.recordEnds[nextRecord];  // a record longer than that goes alone
}

// writeOut with the guard held (or none needed). A piece for an output that can stall is
// written once it takes bytes, so that no write waits with the stops blocked.
static void writeHeld(Output& output) {
  std::size_t taken = 0;
  std::size_t nextRecord = 0;
  while (taken < output.used) {
    const char* data = output.bytes.data() + taken;
    std::size_t length = output.regularFile ? output.used - taken : pieceEnd(output, taken, nextRecord) - taken;
    pollfd ready{STDOUT_FILENO, POLLOUT, 0};
    if (!output.regularFile && poll(&ready, 1, 0) == 0) waitOutputReady(output);
    ssize_t nb = write(STDOUT_FILENO, data, length);
    if (nb == -1 && errno == EINTR) continue;
    if (nb == -1) failCall("write");  // nothing more can be written out: the records stay unwritten
    taken += static_cast<std::size_t>(nb);
  }
  output.used = 0;
  output.nbRecords = 0;
}

void writeOut(Output& output) {
  std::unique_lock<std::mutex> held = holdOutput(output);
  writeHeld(output);
}

void putRecord(Output& output, const char* begin, const char* end) {
  std::unique_lock<std::mutex> held = holdOutput(output);
  auto length = static_cast<std::size_t>(end - begin);
  if (length > Output::capacity - output.used || output.nbRecords == Output::recordCapacity) writeHeld(output);
  // A record longer than the whole buffer (a name of any length given to hostquery) goes out a
  // buffer at a time, each as if it were a record of its own.
  for (; length > Output::capacity; begin += Output::capacity, length -= Output::capacity) {
    memcpy(output.bytes.data(), begin, Output::capacity);
    output.used = output.recordEnds[0] = Output::capacity;
    output.nbRecords = 1;
    writeHeld(output);
  }
  memcpy(output.bytes.data() + output.used, begin, length);
  output.used += length;
  output.recordEnds[output.nbRecords++] = static_cast<uint32_t>(output.used);
  if (output.guard == nullptr) {
    if (output.nbRecords == 1) output.firstRecordAt = Clock::now();  // for beforeCall
    return;
  }
  // With threads, the records of a busy server go out once the oldest has waited long enough; the
  // first record of a batch tells the main thread, which writes them out if they are the last.
  Clock::time_point now = Clock::now();
  if (output.nbRecords == 1) {
    output.firstRecordAt = now;
    uint64_t one = 1;
    if (write(output.recordNotice, &one, sizeof one) == -1) return;  // full, and so told already
  } else if (now - output.firstRecordAt >= recordDelayLimit) {
    writeHeld(output);
  }
}

void reportCall(Output& output, const char* label) {
  int error = errno;
  std::unique_lock<std::mutex> held = holdOutput(output);  // no record of another thread slips in between
  writeHeld(output);
  errno = error;
  perror(label);
}

void reportLine(Output& output, const char* line) {
  std::unique_lock<std::mutex> held = holdOutput(output);
  writeHeld(output);
  fputs(line, stderr);
}

void failWithRecords(Output& output, const char* label) {
  reportCall(output, label);
  exit(1);
}

void endWithRecords(Output& output, const char* message) {
  reportLine(output, message);
  exit(1);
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
  std::unique_lock<std::mutex> held = holdOutput(output);  // to the end: no record is added unwritten
  writeHeld(output);
  endByPendingStop(output);
}

void beforeCall(Waits& waits) {
  Output& output = waits.output;
  if (waits.waiter == Waiter::connectionThread) return;
  if (waits.waiter == Waiter::alone && output.nbRecords > 0 && Clock::now() - output.firstRecordAt >= recordDelayLimit)
    writeHeld(output);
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

bool writeOutAndWait(Waits& waits, int fd, short events, int timeoutMs) {
  Output& output = waits.output;
  if (waits.waiter == Waiter::connectionThread) return waitAsConnectionThread(waits, fd, events, timeoutMs);
  if (waits.waiter == Waiter::alone) writeOut(output);
  Clock::time_point until =
      timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The main thread also wakes for the records its connection threads make, and writes them
    // out at once, or recordDelayLimit after it last did.
    pollfd fds[3] = {{fd, events, 0}, {output.recordNotice, POLLIN, 0}, {}};
    nfds_t nbFds = fd == -1 ? 0 : 1;  // no descriptor: only the time, the records and the stops
    if (output.recordNotice != -1) fds[nbFds++] = {output.recordNotice, POLLIN, 0};
    timespec left{};
    int nb = pollWatchingStops(output, fds, nbFds, timeLeft(std::min(until, waits.writeDue), left), true);
    if (nb == -1 && errno != EINTR) failWithRecords(output, "poll");
    Clock::time_point now = Clock::now();
    if (output.recordNotice != -1 && fds[nbFds - 1].revents != 0) {
      uint64_t nbNoticed = 0;
      if (read(output.recordNotice, &nbNoticed, sizeof nbNoticed) > 0)
        waits.writeDue = std::min(waits.writeDue, std::max(now, waits.lastWriteOut + recordDelayLimit));
    }
    if (now >= waits.writeDue) {
      writeOut(output);
      waits.writeDue = Clock::time_point::max();
      waits.lastWriteOut = now;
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
