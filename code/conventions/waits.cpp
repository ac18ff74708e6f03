// The waits of the tools that write records: before a wait, or while a loop never waits, the
// records written out (as output.h says when); during it, a stop signal ends the tool, every
// record written out first.
#include "waits.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "commandline.h"

void beforeCall(Waits& waits) {
  Clock::time_point due = recordsDue(waits.output);
  if (due != Clock::time_point::max() && Clock::now() >= due) writeOut(waits.output);
  if (--waits.untilStopCheck > 0) return;
  waits.untilStopCheck = stopCheckInterval;
  stopIfAsked(waits.output);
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

// When a wait of timeoutMs (-1: none) begun now ends.
static Clock::time_point endOfWait(int timeoutMs) {
  return timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
}

bool writeOutAndWait(Waits& waits, int fd, short events, int timeoutMs) {
  Output& output = waits.output;
  writeOut(output);
  Clock::time_point until = endOfWait(timeoutMs);
  for (;;) {
    pollfd ready{fd, events, 0};
    timespec left{};
    int nb = ppoll(&ready, fd == -1 ? 0 : 1, timeLeft(until, left), stopsEndingWait(output));
    if (nb == -1 && errno != EINTR) failWithRecords(output, "poll", errno);
    if (nb > 0) return true;
    if (Clock::now() >= until) return false;
  }
}

bool waitWritingRecords(Waits& waits, int fd, short events, int timeoutMs) {
  Output& output = waits.output;
  Clock::time_point until = endOfWait(timeoutMs);
  for (;;) {
    // Its threads tell it of the first record of a batch, and a stop comes as a notice too.
    pollfd fds[3] = {{output.stopNotice, POLLIN, 0}, {output.recordNotice, POLLIN, 0}, {fd, events, 0}};
    timespec left{};
    int nb = ppoll(fds, fd == -1 ? 2 : 3, timeLeft(std::min(until, recordsDue(output)), left), nullptr);
    if (nb == -1 && errno != EINTR) failWithRecords(output, "poll", errno);
    if (fds[0].revents != 0) stopIfAsked(output);
    uint64_t nbNoticed = 0;  // the notice may come after its batch has gone out
    if (fds[1].revents != 0 && read(output.recordNotice, &nbNoticed, sizeof nbNoticed) == -1) nbNoticed = 0;
    Clock::time_point now = Clock::now();
    if (now >= recordsDue(output)) writeOut(output);
    if (fds[2].revents != 0) return true;
    if (now >= until) return false;
  }
}

int writeOutAndSelect(Waits& waits, int maxFd, fd_set& rdSet, fd_set* wrSet, std::optional<Clock::duration> limit) {
  fd_set wantedRead = rdSet;
  fd_set wantedWrite = wrSet != nullptr ? *wrSet : fd_set{};
  timespec now{0, 0};
  int nbReady = pselect(maxFd + 1, &rdSet, wrSet, nullptr, &now, nullptr);
  if (nbReady != 0) return nbReady;
  writeOut(waits.output);
  rdSet = wantedRead;
  if (wrSet != nullptr) *wrSet = wantedWrite;
  timespec left = limit ? asTimespec(*limit) : timespec{};
  return pselect(maxFd + 1, &rdSet, wrSet, nullptr, limit ? &left : nullptr, stopsEndingWait(waits.output));
}

std::array<char, 112> unwatchableLine(int fd, const char* consequence) {
  std::array<char, 112> line;
  snprintf(line.data(), line.size(), "descriptor %d is too high to watch (FD_SETSIZE is %d)%s", fd, FD_SETSIZE,
           consequence);
  return line;
}

void requireWatchable(int fd) {
  if (fd >= FD_SETSIZE) failCall(unwatchableLine(fd, "").data());
}
