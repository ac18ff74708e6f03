// Standard output as the tools write it, and their waits: whole records, written out before any
// call blocks, failed writes reported, and a stop by SIGTERM, SIGINT or SIGHUP that first writes
// out every record made.
#include "output.h"

#include <limits.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commandline.h"
#include "records.h"

void prepareOutput(Output& output, Stops stops) {
  struct stat info {};
  output.terminal = isatty(output.fd) == 1;
  output.regularFile = fstat(output.fd, &info) == 0 && S_ISREG(info.st_mode);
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
  output.stopNotice = signalfd(-1, &output.stops, SFD_CLOEXEC | SFD_NONBLOCK);
  if (output.stopNotice == -1) failCall("signalfd");
}

// Holds the output's guard, when it has one, for as long as it lives.
static std::unique_lock<std::mutex> holdOutput(Output& output) {
  return output.guard ? std::unique_lock<std::mutex>(*output.guard) : std::unique_lock<std::mutex>();
}

// Lets a pending stop signal end the process by its default action; returns if none was pending.
static void endByPendingStop(Output& output) {
  sigset_t previous;
  pthread_sigmask(SIG_UNBLOCK, &output.stops, &previous);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// True when one of the stop signals waits to be delivered.
static bool stopPending(const Output& output) {
  sigset_t pending;
  if (sigisemptyset(&output.stops) || sigpending(&pending) == -1) return false;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    if (sigismember(&output.stops, sig) == 1 && sigismember(&pending, sig) == 1) return true;
  return false;
}

// Waits until an output that can stall (a pipe, a terminal, a socket) takes bytes again. A stop
// that comes while it stalls ends the process at once: the records have nowhere to go.
static void waitOutputReady(Output& output) {
  pollfd fds[2] = {{output.fd, POLLOUT, 0}, {output.stopNotice, POLLIN, 0}};
  bool watching = !sigisemptyset(&output.stops);
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    int nb = ppoll(fds, watching && output.stopNotice != -1 ? 2 : 1, nullptr,
                   watching && output.stopNotice == -1 ? &output.waitingMask : nullptr);
    if (nb == -1 && errno == EINTR) continue;
    if (nb == -1 || fds[0].revents != 0) return;  // the write itself then says what is wrong
    endByPendingStop(output);
  }
}

// One write to an output that can stall, made once the output is ready for it, so that no
// write waits with the stop signals blocked.
static ssize_t writePiece(Output& output, const char* data, std::size_t length) {
  pollfd ready{output.fd, POLLOUT, 0};
  timespec now{0, 0};
  if (ppoll(&ready, 1, &now, nullptr) == 0) waitOutputReady(output);
  return write(output.fd, data, length);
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
  // One record longer than that goes alone; without a whole record, the head of the one being made.
  if (nextRecord < output.nbRecords) return output.recordEnds[nextRecord];
  return output.used;
}

