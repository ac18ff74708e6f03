// Helpers of the stress tests: figures, randomness, what a process holds, and many dialog
// clients driven at once from one thread.
#include "stress.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace stress {

bool built(const std::string& tool) { return access(harness::toolPath(tool).c_str(), X_OK) == 0; }

// The flush puts the figure out at once, even when standard output is a pipe or the process dies
// soon after.
void figure(const std::string& text) {
  printf("[figure] %s\n", text.c_str());
  fflush(stdout);
}

// The seed is chosen and printed once, at the first call, and later calls return the same value.
// STRESS_SEED is read as a decimal number.
unsigned runSeed() {
  static const unsigned seed = [] {
    const char* fixed = getenv("STRESS_SEED");
    unsigned chosen = fixed ? static_cast<unsigned>(strtoul(fixed, nullptr, 10)) : std::random_device{}();
    printf("[seed] STRESS_SEED=%u\n", chosen);
    return chosen;
  }();
  return seed;
}

// All draws share this one generator, which has no lock, so only one thread at a time may draw.
// The seed fixes the sequence of draws, but runCrowd draws in the order its sockets become ready,
// so a given client may get another line on the next run.
std::mt19937& randomness() {
  static std::mt19937 source(runSeed());
  return source;
}

int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(randomness()); }

// Moves the calling thread into a network namespace of its own, which needs the privilege to
// create one. Sockets opened earlier stay in the old namespace. A new namespace starts with its
// loopback interface down, so "lo" has to be brought up before any loopback connection can work.
bool isolateNetwork() {
  if (unshare(CLONE_NEWNET) == -1) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are read first so that setting IFF_UP leaves the others as they were.
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

// Raises the soft limit only, and no further than the hard limit. The result is not reported, so
// fewer descriptors than wanted may be available.
void raiseDescriptorLimit(int wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= static_cast<rlim_t>(wanted)) return;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(wanted));
  setrlimit(RLIMIT_NOFILE, &limit);
}

Holdings holdings(pid_t pid) {
  Holdings held;
  held.threads = static_cast<int>(harness::processStatus(pid, "Threads"));
  held.residentKiB = harness::processStatus(pid, "VmRSS");
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  // Each entry of this directory is one open descriptor, apart from "." and "..". If it can't be
  // opened, for instance because the process has gone, descriptors keeps its initial value.
  if (DIR* dir = opendir(fdDir.c_str())) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++held.descriptors;
    closedir(dir);
  }
  return held;
}

// Takes its samples by value because nth_element reorders them. The position is rounded down: with
// 100 samples and a fraction of 0.99, 98.01 gives index 98. The fraction must lie between 0 and 1;
// no samples give 0.
double quantile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  auto at = samples.begin() + static_cast<long>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), at, samples.end());
  return *at;
}

namespace {

// The start of a tool with its standard output in a file.
harness::Launch outputInto(const std::string& path) {
  harness::Launch launch;
  launch.outputFile = path;
  return launch;
}

}  // namespace

// The initializers build on each other: tool needs the finished outputPath member, and port is
// looked up from the running tool. The class must therefore declare them in this order. A port of
// -1 is recorded as a test failure, but construction still completes.
ServerRun::ServerRun(const std::string& name, const std::string& outputPath)
    : name(name),
      outputPath(outputPath.empty() ? harness::scratchPath(name + ".out") : outputPath),
      tool(name, {"0"}, outputInto(this->outputPath)),
      port(harness::boundPort(tool, SOCK_STREAM)) {
  EXPECT_NE(port, -1) << tool.err();
}

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = harness::loopback(port);
  if (fd != -1 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
    close(fd);
    return -1;
  }
  return fd;
}

