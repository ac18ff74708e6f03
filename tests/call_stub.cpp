// Preloaded into a tool to make the system behave as it rarely does, at a moment the test chooses:
// a call that fails, or a descriptor that select reports ready with nothing to take.
//   STUB_FAIL=CALL:ERRNO[:SKIP]  the first call of CALL (pselect, ppoll, accept, recvfrom,
//                          setsockopt, pthread_attr_setstacksize) made once the file STUB_WHEN
//                          exists, after SKIP more such calls, fails with that error number; the
//                          calls before and after it are the system's own.
//   STUB_READY=FD          pselect reports FD readable, when the tool waits for it, in every wait
//                          made once STUB_WHEN exists that some other descriptor ends; with
//                          STUB_READY_ALWAYS=1, in every such wait, at once.
//   STUB_CLOCK_SPEED=X     from the start, the tool's monotonic clock runs X times as fast as the
//                          real one (0.01: a hundred times slower) and every timed wait (poll,
//                          ppoll, pselect, a socket's receive or send timeout) lasts its time
//                          divided by X: a limit of a minute passes in six real seconds at 10.
//   STUB_SEND_BUFFER=BYTES every connection the tool accepts gets a send buffer of that size, so
//                          that a client that reads nothing holds it back after a few kilobytes
//                          of replies rather than the megabytes a buffer grows to by itself.
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The system's own function of that name.
template <typename Function>
Function* real(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// True once the file that starts the stub's behaviour exists (always, if none is named).
bool started() {
  const char* when = getenv("STUB_WHEN");
  return when == nullptr || access(when, F_OK) == 0;
}

// The error number a call is to fail with now, once; 0 to let it through.
int failureFor(const char* call) {
  constexpr int unarmed = INT_MIN;
  static std::atomic<int> callsLeft{unarmed};  // calls to let through before the one that fails
  const char* fail = getenv("STUB_FAIL");
  std::size_t length = strlen(call);
  if (fail == nullptr || strncmp(fail, call, length) != 0 || fail[length] != ':' || !started()) return 0;
  const char* skip = strchr(fail + length + 1, ':');
  int expected = unarmed;
  callsLeft.compare_exchange_strong(expected, skip ? atoi(skip + 1) : 0);
  if (callsLeft.fetch_sub(1) != 0) return 0;
  return atoi(fail + length + 1);
}

// How many times as fast as the real clock the tool's runs; 1 without STUB_CLOCK_SPEED.
double clockSpeed() {
  static const double speed = [] {
    const char* given = getenv("STUB_CLOCK_SPEED");
    double value = given ? atof(given) : 1.0;
    return value > 0 ? value : 1.0;
  }();
  return speed;
}

// A span of real time as the sped-up clock counts it, or the other way round.
long long scaled(long long nanos, double factor) { return std::llround(static_cast<double>(nanos) * factor); }

timespec toTimespec(long long nanos) { return timespec{static_cast<time_t>(nanos / 1000000000), nanos % 1000000000}; }
long long toNanos(const timespec& time) { return static_cast<long long>(time.tv_sec) * 1000000000 + time.tv_nsec; }

// A wait's timeout in real time; null stays null (no limit).
const timespec* realTimeout(const timespec* timeout, timespec& real) {
  if (timeout == nullptr || clockSpeed() == 1.0) return timeout;
  real = toTimespec(scaled(toNanos(*timeout), 1 / clockSpeed()));
  return &real;
}

}  // namespace

// The monotonic clocks run at the chosen speed from the tool's first look at one of them.
extern "C" int clock_gettime(clockid_t clock, timespec* time) {
  static auto* realClock = real<decltype(clock_gettime)>("clock_gettime");
  int result = realClock(clock, time);
  bool monotonic = clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_MONOTONIC_COARSE ||
                   clock == CLOCK_BOOTTIME;
  if (result != 0 || !monotonic || clockSpeed() == 1.0) return result;
  static std::atomic<long long> origin{-1};
  long long now = toNanos(*time), expected = -1;
  origin.compare_exchange_strong(expected, now);
  long long from = origin.load();
  *time = toTimespec(from + scaled(now - from, clockSpeed()));
  return 0;
}