// writeOut with the guard held (or none needed).
static void writeHeld(Output& output) {
  std::size_t taken = 0;
  std::size_t nextRecord = 0;
  while (taken < output.used) {
    const char* data = output.bytes.data() + taken;
    ssize_t nb = output.regularFile ? write(output.fd, data, output.used - taken)
                                    : writePiece(output, data, pieceEnd(output, taken, nextRecord) - taken);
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

void putBytes(Output& output, const char* data, std::size_t length) {
  while (length > 0) {
    if (output.used == Output::capacity) writeHeld(output);
    std::size_t nb = std::min(length, Output::capacity - output.used);
    memcpy(output.bytes.data() + output.used, data, nb);
    output.used += nb;
    data += nb;
    length -= nb;
  }
}

void endRecord(Output& output) {
  output.recordEnds[output.nbRecords++] = static_cast<uint32_t>(output.used);
  auto now = std::chrono::steady_clock::now();
  if (output.nbRecords == 1) output.firstRecordAt = now;
  if (output.nbRecords == Output::recordCapacity || now - output.firstRecordAt >= recordDelayLimit) writeHeld(output);
}

void putRecord(Output& output, const char* begin, const char* end) {
  std::unique_lock<std::mutex> held = holdOutput(output);
  auto length = static_cast<std::size_t>(end - begin);
  if (length > Output::capacity - output.used) writeHeld(output);  // whole in one write, if it fits one
  putBytes(output, begin, length);
  endRecord(output);
}

char* recordRoom(Output& output, std::size_t length) {
  if (length > Output::capacity - output.used) writeHeld(output);
  return output.bytes.data() + output.used;
}

void endRecordAt(Output& output, char* end) {
  output.used = static_cast<std::size_t>(end - output.bytes.data());
  endRecord(output);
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

void stopIfAsked(Waits& waits) {
  Output& output = waits.output;
  if (!waits.watchesStops || !stopPending(output)) return;
  // Held to the end: no thread adds a record that would then not be written out.
  if (output.guard) output.guard->lock();
  writeHeld(output);
  endByPendingStop(output);
  if (output.guard) output.guard->unlock();
}

bool awaitReady(Waits& waits, int fd, short events, int timeout) {
  Output& output = waits.output;
  bool watching = waits.watchesStops && !sigisemptyset(&output.stops);
  pollfd fds[2] = {{fd, events, 0}, {output.stopNotice, POLLIN, 0}};
  nfds_t nbFds = watching && output.stopNotice != -1 ? 2 : 1;
  // With one thread, a stop that comes during the wait ends the process right there, by the
  // signal's default action: every record has been written out before the wait.
  const sigset_t* mask = watching && output.stopNotice == -1 ? &output.waitingMask : nullptr;
  timespec limit{timeout / 1000, (timeout % 1000) * 1000000L};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    int nb = ppoll(fds, nbFds, timeout < 0 ? nullptr : &limit, mask);
    if (nb == -1 && errno == EINTR) continue;
    if (nb == -1) failWithRecords(output, "poll");
    if (nb == 0) return false;
    if (nbFds == 2 && fds[1].revents != 0) stopIfAsked(waits);
    if (fds[0].revents != 0) return true;
  }
}

void beforeCall(Waits& waits) {
  Output& output = waits.output;
  if (waits.busy == nullptr && output.nbRecords > 0 &&
      std::chrono::steady_clock::now() - output.firstRecordAt >= recordDelayLimit)
    writeHeld(output);
  if (!waits.watchesStops) return;
  --waits.untilStopCheck;
  if (waits.untilStopCheck > 0) return;
  waits.untilStopCheck = stopCheckInterval;
  stopIfAsked(waits);
}

int waitReady(Waits& waits, int maxFd, fd_set& rdSet, fd_set* wrSet, const timespec* limit) {
  beforeCall(waits);
  fd_set wantedRead = rdSet;
  fd_set wantedWrite = wrSet != nullptr ? *wrSet : fd_set{};
  timespec now{0, 0};
  int nbReady = pselect(maxFd + 1, &rdSet, wrSet, nullptr, &now, nullptr);
  if (nbReady != 0) return nbReady;
  writeOut(waits.output);
  rdSet = wantedRead;
  if (wrSet != nullptr) *wrSet = wantedWrite;
  bool watching = waits.watchesStops && !sigisemptyset(&waits.output.stops);
  return pselect(maxFd + 1, &rdSet, wrSet, nullptr, limit, watching ? &waits.output.waitingMask : nullptr);
}

bool fitsReadinessSet(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

void requireWatchable(int fd) {
  if (fitsReadinessSet(fd)) return;
  fprintf(stderr, "select: descriptor %d is not below FD_SETSIZE (%d)\n", fd, FD_SETSIZE);
  exit(1);
}

// Adds a socket to a watch set; -1 if the system refused. Level-triggered: the set reports the
// socket for as long as input waits on it. A socket leaves the set by itself when it is closed.
static int addToWatchSet(int watchSet, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  return epoll_ctl(watchSet, EPOLL_CTL_ADD, fd, &event);
}

BusyThreads countThreads(int listenSocket) {
  int watchSet = epoll_create1(EPOLL_CLOEXEC);
  if (watchSet == -1) failCall("epoll_create1");
  if (addToWatchSet(watchSet, listenSocket) == -1) failCall("epoll_ctl");
  return BusyThreads{1, watchSet};
}

void watchSocket(Waits& waits, int fd) {
  if (addToWatchSet(waits.busy->watchSet, fd) == -1) failWithRecords(waits.output, "epoll_ctl");
}

void unwatchSocket(Waits& waits, int fd) {
  if (epoll_ctl(waits.busy->watchSet, EPOLL_CTL_DEL, fd, nullptr) == -1) failWithRecords(waits.output, "epoll_ctl");
}

// True when input waits on one of the watched sockets: its thread is awake, or soon will be.
static bool inputOnItsWay(const BusyThreads& busy) {
  epoll_event event{};
  return epoll_wait(busy.watchSet, &event, 1, 0) > 0;
}

void beginWait(Waits& waits, int fd, short events) {
  if (waits.busy == nullptr) {
    writeOut(waits.output);
    return;
  }
  if (fd != -1 && (events & POLLOUT) != 0) unwatchSocket(waits, fd);
  // acq_rel: the records of every thread that counted itself out earlier are in the buffer
  // before the one that reaches zero writes it out, and a thread that counts itself back in
  // sees the records of those that left it the writing.
  if (waits.busy->nbBusy.fetch_sub(1, std::memory_order_acq_rel) == 1 && !inputOnItsWay(*waits.busy))
    writeOut(waits.output);
}

void endWait(Waits& waits, int fd, short events) {
  if (waits.busy == nullptr) return;
  waits.busy->nbBusy.fetch_add(1, std::memory_order_acq_rel);
  if (fd != -1 && (events & POLLOUT) != 0) watchSocket(waits, fd);
}
