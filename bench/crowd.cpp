// crowd: clients of a dialog server at its limits, as a busy service's clients meet them.
//
//   burst  --connects N from --threads T at once (each thread connects its share one after another
//          with blocking connects, as a plain client does), every connect timed; the connections
//          stay open, idle for --hold seconds; then each sends one line and waits for its reply.
//   held   --holders F connect one after another and are answered (the server's table, ceiling
//          or one client at a time is then full); --waiters W connect from a thread each and send a
//          line; after --hold seconds the holders close; every waiter closes once answered, so that
//          a server of one client at a time takes the next. With --stay 1 a waiter answered before
//          the holders close stays until they do (with no holders: a crowd held --hold seconds).
//
// Run in a network namespace of its own, the listen queue counters of /proc/net/netstat are the
// run's alone: it reports how far they grew, and the deepest the listening socket's queue was seen
// (from /proc/net/tcp, sampled every millisecond). With --server-output FILE it also counts the
// connections the server announced once the connects are done. The report is human text followed
// by one line "result key=value ..." for scripts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "options.h"

namespace {

constexpr const char* usage =
    "usage: crowd --port P --mode burst|held [options]\n"
    "  --connects N       burst: connections in all (250)\n"
    "  --threads T        burst: threads connecting at once (1)\n"
    "  --holders F        held: connections that fill the server (1)\n"
    "  --waiters W        held: clients that wait behind them (40)\n"
    "  --stay 0|1         held: a waiter answered early stays until the holders close (0)\n"
    "  --hold S           seconds the connections stay idle, or the holders stay (0)\n"
    "  --patience S       seconds a connect or a reply may take at most (150)\n"
    "  --server-output F  the server's records, where its announcements are counted\n"
    "  --label TEXT       copied into the result line\n";

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The TcpExt counters of this network namespace.
std::map<std::string, long> tcpExtCounters() {
  std::ifstream netstat("/proc/net/netstat");
  std::string names, values;
  std::map<std::string, long> counters;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    n >> name;
    v >> value;
    while (n >> name && v >> value) counters[name] = std::stol(value);
  }
  return counters;
}

// The connections waiting in the queue of the socket listening on the port, from the first rows
// of /proc/net/tcp (listening sockets come first); -1 if it is not found there.
int queueLength(int port) {
  char text[16384];
  FILE* table = fopen("/proc/net/tcp", "r");
  if (table == nullptr) return -1;
  size_t length = fread(text, 1, sizeof text - 1, table);
  fclose(table);
  text[length] = '\0';
  std::istringstream rows(text);
  std::string row;
  std::getline(rows, row);  // the heading
  while (std::getline(rows, row)) {
    unsigned localPort = 0, state = 0, txQueue = 0, rxQueue = 0;
    if (sscanf(row.c_str(), " %*d: %*x:%x %*x:%*x %x %x:%x", &localPort, &state, &txQueue, &rxQueue) == 4 &&
        state == 0x0A && static_cast<int>(localPort) == port)
      return static_cast<int>(rxQueue);
  }
  return -1;
}

// Connections announced in a server's records so far.
long announced(const std::string& path) {
  std::ifstream records(path);
  long count = 0;
  for (std::string line; std::getline(records, line);)
    if (line.rfind("new connection from ", 0) == 0) ++count;
  return count;
}

// Waits until the server's announcements stop growing for a second (at most 20 s): their count.
long settledAnnouncements(const std::string& path) {
  long last = announced(path);
  auto until = Clock::now() + std::chrono::seconds(20);
  for (auto stableSince = Clock::now(); Clock::now() - stableSince < std::chrono::seconds(1) && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    long now = announced(path);
    if (now != last) stableSince = Clock::now();
    last = now;
  }
  return last;
}

// A socket whose connects and receives give up after the patience.
int clientSocket(double patience) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    perror("socket");
    exit(1);
  }
  timeval limit{static_cast<time_t>(patience), static_cast<suseconds_t>((patience - static_cast<long>(patience)) * 1e6)};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// A blocking connect to the loopback port: 0, or the error.