extern "C" int poll(pollfd* fds, nfds_t nfds, int timeout) {
  if (timeout > 0 && clockSpeed() != 1.0) timeout = static_cast<int>(std::max(1LL, scaled(timeout, 1 / clockSpeed())));
  return real<decltype(poll)>("poll")(fds, nfds, timeout);
}

// The checked entry point a fortified tool may call instead.
extern "C" int __poll_chk(pollfd* fds, nfds_t nfds, int timeout, size_t) { return poll(fds, nfds, timeout); }

extern "C" int pselect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timespec* timeout,
                       const sigset_t* sigmask) {
  if (int error = failureFor("pselect")) {
    errno = error;
    return -1;
  }
  const char* ready = getenv("STUB_READY");
  int fd = ready ? atoi(ready) : -1;
  bool wanted = fd >= 0 && fd < nfds && readfds != nullptr && FD_ISSET(fd, readfds) && started();
  bool always = wanted && getenv("STUB_READY_ALWAYS") != nullptr;
  timespec now{0, 0}, realLimit{};
  const timespec* limit = always ? &now : realTimeout(timeout, realLimit);
  int nb = real<decltype(pselect)>("pselect")(nfds, readfds, writefds, exceptfds, limit, sigmask);
  if (!wanted || nb == -1 || (!always && nb == 0) || FD_ISSET(fd, readfds)) return nb;
  FD_SET(fd, readfds);
  return nb + 1;
}

extern "C" int ppoll(pollfd* fds, nfds_t nfds, const timespec* timeout, const sigset_t* sigmask) {
  if (int error = failureFor("ppoll")) {
    errno = error;
    return -1;
  }
  timespec realLimit{};
  return real<decltype(ppoll)>("ppoll")(fds, nfds, realTimeout(timeout, realLimit), sigmask);
}

// The checked entry point a fortified tool may call instead.
extern "C" int __ppoll_chk(pollfd* fds, nfds_t nfds, const timespec* timeout, const sigset_t* sigmask, size_t) {
  return ppoll(fds, nfds, timeout, sigmask);
}

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  if (int error = failureFor("accept")) {
    errno = error;
    return -1;
  }
  int connection = real<decltype(accept)>("accept")(fd, addr, len);
  if (const char* size = getenv("STUB_SEND_BUFFER"); size != nullptr && connection != -1) {
    int bytes = atoi(size);
    real<decltype(setsockopt)>("setsockopt")(connection, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  return connection;
}

extern "C" ssize_t recvfrom(int fd, void* data, size_t size, int flags, sockaddr* addr, socklen_t* len) {
  if (int error = failureFor("recvfrom")) {
    errno = error;
    return -1;
  }
  return real<decltype(recvfrom)>("recvfrom")(fd, data, size, flags, addr, len);
}

// The checked entry point a fortified tool may call instead.
extern "C" ssize_t __recvfrom_chk(int fd, void* data, size_t size, size_t, int flags, sockaddr* addr, socklen_t* len) {
  return recvfrom(fd, data, size, flags, addr, len);
}

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t size) {
  if (int error = failureFor("setsockopt")) {
    errno = error;
    return -1;
  }
  timeval realLimit{};
  if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO) && size == sizeof realLimit &&
      clockSpeed() != 1.0) {
    const auto* limit = static_cast<const timeval*>(value);
    long long micros = scaled(static_cast<long long>(limit->tv_sec) * 1000000 + limit->tv_usec, 1 / clockSpeed());
    if (micros == 0 && (limit->tv_sec != 0 || limit->tv_usec != 0)) micros = 1;  // 0 would mean no limit
    realLimit = timeval{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
    value = &realLimit;
  }
  return real<decltype(setsockopt)>("setsockopt")(fd, level, name, value, size);
}

// A thread function gives its error number instead of setting errno.
extern "C" int pthread_attr_setstacksize(pthread_attr_t* attributes, size_t size) {
  if (int error = failureFor("pthread_attr_setstacksize")) return error;
  return real<decltype(pthread_attr_setstacksize)>("pthread_attr_setstacksize")(attributes, size);
}
