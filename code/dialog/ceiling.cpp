// How many connections a thread-per-connection server may hold at once, and what it does there.
#include "ceiling.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

#include "conventions/commandline.h"

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == -1) failCall("getrlimit", errno);
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) == -1) failCall("setrlimit", errno);
}

// A number from a file of the system's settings, or the largest number if it cannot be read.
static long long systemSetting(const char* path) {
  std::ifstream file(path);
  long long value = 0;
  if (file >> value && value > 0) return value;
  return std::numeric_limits<long long>::max();
}

// The descriptors the process holds under the limit (one inherited above it takes no room under
// it); when it cannot even open the directory that lists them, it holds all it may.
static long long openDescriptors(long long limit) {
  std::error_code error;
  long long count = -1;  // the listing's own descriptor
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
    if (std::strtoll(it->path().filename().c_str(), nullptr, 10) < limit) ++count;
  return error ? limit : std::max(0LL, count);
}

// Lines of a file of /proc; 0 if it cannot be read.
static long long linesOf(const char* path) {
  std::ifstream file(path);
  long long count = 0;
  for (std::string line; std::getline(file, line);) ++count;
  return count;
}

// Where a cgroup hierarchy that can limit tasks is mounted, and the cgroup at its root: v2's
// (cgroup2), or v1's with the pids controller. Empty if there is none.
static std::pair<std::string, std::string> pidsHierarchy(bool v2) {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string skipped, root, mountPoint, field, type, source, options;
    fields >> skipped >> skipped >> skipped >> root >> mountPoint;
    while (fields >> field && field != "-") {
    }
    fields >> type >> source >> options;
    if (v2 ? type == "cgroup2" : type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos)
      return {mountPoint, root};
  }
  return {};
}

// The process's cgroup in that hierarchy ("0::PATH" for v2, "N:pids:PATH" for v1); "" if none.
static std::string cgroupPath(bool v2) {
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    std::size_t first = line.find(':');
    std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    if (v2 ? controllers.empty() : ("," + controllers + ",").find(",pids,") != std::string::npos)
      return line.substr(second + 1);
  }
  return "";
}

// The tasks that the pids limits of one hierarchy leave the process: at every level from its own
// cgroup up to the hierarchy's root, pids.max less pids.current; the tightest counts. The largest
// number where no level has a limit.
static long long cgroupTaskRoom(bool v2) {
  auto [mountPoint, root] = pidsHierarchy(v2);
  std::string level = cgroupPath(v2);
  long long room = std::numeric_limits<long long>::max();
  if (mountPoint.empty() || level.empty()) return room;
  if (root != "/" && level.rfind(root, 0) == 0) level.erase(0, root.size());  // mounted from inside
  for (;;) {
    std::string dir = mountPoint + level;
    long long limit = systemSetting((dir + "/pids.max").c_str());  // "max" reads as no limit
    if (limit != std::numeric_limits<long long>::max())
      room = std::min(room, limit - systemSetting((dir + "/pids.current").c_str()));
    std::size_t slash = level.rfind('/');
    if (slash == std::string::npos || level == "/") return room;
    level.erase(slash);
  }
}

// A soft resource limit, or the largest number if there is none.
static long long softLimit(decltype(RLIMIT_NOFILE) resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) == -1 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<long long>::max();
  return static_cast<long long>(limit.rlim_cur);
}

int connectionCeiling(std::size_t stackSize) {
  constexpr long long unbounded = std::numeric_limits<long long>::max();
  // Descriptors are the process's own: all that are left.
  long long descriptorLimit = softLimit(RLIMIT_NOFILE);
  long long descriptors = descriptorLimit - openDescriptors(descriptorLimit);
  // A thread is a task of the host and of the user, with a process id from a range that the
  // whole host shares: half of each is left to everything else.
  long long threads = systemSetting("/proc/sys/kernel/threads-max") / 2;
  long long processIds = systemSetting("/proc/sys/kernel/pid_max") / 2;
  long long userTasks = softLimit(RLIMIT_NPROC);
  if (userTasks != unbounded) userTasks /= 2;
  // So is what a cgroup's task limit leaves at start-up (a service's own, or its slice's): the
  // cgroup's other processes, and the other cgroups under a level above, start tasks too.
  long long cgroupTasks = std::min(cgroupTaskRoom(true), cgroupTaskRoom(false));
  if (cgroupTasks != unbounded) cgroupTasks = std::max(0LL, cgroupTasks) / 2;
  // A thread's stack takes two maps (the stack and its guard page); the limit is per process, and
  // half of what is left goes to the process's other maps (its libraries, its allocator's).
  long long maps = (systemSetting("/proc/sys/vm/max_map_count") - linesOf("/proc/self/maps")) / 2 / 2;
  // The stack, and about as much again for the kernel's side of a thread and its socket.
  long long pageSize = sysconf(_SC_PAGESIZE);
  long long pages = sysconf(_SC_PHYS_PAGES);
  long long memory =
      pageSize > 0 && pages > 0 ? pages * pageSize / 2 / (2 * static_cast<long long>(stackSize)) : unbounded;
  long long ceiling = std::min({descriptors, threads, processIds, userTasks, cgroupTasks, maps, memory,
                                static_cast<long long>(std::numeric_limits<int>::max())});
  return static_cast<int>(std::max(1LL, ceiling));
}

pthread_attr_t dialogThreadAttributes(std::size_t stackSize) {
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) failCall("pthread_attr_init", error);
  if (int error = pthread_attr_setstacksize(&attributes, stackSize); error != 0)
    failCall("pthread_attr_setstacksize", error);
  return attributes;
}

ConnectionCount countConnections() {
  int roomNotice = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (roomNotice == -1) failCall("eventfd", errno);
  return ConnectionCount{0, roomNotice};
}

bool atCeiling(ConnectionCount& count, int ceiling) {
  while (count.nbConnections.load(std::memory_order_acquire) >= ceiling) {
    // The notice is taken before the wait: a connection that ends after the count was read
    // leaves it readable, so its end is never missed.
    uint64_t nbEnded = 0;
    if (read(count.roomNotice, &nbEnded, sizeof nbEnded) == -1) return true;
  }
  return false;
}

void connectionEnded(ConnectionCount& count) {
  count.nbConnections.fetch_sub(1, std::memory_order_release);
  uint64_t one = 1;
  if (write(count.roomNotice, &one, sizeof one) == -1) return;  // full after 2^64 - 2 ends: told enough
}