int connectTo(int fd, int port) {
  sockaddr_in addr = bench::loopback(port);
  return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

// One round trip: 0 once the reply's newline has come, or the error (ETIMEDOUT: no reply).
int roundTrip(int fd) {
  static const char line[] = "waiting client\n";
  if (send(fd, line, sizeof line - 1, MSG_NOSIGNAL) == -1) return errno;
  std::string got;
  while (got.find('\n') == std::string::npos) {
    char chunk[64];
    ssize_t nb = recv(fd, chunk, sizeof chunk, 0);
    if (nb == 0) return EPIPE;  // closed by the server
    if (nb == -1) return errno == EAGAIN ? ETIMEDOUT : errno;
    got.append(chunk, static_cast<std::size_t>(nb));
  }
  return bench::replyCount(got.data(), got.size()) == static_cast<int>(sizeof line - 1) ? 0 : EPROTO;
}

// Samples the listening socket's queue until told to stop: the deepest it was seen.
struct QueueWatch {
  explicit QueueWatch(int port)
      : sampler([this, port] {
          while (!stop) {
            deepest = std::max(deepest.load(), queueLength(port));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  int end() {
    stop = true;
    sampler.join();
    return deepest;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> deepest{-1};
  std::thread sampler;
};

double quantile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// The errors met, by name, for the report.
std::string errorList(const std::map<int, int>& errors) {
  std::string text;
  for (const auto& [error, count] : errors)
    if (error != 0 && count > 0) text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + strerror(error);
  return text.empty() ? "none" : text;
}

struct Run {
  int port;
  double hold, patience;
  std::string serverOutput, label;
};

// The line each connection of a burst sends once it has been idle.
constexpr char idleLine[] = "idle client\n";

void burst(const Run& run, int nbConnects, int nbThreads) {
  std::vector<int> fds(static_cast<std::size_t>(nbConnects), -1);
  std::vector<double> connectSeconds(fds.size(), 0);
  std::vector<int> connectErrors(fds.size(), 0);
  QueueWatch queue(run.port);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < nbThreads; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < fds.size(); i += static_cast<std::size_t>(nbThreads)) {
        fds[i] = clientSocket(run.patience);
        auto before = Clock::now();
        connectErrors[i] = connectTo(fds[i], run.port);
        connectSeconds[i] = secondsBetween(before, Clock::now());
      }
    });
  for (std::thread& thread : threads) thread.join();
  double connectPhase = secondsBetween(start, Clock::now());
  int deepest = queue.end();
  long established = std::count(connectErrors.begin(), connectErrors.end(), 0);
  long slow = std::count_if(connectSeconds.begin(), connectSeconds.end(), [](double s) { return s >= 1.0; });
  long onServer = run.serverOutput.empty() ? -1 : settledAnnouncements(run.serverOutput);
  std::this_thread::sleep_for(std::chrono::duration<double>(run.hold));
  // Every line first, then the replies, so that a connection left unanswered costs no more than one.
  std::map<int, int> tripErrors;
  std::vector<pollfd> waiting;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (connectErrors[i] != 0) continue;
    if (send(fds[i], idleLine, sizeof idleLine - 1, MSG_NOSIGNAL) == -1)
      ++tripErrors[errno];
    else
      waiting.push_back({fds[i], POLLIN, 0});
  }
  auto until = Clock::now() + std::chrono::duration<double>(run.patience);
  std::map<int, std::string> got;
  while (!waiting.empty() && Clock::now() < until) {
    if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (std::size_t at = 0; at < waiting.size();) {
      if (waiting[at].revents == 0) {
        ++at;
        continue;
      }
      char chunk[64];
      ssize_t nb = recv(waiting[at].fd, chunk, sizeof chunk, MSG_DONTWAIT);
      int error = nb == 0 ? EPIPE : nb < 0 ? errno : EAGAIN;  // EAGAIN: the reply is not whole yet
      std::string& reply = got[waiting[at].fd];
      if (nb > 0) reply.append(chunk, static_cast<std::size_t>(nb));
      if (nb > 0 && reply.find('\n') != std::string::npos)
        error = bench::replyCount(reply.data(), reply.size()) == static_cast<int>(sizeof idleLine - 1) ? 0 : EPROTO;
      if (error == EAGAIN) {
        waiting[at++].revents = 0;
        continue;
      }
      ++tripErrors[error];
      waiting[at] = waiting.back();
      waiting.pop_back();
    }
  }
  tripErrors[ETIMEDOUT] += static_cast<int>(waiting.size());
  for (int fd : fds) close(fd);
  std::map<int, int> failedConnects;
  for (int error : connectErrors) ++failedConnects[error];
  std::map<std::string, long> counters = tcpExtCounters();
  printf("%d connects from %d threads in %.2f s: %ld established (failed: %s); connect median %.1f ms, "
         "slowest %.3f s, %ld took 1 s or more\n",
         nbConnects, nbThreads, connectPhase, established, errorList(failedConnects).c_str(),
         quantile(connectSeconds, 0.5) * 1e3, quantile(connectSeconds, 1.0), slow);
  printf("server announced %ld; after %.0f s idle, %d answered (failed: %s); deepest queue seen %d; "
         "ListenOverflows %ld, ListenDrops %ld, SyncookiesSent %ld\n",
         onServer, run.hold, tripErrors[0], errorList(tripErrors).c_str(), deepest, counters["ListenOverflows"],
         counters["ListenDrops"], counters["SyncookiesSent"]);
  printf("result label=%s mode=burst connects=%d threads=%d established=%ld slow=%ld slowest=%.3f announced=%ld "
         "answered=%d unanswered=%ld deepest=%d overflows=%ld drops=%ld cookies=%ld\n",
         run.label.c_str(), nbConnects, nbThreads, established, slow, quantile(connectSeconds, 1.0), onServer,
         tripErrors[0], established - tripErrors[0], deepest, counters["ListenOverflows"], counters["ListenDrops"],
         counters["SyncookiesSent"]);
}

void held(const Run& run, int nbHolders, int nbWaiters, bool stay) {
  std::vector<int> holders;
  for (int i = 0; i < nbHolders; ++i) {
    holders.push_back(clientSocket(5));
    if (connectTo(holders.back(), run.port) != 0 || roundTrip(holders.back()) != 0) {
      fprintf(stderr, "holder %d was not answered: the server holds fewer than %d\n", i, nbHolders);
      exit(1);
    }
  }
  QueueWatch queue(run.port);
  std::vector<Clock::time_point> connectedAt(static_cast<std::size_t>(nbWaiters)), answeredAt(connectedAt.size());
  std::vector<int> connectErrors(connectedAt.size(), 0), errors(connectedAt.size(), 0);
  std::atomic<bool> releasing{false};
  auto start = Clock::now();
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < connectedAt.size(); ++i)
    waiters.emplace_back([&, i] {
      int fd = clientSocket(run.hold + run.patience);
      errors[i] = connectErrors[i] = connectTo(fd, run.port);
      connectedAt[i] = Clock::now();
      if (errors[i] == 0) errors[i] = roundTrip(fd);
      answeredAt[i] = Clock::now();
      while (stay && !releasing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      close(fd);
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(run.hold));
  auto released = Clock::now();
  releasing = true;
  for (int fd : holders) close(fd);
  for (std::thread& waiter : waiters) waiter.join();
  int deepest = queue.end();
  // The waiters in the order they were served: the first F take the places the holders left, each
  // later one the place of the waiter served F before it, which left once answered.
  std::vector<Clock::time_point> served;
  long inQueueBeforeRelease = 0, servedBeforeRelease = 0;
  std::map<int, int> failures;
  for (std::size_t i = 0; i < connectedAt.size(); ++i) {
    ++failures[errors[i]];
    if (connectErrors[i] == 0 && connectedAt[i] < released) ++inQueueBeforeRelease;
    if (errors[i] == 0) served.push_back(answeredAt[i]);
    if (errors[i] == 0 && answeredAt[i] < released) ++servedBeforeRelease;
  }
  std::sort(served.begin(), served.end());
  std::vector<double> afterFreed;
  for (std::size_t j = 0; j < served.size() && nbHolders > 0; ++j) {
    auto freed = j < static_cast<std::size_t>(nbHolders) ? released : served[j - static_cast<std::size_t>(nbHolders)];
    afterFreed.push_back(secondsBetween(std::max(freed, released), served[j]));
  }
  std::map<std::string, long> counters = tcpExtCounters();
  printf("%d holders, %d waiters held %.0f s: %ld connected and %ld served before the holders left, %zu served in "
         "all (failed: %s); served after their place freed: median %.3f s, slowest %.3f s; %.1f s in all\n",
         nbHolders, nbWaiters, run.hold, inQueueBeforeRelease, servedBeforeRelease, served.size(),
         errorList(failures).c_str(),
         quantile(afterFreed, 0.5), quantile(afterFreed, 1.0), secondsBetween(start, Clock::now()));
  printf("deepest queue seen %d; ListenOverflows %ld, ListenDrops %ld\n", deepest, counters["ListenOverflows"],
         counters["ListenDrops"]);
  printf("result label=%s mode=held holders=%d waiters=%d hold=%.0f connected=%ld early=%ld served=%zu failed=%zu "
         "median=%.3f slowest=%.3f deepest=%d overflows=%ld drops=%ld\n",
         run.label.c_str(), nbHolders, nbWaiters, run.hold, inQueueBeforeRelease, servedBeforeRelease, served.size(),
         connectedAt.size() - served.size(),
         quantile(afterFreed, 0.5), quantile(afterFreed, 1.0), deepest, counters["ListenOverflows"],
         counters["ListenDrops"]);
}

}  // namespace

int main(int argc, char* argv[]) {
  bench::Options options(argc, argv,
                         {"port", "mode", "connects", "threads", "holders", "waiters", "stay", "hold", "patience",
                          "server-output", "label"},
                         usage);
  if (!options.has("port") || !options.has("mode")) options.refuse("--port and --mode");
  Run run{static_cast<int>(options.integer("port", 0, 1, 65535)), options.number("hold", 0, 0, 86400),
          options.number("patience", 150, 0.1, 86400), options.text("server-output", ""), options.text("label", "-")};
  rlimit descriptors{};
  getrlimit(RLIMIT_NOFILE, &descriptors);
  descriptors.rlim_cur = descriptors.rlim_max;
  setrlimit(RLIMIT_NOFILE, &descriptors);
  std::string mode = options.text("mode", "");
  if (mode == "burst")
    burst(run, static_cast<int>(options.integer("connects", 250, 1, 1000000)),
          static_cast<int>(options.integer("threads", 1, 1, 10000)));
  else if (mode == "held")
    held(run, static_cast<int>(options.integer("holders", 1, 0, 100000)),
         static_cast<int>(options.integer("waiters", 40, 1, 10000)), options.integer("stay", 0, 0, 1) == 1);
  else
    options.refuse("--mode");
}
