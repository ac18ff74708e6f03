// The waits of every tool: before a wait, or while a loop never waits, its records written out
// (output.cpp holds them); during it, a stop signal ends the tool, every record written out first.
#include "waits.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "commandline.h"

// ppoll that a stop signal interrupts to end the process: with one thread, the stops are
// unblocked during the wait (every record is out by then); with threads, their notice is watched
// (the last of fds, which has room for it), and the records are written out first.
static int pollWatchingStops(Output& output, pollfd* fds, nfds_t nbFds, const timespec* limit) {
  bool notice = output.stopNotice != -1;
  if (notice) fds[nbFds++] = {output.stopNotice, POLLIN, 0};
  int nb = ppoll(fds, nbFds, limit, !notice && !sigisemptyset(&output.stops) ? &output.waitingMask : nullptr);
  if (notice && nb > 0 && fds[nbFds - 1].revents != 0) stopIfAsked(output);
  return nb;
}

// Takes the main thread's notice of waiting records; true if records wait (a notice may come
// after its batch has gone out).
static bool takeRecordNotice(const Output& output) {
  uint64_t nbNoticed = 0;
  if (read(output.recordNotice, &nbNoticed, sizeof nbNoticed) == -1) nbNoticed = 0;  // none: taken already
  return output.shared->waiting.load(std::memory_order_relaxed);
}

// When the main thread writes out the batch its threads add to, told that records wait: at once
// if a connection waits for it or the batch before went out recordDelayLimit ago, else then.
static Clock::time_point writeDueFrom(const Waits& waits, Clock::time_point now) {
  if (waits.output.shared->awaited.load(std::memory_order_relaxed)) return now;
  return std::max(now, waits.lastWriteOut + recordDelayLimit);
}

// The main thread writes out the batch its threads have added to: taken now, the next one due
// recordDelayLimit later if records already wait for it.
static void writeOutForThreads(Waits& waits, Clock::time_point now) {
  waits.lastWriteOut = now;  // records made from now on wait for the next batch
  writeOut(waits.output);
  waits.writeDue = takeRecordNotice(waits.output) ? writeDueFrom(waits, now) : Clock::time_point::max();
}

void beforeCall(Waits& waits) {
  Output& output = waits.output;
  if (waits.waiter == Waiter::connectionThread) return;
  // A main thread that keeps finding work (accepts that never wait) writes out as in its waits.
  if (waits.waiter == Waiter::mainThread && output.shared->waiting.load(std::memory_order_relaxed)) {
    Clock::time_point now = Clock::now();
    if (now >= writeDueFrom(waits, now)) writeOutForThreads(waits, now);
  }
  if (waits.waiter == Waiter::alone && output.batch.nbRecords > 0 &&
      Clock::now() - output.firstRecordAt >= recordDelayLimit)
    writeOut(output);
  if (--waits.untilStopCheck > 0) return;
  waits.untilStopCheck = stopCheckInterval;
  stopIfAsked(output);
}

// A wait's length as ppoll and pselect take it (none left: zero).
static timespec asTimespec(Clock::duration limit) {
  auto nanos = std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count(), 0);
  return timespec{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
}

// The timeout of ppoll for a wait that ends at `until` (max: never).
static const timespec* timeLeft(Clock::time_point until, timespec& left) {
  if (until == Clock::time_point::max()) return nullptr;
  left = asTimespec(until - Clock::now());
  return &left;
}

// A connection thread's wait: the main thread writes the records out and watches the stops.
static bool waitAsConnectionThread(Waits& waits, int fd, short events, int timeoutMs) {
  pollfd ready{fd, events, 0};
  int nb;
  do {
    nb = poll(&ready, 1, timeoutMs);
  } while (nb == -1 && errno == EINTR);
  if (nb == -1) failWithRecords(waits.output, "poll", errno);
  return nb > 0;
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
    bool watchingRecords = output.recordNotice != -1;
    if (watchingRecords) fds[nbFds++] = {output.recordNotice, POLLIN, 0};
    timespec left{};
    int nb = pollWatchingStops(output, fds, nbFds, timeLeft(std::min(until, waits.writeDue), left));
    if (nb == -1 && errno != EINTR) failWithRecords(output, "poll", errno);
    Clock::time_point now = Clock::now();
    if (watchingRecords && fds[nbFds - 1].revents != 0 && takeRecordNotice(output))
      waits.writeDue = std::min(waits.writeDue, writeDueFrom(waits, now));
    if (now >= waits.writeDue) writeOutForThreads(waits, now);
    if (fd != -1 && fds[0].revents != 0) return true;
    if (now >= until) return false;
  }
}

int writeOutAndSelect(Waits& waits, int maxFd, fd_set& rdSet, fd_set* wrSet, std::optional<Clock::duration> limit) {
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
  timespec left = limit ? asTimespec(*limit) : timespec{};
  return pselect(maxFd + 1, &rdSet, wrSet, nullptr, limit ? &left : nullptr, mask);
}

bool fitsReadinessSet(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

std::array<char, 112> unwatchableLine(int fd, const char* consequence) {
  std::array<char, 112> line;
  snprintf(line.data(), line.size(), "descriptor %d is too high to watch (FD_SETSIZE is %d)%s", fd, FD_SETSIZE,
           consequence);
  return line;
}

void requireWatchable(int fd) {
  if (!fitsReadinessSet(fd)) failCall(unwatchableLine(fd, "").data());
}