// Like connectLoopback, but with small buffers and segments, so that data travels in small pieces
// and soon backs up. The options are set before connect because the handshake announces the
// segment size and settles the window scaling.
int connectSmall(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int size = 4096, segment = 536;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in addr = harness::loopback(port);
  if (fd != -1 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string roundTrip(int fd, std::string_view line, Duration deadline) {
  harness::sendAll(fd, line);
  return harness::receiveUntil(
      fd, [](const std::string& got) { return got.find('\n') != std::string::npos; }, deadline);
}

std::string replyFor(std::size_t nb) { return harness::format("%zu bytes received\n", nb); }

namespace {

// A tagged line starts with '@', four digits naming the client, and ':'; shorter lines are
// made of '~' only and are traced by their length alone.
constexpr std::size_t tagLength = 6;

// The byte count of a well-formed reply, or -1.
long countOfReply(const std::string& reply) {
  long nb = -1;
  char tail[32] = {};
  if (sscanf(reply.c_str(), "%ld bytes receive%31s", &nb, tail) != 2 || std::string(tail) != "d") return -1;
  return replyFor(static_cast<std::size_t>(nb)) == reply ? nb : -1;
}

// A connecting client is polled for writing and a waiting one for reading. A gathering client has
// its reply and isn't polled until goOn moves it; done means its socket is closed.
enum class Stage { notStarted, connecting, waiting, gathering, done };

struct CrowdClient {
  int fd = -1;
  Stage stage = Stage::notStarted;
  int tripsDone = 0;
  std::size_t lineLength = 0;
  std::string got;
  Clock::time_point sentAt;
};

// Sends the client's next line; false if the connection failed.
bool sendNextLine(CrowdClient& client, int id, CrowdOutcome& outcome) {
  std::string line = crowdLine(id, uniform(1, 255));
  client.lineLength = line.size();
  // Taken before sending, so time spent on a full socket buffer counts in the round trip.
  client.sentAt = Clock::now();
  std::string_view rest = line;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that would end the test process.
    ssize_t nb = send(client.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    // The socket's buffer is full: wait up to a second for room, then try again. All other clients
    // stand still meanwhile, as one thread drives them.
    if (nb == -1 && errno == EAGAIN) {
      pollfd writable{client.fd, POLLOUT, 0};
      poll(&writable, 1, 1000);
      continue;
    }
    if (nb == -1) return false;
    rest.remove_prefix(static_cast<std::size_t>(nb));
  }
  // Recorded only once the whole line is handed over, since checkServerOutput expects every
  // recorded line in the server's output.
  outcome.sent[static_cast<std::size_t>(id)].push_back(line);
  client.stage = Stage::waiting;
  return true;
}

}  // namespace

// The length includes the newline and must be at least 1. Length 3 gives "~~" and a newline;
// client 12 with length 9 gives "@0012:", two random characters and a newline. Client numbers must
// stay below 10000 to fit the four-digit tag.
std::string crowdLine(int client, int length) {
  auto size = static_cast<std::size_t>(length);
  if (size <= tagLength) return std::string(size - 1, '~') + "\n";
  // The array holds 37 characters and a terminating zero, so sizeof minus 2 is 36, the index of
  // the final blank.
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  std::string line = harness::format("@%04d:", client);
  while (line.size() < size - 1) line += alphabet[uniform(0, sizeof alphabet - 2)];
  return line + "\n";
}

// Each turn opens as many clients as the plan allows, polls those with something pending and moves
// each ready one a step on. The plan's gathered count must be reachable with maxOpen connections,
// because gathering clients keep theirs open; otherwise they wait until the deadline.
CrowdOutcome runCrowd(int port, const CrowdPlan& plan) {
  CrowdOutcome outcome;
  outcome.sent.resize(static_cast<std::size_t>(plan.nbClients));
  std::vector<CrowdClient> clients(static_cast<std::size_t>(plan.nbClients));
  auto start = Clock::now();
  auto until = start + plan.deadline;
  // notYetAnswered covers opened clients still without a first reply, while nbAnsweredOnce only
  // grows. finished also counts refused and dropped clients, so the loop can end without them.
  int next = 0, open = 0, notYetAnswered = 0, nbAnsweredOnce = 0, finished = 0;
  // answeredOnce must be false exactly while the client still counts in notYetAnswered, or the
  // maxWaiting limit drifts.
  auto finish = [&](CrowdClient& client, bool answeredOnce) {
    close(client.fd);
    client.fd = -1;
    client.stage = Stage::done;
    --open;
    if (!answeredOnce) --notYetAnswered;
    ++finished;
  };
  // The next step of a client that has its reply: the next line, or the end of its connection.
  auto goOn = [&](int id) {
    CrowdClient& client = clients[static_cast<std::size_t>(id)];
    // The release of the gathered clients calls this for every client opened so far; those
    // connecting, waiting or done are left alone.
    if (client.stage != Stage::gathering) return;
    if (client.tripsDone == plan.tripsEach) {
      finish(client, true);
    } else if (!sendNextLine(client, id, outcome)) {
      ++outcome.dropped;
      finish(client, true);
    }
  };
  std::vector<pollfd> ready;
  std::vector<int> readyClient;
  while (finished < plan.nbClients && Clock::now() < until) {
    while (next < plan.nbClients && open < plan.maxOpen && notYetAnswered < plan.maxWaiting) {
      CrowdClient& client = clients[static_cast<std::size_t>(next)];
      client.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr = harness::loopback(port);
      client.stage = Stage::connecting;
      ++open;
      ++notYetAnswered;
      // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is read later,
      // once poll reports the socket.
      if (connect(client.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1 && errno != EINPROGRESS) {
        ++outcome.refused;
        finish(client, false);
      }
      ++next;
    }
    ready.clear();
    readyClient.clear();
    for (int id = 0; id < next; ++id) {
      CrowdClient& client = clients[static_cast<std::size_t>(id)];
      if (client.stage == Stage::connecting)
        ready.push_back({client.fd, POLLOUT, 0});
      else if (client.stage == Stage::waiting)
        ready.push_back({client.fd, POLLIN, 0});
      else
        continue;
      readyClient.push_back(id);
    }
    auto left = std::chrono::duration_cast<Duration>(until - Clock::now()).count();
    // Waiting at most 100 ms at a time keeps the deadline checked even when no socket stirs.
    if (poll(ready.data(), ready.size(), static_cast<int>(std::clamp<long>(left, 0, 100))) <= 0) continue;
    for (std::size_t at = 0; at < ready.size(); ++at) {
      if (ready[at].revents == 0) continue;
      int id = readyClient[at];
      CrowdClient& client = clients[static_cast<std::size_t>(id)];
      // Read before tripsDone goes up, so it tells whether an earlier reply has already taken the
      // client out of notYetAnswered.
      bool answered = client.tripsDone > 0;
      if (client.stage == Stage::connecting) {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
          ++outcome.refused;
          finish(client, false);
          continue;
        }
        ++outcome.connected;
        if (!sendNextLine(client, id, outcome)) {
          ++outcome.dropped;
          finish(client, false);
        }
        continue;
      }
      char chunk[512];
      ssize_t nb = recv(client.fd, chunk, sizeof chunk, 0);
      if (nb == -1 && errno == EAGAIN) continue;
      if (nb <= 0) {
        ++outcome.dropped;
        finish(client, answered);
        continue;
      }
      // A reply may arrive in pieces, so they are collected until a newline appears.
      client.got.append(chunk, static_cast<std::size_t>(nb));
      auto end = client.got.find('\n');
      if (end == std::string::npos) continue;
      outcome.roundTripMicros.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - client.sentAt).count());
      // The newline must be the last byte received and the count must match the line sent, newline
      // included. A wrong reply still completes the trip.
      if (end + 1 != client.got.size() || countOfReply(client.got) != static_cast<long>(client.lineLength))
        ++outcome.wrong;
      else
        ++outcome.answered;
      client.got.clear();
      ++client.tripsDone;
      client.stage = Stage::gathering;
      if (answered) {
        goOn(id);
        continue;
      }
      --notYetAnswered;
      // With gathered at 3, the first two clients hold here and the third releases all three.
      // Later clients find the count reached and go straight on.
      if (++nbAnsweredOnce < plan.gathered) continue;
      for (int other = 0; other < next; ++other) goOn(other);  // all gathered (or late): on they go
    }
  }
  for (CrowdClient& client : clients) {
    if (client.stage == Stage::done) continue;
    // A client cut off after 2 of 5 trips adds 3, and one never opened adds 5. Refused and dropped
    // clients are done and add nothing here.
    outcome.unfinished += plan.tripsEach - client.tripsDone;
    if (client.fd != -1) close(client.fd);
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return outcome;
}

OutputCheck checkServerOutput(const std::string& output, const CrowdOutcome& crowd) {
  OutputCheck check;
  std::vector<std::vector<std::string>> seen(crowd.sent.size());
  std::map<std::size_t, int> untagged;  // by length: lines sent minus lines printed
  for (const auto& lines : crowd.sent)
    for (const std::string& line : lines)
      if (line.size() <= tagLength) ++untagged[line.size()];
  std::istringstream records(output);
  std::string line;
  int live = 0;
  while (std::getline(records, line)) {
    // Client lines are empty or start with '@' or '~', so they can't be mistaken for the server's
    // own two records.
    if (line.rfind("new connection from ", 0) == 0) {
      ++check.connections;
      check.mostLive = std::max(check.mostLive, ++live);
      continue;
    }
    if (line == "client disconnected") {
      ++check.disconnections;
      --live;
      continue;
    }
    // A chunk: its own text (which ended with the line's newline), then the record's newline.
    ++check.chunks;
    std::string blank;
    if (!std::getline(records, blank) || !blank.empty()) ++check.unexpected;
    unsigned id = 0;
    if (line.size() >= tagLength && sscanf(line.c_str(), "@%4u:", &id) == 1 && id < seen.size())
      seen[id].push_back(line + "\n");
    else if (line.find_first_not_of('~') == std::string::npos && untagged[line.size() + 1]-- > 0)
      continue;
    else
      ++check.unexpected;
  }
  for (std::size_t id = 0; id < seen.size(); ++id) {
    std::vector<std::string> expected;
    for (const std::string& sent : crowd.sent[id])
      if (sent.size() > tagLength) expected.push_back(sent);
    // Counts clients, not lines: a lost, altered or swapped line makes the lists differ. If 4 of 5
    // lines were seen, the client counts here once and missing grows by 1.
    if (seen[id] != expected) ++check.outOfOrder;
    if (seen[id].size() < expected.size()) check.missing += static_cast<int>(expected.size() - seen[id].size());
  }
  // What is left above zero was never printed. Surplus lines took the count below zero and were
  // already counted as unexpected.
  for (const auto& [length, left] : untagged)
    if (left > 0) check.missing += left;
  return check;
}

// Reads the whole file again at each check, and occurrences from before the call count too.
bool waitFileCount(const std::string& path, std::string_view needle, std::size_t count, Duration deadline) {
  return harness::waitCondition([&] { return harness::countOf(harness::readFile(path), needle) >= count; }, deadline);
}

}  // namespace stress
