// Preloaded into a tool to make the system behave as it rarely does, at a moment the test chooses:
// a call that fails, or a descriptor that select reports ready with nothing to take.
//   STUB_FAIL=CALL:ERRNO[:SKIP]  the first call of CALL (pselect, ppoll, accept, recvfrom,
//                          setsockopt) made once the file STUB_WHEN exists, after SKIP
//                          more such calls, fails with that error number; the calls before and
//                          after it are the system's own.
//   STUB_READY=FD          pselect reports FD readable, when the tool waits for it, in every wait
//                          made once STUB_WHEN exists that some other descriptor ends; with
//                          STUB_READY_ALWAYS=1, in every such wait, at once.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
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

}  // namespace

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
  timespec now{0, 0};
  int nb = real<decltype(pselect)>("pselect")(nfds, readfds, writefds, exceptfds, always ? &now : timeout, sigmask);
  if (!wanted || nb == -1 || (!always && nb == 0) || FD_ISSET(fd, readfds)) return nb;
  FD_SET(fd, readfds);
  return nb + 1;
}

extern "C" int ppoll(pollfd* fds, nfds_t nfds, const timespec* timeout, const sigset_t* sigmask) {
  if (int error = failureFor("ppoll")) {
    errno = error;
    return -1;
  }
  return real<decltype(ppoll)>("ppoll")(fds, nfds, timeout, sigmask);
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
  return real<decltype(accept)>("accept")(fd, addr, len);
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
  return real<decltype(setsockopt)>("setsockopt")(fd, level, name, value, size);
}
