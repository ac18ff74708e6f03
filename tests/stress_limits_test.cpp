// The dialog servers at their limits, where clients must wait rather than fail: bursts of
// connects, clients waiting at a full table, at a ceiling or behind the one client served, and a
// cgroup's task limit. Each test runs in a network of its own, whose listen queue counters are its
// alone, and makes its own cgroup, so that the tests run side by side.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "harness.h"
#include "stress.h"

using namespace harness;
using namespace stress;

namespace {

#define SKIP_UNLESS_OWN_NETWORK()                                                                 \
  if (!isolateNetwork())                                                                          \
  GTEST_SKIP() << "needs root: a network of its own, where the listen queue counters (a connect " \
                  "dropped, or completed and never taken, by a full queue) are this test's alone"

// A TcpExt counter of this test's network, from /proc/net/netstat.
long tcpExtCounter(const std::string& name) {
  std::istringstream netstat(readFile("/proc/net/netstat"));
  for (std::string names, values; std::getline(netstat, names) && std::getline(netstat, values);) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    for (std::string key, value; n >> key && v >> value;)
      if (key == name) return std::stol(value);
  }
  return -1;
}

// Connects that a full listen queue dropped (or completed and never handed to the server).
long listenDrops() { return tcpExtCounter("ListenDrops"); }

// A dialog server on a port of this test's network, its records in a file.
struct Server {
  Server(const std::string& name, Launch launch = {})
      : port(freePort(SOCK_STREAM)), outputPath(scratchPath(name + ".out")), tool(name, {std::to_string(port)}, [&] {
          launch.outputFile = outputPath;
          return launch;
        }()) {
    EXPECT_TRUE(waitTcpListening(port)) << tool.err();
  }
  // A server started by a shell command, given the tool's path and its port.
  Server(const std::string& name, const std::string& command)
      : port(freePort(SOCK_STREAM)),
        outputPath(scratchPath(name + ".out")),
        tool("/bin/sh", {"-c", command + " exec '" + toolPath(name) + "' " + std::to_string(port)}, [&] {
          Launch launch;
          launch.outputFile = outputPath;
          return launch;
        }()) {
    EXPECT_TRUE(waitTcpListening(port)) << tool.err();
  }
  std::string output() const { return readFile(outputPath); }
  int port;
  std::string outputPath;
  Tool tool;
};

// Clients answered once each and kept open: the server's places they fill.
std::vector<Socket> holders(int port, int count) {
  std::vector<Socket> held;
  for (int i = 0; i < count; ++i) {
    held.emplace_back(connectLoopback(port));
    EXPECT_EQ(roundTrip(held.back().fd(), "holder\n"), replyFor(7)) << "holder " << i;
  }
  return held;
}

// Clients that connect all at once, each sending one line as soon as it is connected and then
// waiting for its reply; the test reads what comes with pump.
struct Waiters {
  enum class Stage { connecting, waiting, answered, failed };
  struct Client {
    Socket socket;
    Stage stage = Stage::connecting;
    std::string got;
    Clock::time_point answeredAt;
  };

  Waiters(int port, int count) : clients(static_cast<std::size_t>(count)) {
    for (Client& client : clients) {
      client.socket = Socket(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_in addr = loopback(port);
      if (connect(client.socket.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1 && errno != EINPROGRESS)
        client.stage = Stage::failed;
    }
  }

  // Takes what has come for about a wait: connects completed (and their line sent), replies,
  // ends. An answered client is closed when closeAnswered says so.
  void pump(Duration wait, bool closeAnswered) {
    std::vector<pollfd> fds;
    std::vector<Client*> of;
    for (Client& client : clients) {
      if (client.stage == Stage::connecting)
        fds.push_back({client.socket.fd(), POLLOUT, 0});
      else if (client.stage == Stage::waiting)
        fds.push_back({client.socket.fd(), POLLIN, 0});
      else
        continue;
      of.push_back(&client);
    }
    if (fds.empty() || poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return;
    for (std::size_t at = 0; at < fds.size(); ++at) {
      if (fds[at].revents != 0) take(*of[at], closeAnswered);
    }
  }

  void take(Client& client, bool closeAnswered) {
    if (client.stage == Stage::connecting) {
      int error = 0;
      socklen_t len = sizeof error;
      getsockopt(client.socket.fd(), SOL_SOCKET, SO_ERROR, &error, &len);
      bool sent = error == 0 && send(client.socket.fd(), "waiting\n", 8, MSG_NOSIGNAL) == 8;
      client.stage = sent ? Stage::waiting : Stage::failed;
      return;
    }
    char chunk[64];
    ssize_t nb = recv(client.socket.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (nb == -1 && errno == EAGAIN) return;
    if (nb <= 0) {
      client.stage = Stage::failed;  // closed or reset by the server before its reply
      return;
    }
    client.got.append(chunk, static_cast<std::size_t>(nb));
    if (client.got.find('\n') == std::string::npos) return;
    client.stage = client.got == replyFor(8) ? Stage::answered : Stage::failed;
    client.answeredAt = Clock::now();
    if (closeAnswered) client.socket.reset();
  }

  // The clients answered so far leave.
  void answeredLeave() {
    for (Client& client : clients)
      if (client.stage == Stage::answered) client.socket.reset();
  }

  int count(Stage stage) const {
    return static_cast<int>(
        std::count_if(clients.begin(), clients.end(), [&](const Client& c) { return c.stage == stage; }));
  }

  // Pumps until a condition holds or the deadline passes.
  bool pumpUntil(const std::function<bool()>& done, bool closeAnswered, Duration deadline = patience) {
    auto until = Clock::now() + deadline;
    while (!done() && Clock::now() < until) pump(Duration(20), closeAnswered);
    return done();
  }

  std::vector<Client> clients;
};

struct Burst {
  const char* tool;
  int connects;
  int threads;
};

std::string burstName(const ::testing::TestParamInfo<Burst>& info) {
  return format("%s_%d_from_%d", info.param.tool, info.param.connects, info.param.threads);
}

// Shows a burst by its server and size in test listings and failures.
[[maybe_unused]] void PrintTo(const Burst& burst, std::ostream* os) {
  *os << burst.tool << ": " << burst.connects << " connects from " << burst.threads << " threads";
}

class Bursts : public ::testing::TestWithParam<Burst> {};

// Connects from many threads at once, each thread one after another, faster than the server takes
// them: every one waits in the queue, none is dropped and none is left there untaken.
TEST_P(Bursts, EveryConnectWaitsInTheQueueAndIsTaken) {
  const Burst& burst = GetParam();
  SKIP_UNLESS_BUILT(burst.tool);
  SKIP_UNLESS_OWN_NETWORK();
  raiseDescriptorLimit(2 * burst.connects + 256);
  Server server(burst.tool);
  std::vector<Socket> clients(static_cast<std::size_t>(burst.connects));
  std::vector<double> connectMillis(clients.size());
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < burst.threads; ++t)
    threads.emplace_back([&, t] {
      for (auto i = static_cast<std::size_t>(t); i < clients.size(); i += static_cast<std::size_t>(burst.threads)) {
        auto before = Clock::now();
        clients[i] = Socket(connectLoopback(server.port));
        connectMillis[i] = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
      }
    });
  for (std::thread& thread : threads) thread.join();
  double connectSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  auto established = std::count_if(clients.begin(), clients.end(), [](const Socket& s) { return s.fd() != -1; });
  bool allAnnounced = waitFileCount(server.outputPath, "new connection from ", clients.size(), Duration(60000));
  // A connection the system completed but the server never took would be reset at its first line.
  int answered = 0;
  for (const Socket& client : clients)
    if (client.fd() != -1 && roundTrip(client.fd(), "burst\n", Duration(5000)) == replyFor(6)) ++answered;
  long drops = listenDrops();
  std::vector<double> slow;
  std::copy_if(connectMillis.begin(), connectMillis.end(), std::back_inserter(slow),
               [](double ms) { return ms >= 1000; });
  figure(
      format("%s, %d connects from %d threads at once: %ld established in %.2f s, connect median %.2f ms, slowest "
             "%.1f ms, %zu of 1 s or more; %zu announced, %d answered; listen drops %ld",
             burst.tool, burst.connects, burst.threads, static_cast<long>(established), connectSeconds,
             quantile(connectMillis, 0.5), quantile(connectMillis, 1.0), slow.size(),
             countOf(server.output(), "new connection from "), answered, drops));
  EXPECT_EQ(established, burst.connects);
  EXPECT_TRUE(allAnnounced) << countOf(server.output(), "new connection from ") << " announced";
  EXPECT_EQ(answered, burst.connects);
  EXPECT_EQ(drops, 0) << "connects dropped by a full listen queue (each retried after a second or more)";
  EXPECT_EQ(server.tool.err(), "");
}

// A thousand from 50 threads, and a crowd of 3000 idle clients; tallymux within its table.
INSTANTIATE_TEST_SUITE_P(Limits, Bursts,
                         ::testing::Values(Burst{"tallyspawn", 1000, 50}, Burst{"tallyspawn", 3000, 50},
                                           Burst{"tallymux", 250, 50}),
                         burstName);

struct Limit {
  const char* tool;
  int places;    // connections the server holds at once, filled by holders
  bool ceiling;  // the places are a ceiling of descriptors (tallyspawn)
};

std::string limitName(const ::testing::TestParamInfo<Limit>& info) { return info.param.tool; }

// Shows a server by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const Limit& limit, std::ostream* os) { *os << limit.tool; }

class HeldAtTheLimit : public ::testing::TestWithParam<Limit> {};

// Clients that come while every place of the server is taken wait in the queue, connected, and
// are served as soon as places free.
TEST_P(HeldAtTheLimit, WaitingClientsAreQueuedAndServedOncePlacesFree) {
  const Limit& limit = GetParam();
  SKIP_UNLESS_BUILT(limit.tool);
  SKIP_UNLESS_OWN_NETWORK();
  raiseDescriptorLimit(4096);
  Launch launch;
  if (limit.ceiling)  // descriptors for that many connections and no more
    launch.descriptorLimit = launch.descriptorHardLimit =
        lowestFreeDescriptor(Server(limit.tool).tool.pid()) + limit.places;
  Server server(limit.tool, launch);
  std::vector<Socket> held = holders(server.port, limit.places);
  const int nbWaiters = 40;
  Waiters waiters(server.port, nbWaiters);
  using Stage = Waiters::Stage;
  bool allQueued = waiters.pumpUntil([&] { return waiters.count(Stage::waiting) == nbWaiters; }, false);
  int queued = waiters.count(Stage::waiting);
  waiters.pump(Duration(0), false);
  int servedEarly = waiters.count(Stage::answered);
  // Every place frees; each waiter leaves once answered, so that one client at a time goes on.
  auto freed = Clock::now();
  held.clear();
  waiters.pumpUntil([&] { return waiters.count(Stage::answered) + waiters.count(Stage::failed) == nbWaiters; }, true,
                    Duration(60000));
  std::vector<Clock::time_point> served;
  for (const Waiters::Client& client : waiters.clients)
    if (client.stage == Stage::answered) served.push_back(client.answeredAt);
  std::sort(served.begin(), served.end());
  // The first to be served take the places the holders left, each later one the place of the
  // waiter served that many places before it.
  std::vector<double> afterPlaceFreed;
  for (std::size_t j = 0; j < served.size(); ++j) {
    auto place = static_cast<std::size_t>(limit.places);
    afterPlaceFreed.push_back(
        std::chrono::duration<double, std::milli>(served[j] - (j < place ? freed : served[j - place])).count());
  }
  long drops = listenDrops();
  figure(
      format("%s with all its places (%d) held: %d clients waiting, %d of them queued (connected), %zu served once "
             "places freed, %d failed; after its place freed median %.1f ms, slowest %.1f ms; listen drops %ld",
             limit.tool, limit.places, nbWaiters, queued, served.size(), waiters.count(Stage::failed),
             quantile(afterPlaceFreed, 0.5), quantile(afterPlaceFreed, 1.0), drops));
  EXPECT_TRUE(allQueued) << queued << " of " << nbWaiters << " connected: the others' connects were dropped";
  EXPECT_EQ(servedEarly, 0) << "served while every place was taken";
  EXPECT_EQ(static_cast<int>(served.size()), nbWaiters);
  EXPECT_EQ(drops, 0);
  EXPECT_EQ(server.tool.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Limits, HeldAtTheLimit,
                         ::testing::Values(Limit{"tallymux", 256, false}, Limit{"tallyspawn", 20, true},
                                           Limit{"tallyone", 1, false}),
                         limitName);

// Where a cgroup hierarchy that can limit tasks is mounted, v2's or v1's with the pids controller;
// "" if there is none.
std::string pidsMount(bool v2) {
  std::istringstream mounts(readFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string skipped, mountPoint, field, type, source, options;
    fields >> skipped >> skipped >> skipped >> skipped >> mountPoint;
    while (fields >> field && field != "-") {
    }
    fields >> type >> source >> options;
    if (v2 ? type == "cgroup2" : type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos)
      return mountPoint;
  }
  return "";
}

// A cgroup of this test's own with a task limit, and the tools started in it: in v2 where its root
// hands the pids controller to new cgroups, else in v1's pids hierarchy. Removed at the end, once
// the tools in it have ended. Without one, why says why.
struct TaskCgroup {
  TaskCgroup() {
    std::string v2 = pidsMount(true), v1 = pidsMount(false);
    std::string name = format("/stress-limits-%d", getpid());
    if (!v2.empty() && readFile(v2 + "/cgroup.subtree_control").find("pids") != std::string::npos)
      dir = v2 + name;
    else if (!v1.empty())
      dir = v1 + name;
    if (dir.empty()) {
      why = "no cgroup hierarchy with the pids controller (v2 " +
            (v2.empty() ? "not mounted" : "at " + v2 + " does not hand it to new cgroups") + ", v1 not mounted)";
    } else if (mkdir(dir.c_str(), 0755) == -1) {
      why = "cannot make " + dir + ": " + strerror(errno);
      dir.clear();
    }
  }
  ~TaskCgroup() {
    tools.clear();
    if (!dir.empty()) waitCondition([&] { return rmdir(dir.c_str()) == 0 || errno != EBUSY; });
  }
  void limit(long tasks) { std::ofstream(dir + "/pids.max") << tasks << std::endl; }
  long current() const { return std::stol(readFile(dir + "/pids.current")); }
  // A server started in the cgroup, so that its ceiling is made with the cgroup's limit.
  Server& start(const std::string& name) {
    tools.push_back(std::make_unique<Server>(name, "echo $$ > '" + dir + "/cgroup.procs' &&"));
    return *tools.back();
  }
  std::string dir, why;
  std::vector<std::unique_ptr<Server>> tools;
};

// A cgroup of the test's own, whose pids.max is 40, the limit a service manager sets on a
// service's tasks; the server is started in it by each test.
class TaskLimit : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_BUILT(GetParam());
    SKIP_UNLESS_OWN_NETWORK();
    if (cgroup.dir.empty()) GTEST_SKIP() << cgroup.why;
    cgroup.limit(40);
  }
  TaskCgroup cgroup;
  Server* server = nullptr;
};

// The server takes half of what the limit leaves it at start-up, other tasks of its cgroup
// counted (another server holding 15 connections: 16 tasks), and the clients beyond wait in the
// queue rather than be taken and closed for want of a thread.
TEST_P(TaskLimit, TheCeilingKeepsWithinItAndTheOthersWaitInTheQueue) {
  Server& neighbour = cgroup.start(GetParam());
  std::vector<Socket> neighbourClients = holders(neighbour.port, 15);
  server = &cgroup.start(GetParam());
  const long tasksAtStart = cgroup.current();
  const int nbClients = 60;
  Waiters waiters(server->port, nbClients);
  using Stage = Waiters::Stage;
  // All held, connected (taken, or in the queue); then the answered stop growing at the ceiling.
  bool allConnected = waiters.pumpUntil([&] { return waiters.count(Stage::connecting) == 0; }, false, Duration(30000));
  int settled = -1;
  waiters.pumpUntil(
      [&] {
        int now = waiters.count(Stage::answered) + waiters.count(Stage::failed);
        if (now == settled && now > 0) return true;
        settled = now;
        waiters.pump(briefly, false);
        return false;
      },
      false);
  int heldAtOnce = waiters.count(Stage::answered), failedHeld = waiters.count(Stage::failed);
  long tasksHeld = cgroup.current();
  std::string errHeld = server->tool.err();
  // Then each leaves once answered, and the others are taken one by one.
  waiters.answeredLeave();
  bool allServed = waiters.pumpUntil(
      [&] { return waiters.count(Stage::connecting) + waiters.count(Stage::waiting) == 0; }, true, Duration(60000));
  figure(
      format("%s in a cgroup of pids.max 40 holding %ld tasks when it started, %d clients at once: %d served at "
             "once (%ld tasks in the cgroup), %d closed unanswered; %d served in all; %zu lines on standard error",
             GetParam(), tasksAtStart, nbClients, heldAtOnce, tasksHeld, failedHeld, waiters.count(Stage::answered),
             countOf(server->tool.err(), "\n")));
  EXPECT_TRUE(allConnected);
  EXPECT_EQ(failedHeld, 0) << "closed for want of a thread";
  EXPECT_EQ(heldAtOnce, (40 - tasksAtStart) / 2) << "half the tasks the limit left at start-up";
  EXPECT_LT(tasksHeld, 40);
  EXPECT_EQ(errHeld, "");
  EXPECT_TRUE(allServed);
  EXPECT_EQ(waiters.count(Stage::answered), nbClients);
  EXPECT_EQ(server->tool.err(), "");
}

// The lines of a run of thread shortages, each "cannot create thread" once when it began and
// "pthread_create: resumed after N failed tries" when it ended: how many, or -1 for anything else.
int threadShortages(const std::string& err) {
  std::istringstream lines(err);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    long tries = 0;
    if (line != "cannot create thread") return -1;
    if (!std::getline(lines, line) ||
        sscanf(line.c_str(), "pthread_create: resumed after %ld failed tries", &tries) != 1 ||
        line != format("pthread_create: resumed after %ld failed tries", tries))
      return -1;
  }
  return count;
}

// Tasks taken up to the limit after the server started: a connection waits for its thread, its
// client with it and the queue behind, each shortage told once, and each is served once tasks free.
TEST_P(TaskLimit, ClientsWaitForThreadsWhileTasksRunOutAndEachShortageIsToldOnce) {
  server = &cgroup.start(GetParam());
  std::vector<Socket> held = holders(server->port, 3);
  cgroup.limit(cgroup.current());  // not one task to spare
  const int nbWaiters = 8;
  Waiters waiters(server->port, nbWaiters);
  using Stage = Waiters::Stage;
  EXPECT_TRUE(server->tool.waitError("cannot create thread\n")) << server->tool.err();
  waiters.pumpUntil([] { return false; }, false, briefly);
  int waiting = waiters.count(Stage::waiting);
  std::string errWhileShort = server->tool.err();
  // Each holder that leaves frees a task; so does each waiter once answered.
  held.clear();
  bool allServed =
      waiters.pumpUntil([&] { return waiters.count(Stage::answered) == nbWaiters; }, true, Duration(60000));
  bool told = server->tool.waitError([](const std::string& err) { return threadShortages(err) > 0; });
  figure(
      format("%s with no task to spare, %d clients: %d waiting (connected, not closed) while short; %d served as "
             "tasks freed, %d failed; %d shortages told, each in two lines (%zu lines in all)",
             GetParam(), nbWaiters, waiting, waiters.count(Stage::answered), waiters.count(Stage::failed),
             threadShortages(server->tool.err()), countOf(server->tool.err(), "\n")));
  EXPECT_EQ(waiting, nbWaiters);
  EXPECT_EQ(errWhileShort, "cannot create thread\n");
  EXPECT_TRUE(allServed);
  EXPECT_EQ(waiters.count(Stage::failed), 0);
  EXPECT_TRUE(told) << server->tool.err();
  EXPECT_TRUE(server->tool.running());
}

INSTANTIATE_TEST_SUITE_P(Limits, TaskLimit, ::testing::Values("tallyspawn"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
