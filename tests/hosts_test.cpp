// The tools between real hosts: three network namespaces joined by one bridge, in an address
// range that exists only inside them. Each test builds them and removes them again, so it needs
// root; it is skipped otherwise.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <tuple>

#include "harness.h"

using namespace harness;

namespace {

constexpr int nbHosts = 3;
constexpr const char* subnet = "10.213.0.";           // the test hosts are .1, .2 and .3
constexpr const char* broadcastAddress = "10.213.0.255";
constexpr const char* runPrefix = "sockettools-";     // a run's namespaces: sockettools-PID-ROLE
const std::filesystem::path namespaceDir = "/run/netns";
const std::filesystem::path hostsFileDir = "/etc/netns";  // ip netns exec puts NAME/hosts over /etc/hosts
// Each test host is a fresh network namespace in which nothing else runs, so every port is free.
constexpr int testPort = 9000;

// The path of the ip program, or empty when it is not installed.
std::string ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(path, X_OK) == 0) return path;
  return {};
}

// Runs ip to its end: nothing when it succeeds, else the command and what it said.
std::optional<std::string> ip(const std::vector<std::string>& args) {
  Outcome outcome = runTool(ipProgram(), args);
  if (outcome.status == 0) return std::nullopt;
  std::string command = "ip";
  for (const auto& arg : args) command += " " + arg;
  return command + " (status " + (outcome.status ? std::to_string(*outcome.status) : "none") + "): " + outcome.err;
}

// A namespace name of a run: the prefix, the pid of the test process and a role.
std::string namespaceName(pid_t run, const std::string& role) {
  return runPrefix + std::to_string(run) + "-" + role;
}

// Deletes a namespace and its hosts file; whatever stays is removed by a later run's cleanup.
// Tools a run started there are ended first: they are still running only when the test process
// that started them was killed, and they would keep the namespace alive.
void removeNamespace(const std::string& name) {
  std::istringstream pids(runTool(ipProgram(), {"netns", "pids", name}).out);
  for (pid_t pid; pids >> pid;) kill(pid, SIGKILL);
  ip({"netns", "delete", name});
  std::error_code ignored;
  std::filesystem::remove_all(hostsFileDir / name, ignored);
  std::filesystem::remove(hostsFileDir, ignored);  // only if no hosts file is left in it
}

// Removes the namespaces that this process, or test processes that no longer run (stopped by a
// timeout, say), left behind.
void removeLeftovers() {
  std::error_code ignored;
  std::vector<std::string> leftovers;
  for (const auto& entry : std::filesystem::directory_iterator(namespaceDir, ignored)) {
    std::string name = entry.path().filename();
    if (name.rfind(runPrefix, 0) != 0) continue;
    pid_t run = static_cast<pid_t>(atoi(name.c_str() + strlen(runPrefix)));
    if (run <= 0 || (run != getpid() && kill(run, 0) == 0)) continue;
    leftovers.push_back(name);
  }
  for (const auto& name : leftovers) removeNamespace(name);
}

// The inode that identifies a network namespace, from a file that refers to it.
ino_t namespaceInode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// True when ip reports the interface of a test host up, its peer on the bridge included.
bool linkIsUp(const std::string& name) {
  return runTool(ipProgram(), {"-n", name, "-o", "link", "show", "dev", "eth0"}).out.find("state UP") != std::string::npos;
}

// True when a process runs in a network namespace and has a socket there on a port: bound (udp)
// or listening (tcp).
bool boundInNamespace(pid_t pid, const std::string& name, const char* table, int port) {
  std::string proc = "/proc/" + std::to_string(pid);
  ino_t inode = namespaceInode(proc + "/ns/net");
  if (inode == 0 || inode != namespaceInode((namespaceDir / name).string())) return false;
  std::ifstream sockets(proc + "/net/" + table);
  std::string line;
  std::getline(sockets, line);
  while (std::getline(sockets, line)) {
    unsigned localPort = 0, state = 0;
    if (sscanf(line.c_str(), " %*d: %*x:%x %*x:%*x %x", &localPort, &state) != 2) continue;
    if (static_cast<int>(localPort) == port && (std::strcmp(table, "udp") == 0 || state == 0x0A)) return true;
  }
  return false;
}

// True when a text is a prefix, a port number and the rest, as the records that name a peer are.
bool isPeerRecord(const std::string& text, const std::string& prefix, const std::string& rest) {
  if (text.size() <= prefix.size() + rest.size() || text.rfind(prefix, 0) != 0 ||
      text.compare(text.size() - rest.size(), rest.size(), rest) != 0)
    return false;
  std::string port = text.substr(prefix.size(), text.size() - prefix.size() - rest.size());
  return port.size() <= 5 && std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Three test hosts, each a network namespace with one interface on a shared bridge, which lives in
// a fourth namespace; all of it is removed when the test ends, however it ends.
class Hosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root";
    if (ipProgram().empty()) GTEST_SKIP() << "the ip program (package iproute2) is not installed";
    removeLeftovers();
    std::string bridge = namespaceName(getpid(), "bridge");
    if (auto error = ip({"netns", "add", bridge})) GTEST_SKIP() << "cannot create network namespaces: " << *error;
    created_.push_back(bridge);
    if (auto error = buildNetwork(bridge)) FAIL() << *error;
  }

  ~Hosts() override {
    for (const auto& name : created_) removeNamespace(name);
  }

  static std::string host(int index) { return namespaceName(getpid(), std::string(1, static_cast<char>('a' + index))); }
  static std::string address(int index) { return subnet + std::to_string(index + 1); }

  // The arguments that make ip run a built tool on a test host.
  static std::vector<std::string> on(int index, const std::string& tool, const std::vector<std::string>& args) {
    std::vector<std::string> words{"netns", "exec", host(index), toolPath(tool)};
    words.insert(words.end(), args.begin(), args.end());
    return words;
  }

  // Waits until a tool started on a test host has its socket on the test port: bound (udp) or
  // listening (tcp).
  static bool waitBound(const Tool& tool, int index, const char* table) {
    return waitCondition([&] { return boundInNamespace(tool.pid(), host(index), table, testPort); });
  }

  // A stream socket made on a test host (it stays in the network namespace it was made in), this
  // thread back in its own namespace after; -1 when the test host's namespace cannot be entered.
  static int socketOnHost(int index) {
    int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open((namespaceDir / host(index)).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (own != -1 && there != -1 && setns(there, CLONE_NEWNET) == 0) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (setns(own, CLONE_NEWNET) == -1) {  // every later test would run on the test host
        perror("setns");
        std::abort();
      }
    }
    if (own != -1) close(own);
    if (there != -1) close(there);
    return fd;
  }

  // Gives a test host a hosts file that names every test host after its namespace.
  static void writeHostsFile(int index) {
    std::string entries = "127.0.0.1 localhost\n";
    for (int other = 0; other < nbHosts; ++other) entries += address(other) + " " + host(other) + "\n";
    for (int attempt = 0; attempt < 3; ++attempt) {  // another run may just be removing the empty parent
      std::error_code ignored;
      std::filesystem::create_directories(hostsFileDir / host(index), ignored);
      std::ofstream file(hostsFileDir / host(index) / "hosts");
      if (file << entries) return;
    }
    FAIL() << "cannot write " << (hostsFileDir / host(index) / "hosts");
  }

 private:
  // The hosts on the bridge, their links up; the first failure, if any.
  std::optional<std::string> buildNetwork(const std::string& bridge) {
    std::vector<std::vector<std::string>> steps{{"-n", bridge, "link", "add", "br0", "type", "bridge"},
                                                {"-n", bridge, "link", "set", "br0", "up"}};
    for (int index = 0; index < nbHosts; ++index) {
      std::string port = "port" + std::to_string(index);
      std::vector<std::vector<std::string>> hostSteps{
          {"-n", bridge, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", host(index)},
          {"-n", bridge, "link", "set", port, "master", "br0", "up"},
          {"-n", host(index), "addr", "add", address(index) + "/24", "broadcast", broadcastAddress, "dev", "eth0"},
          {"-n", host(index), "link", "set", "eth0", "up"},
          {"-n", host(index), "link", "set", "lo", "up"}};
      if (auto error = ip({"netns", "add", host(index)})) return error;
      created_.push_back(host(index));
      steps.insert(steps.end(), hostSteps.begin(), hostSteps.end());
    }
    for (const auto& step : steps)
      if (auto error = ip(step)) return error;
    for (int index = 0; index < nbHosts; ++index)
      if (!waitCondition([&] { return linkIsUp(host(index)); }))
        return "the link of " + host(index) + " does not come up";
    return std::nullopt;
  }

  std::vector<std::string> created_;
};

// The path of the nft program, or empty when it is not installed.
std::string nftProgram() {
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"})
    if (access(path, X_OK) == 0) return path;
  return {};
}

// Skips the test when a tool is not built.
#define REQUIRE_TOOL(name) \
  if (access(toolPath(name).c_str(), X_OK) != 0) GTEST_SKIP() << (name) << " is not built"

TEST_F(Hosts, LinecastToTheBroadcastAddressIsPrintedOnBothOtherHosts) {
  std::vector<std::unique_ptr<Tool>> receivers;
  for (int index : {1, 2}) {
    receivers.push_back(std::make_unique<Tool>(ipProgram(), on(index, "linecatch", {std::to_string(testPort)})));
    ASSERT_TRUE(waitBound(*receivers.back(), index, "udp")) << receivers.back()->err();
  }
  Outcome sent = runTool(ipProgram(), on(0, "linecast", {broadcastAddress, std::to_string(testPort)}),
                         "hello, every host\n");
  ASSERT_EQ(sent.status, 0) << sent.err;
  auto isRecord = [](const std::string& out) {
    return isPeerRecord(out, "from 10.213.0.1:", " : hello, every host\n\n");
  };
  for (auto& receiver : receivers) {
    EXPECT_TRUE(receiver->waitOutput(isRecord))
        << "printed: " << receiver->out() << receiver->err();
  }
  EXPECT_EQ(receivers[0]->out(), receivers[1]->out()) << "both show the one sender and its one source port";
}

TEST_F(Hosts, SendersFindATestHostByTheNameInTheirHostsFile) {
  writeHostsFile(0);
  Tool receiver(ipProgram(), on(1, "linecatch", {std::to_string(testPort)}));
  ASSERT_TRUE(waitBound(receiver, 1, "udp")) << receiver.err();
  Outcome sent = runTool(ipProgram(), on(0, "linecast", {host(1), std::to_string(testPort)}), "by name\n");
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(receiver.waitOutput(" : by name\n\n")) << receiver.out() << receiver.err();
  EXPECT_EQ(receiver.out().rfind("from 10.213.0.1:", 0), 0u) << receiver.out();
}

TEST_F(Hosts, HostqueryResolvesTestHostsFromTheHostsFileOfItsHost) {
  REQUIRE_TOOL("hostquery");
  writeHostsFile(0);
  Outcome outcome = runTool(ipProgram(), on(0, "hostquery", {host(1), host(2)}));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::string expected = format("`%s' --> %s\n", host(1).c_str(), address(1).c_str()) +
                         format("`%s' --> %s\n", host(2).c_str(), address(2).c_str());
  ASSERT_GE(outcome.out.size(), expected.size()) << outcome.out;
  EXPECT_EQ(outcome.out.substr(outcome.out.size() - expected.size()), expected) << outcome.out;
  EXPECT_EQ(countOf(outcome.out, "\n"), 3u) << "the local host, then the two names: " << outcome.out;
}

class HostsServer : public Hosts, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostsServer, TallytalkOnOneHostTalksToTheServerOnAnother) {
  const char* server = GetParam();
  REQUIRE_TOOL(server);
  REQUIRE_TOOL("tallytalk");
  Tool listening(ipProgram(), on(1, server, {std::to_string(testPort)}));
  ASSERT_TRUE(waitBound(listening, 1, "tcp")) << listening.err();

  Tool client(ipProgram(), on(0, "tallytalk", {address(1), std::to_string(testPort)}));
  client.write("hello\n");
  EXPECT_TRUE(client.waitOutput("6 bytes received\n")) << client.out() << client.err();
  client.write("a longer line\n");
  EXPECT_TRUE(client.waitOutput("6 bytes received\n14 bytes received\n")) << client.out() << client.err();
  client.closeInput();
  EXPECT_EQ(client.waitExit(), 0) << client.err();
  EXPECT_EQ(client.out(), "6 bytes received\n14 bytes received\n");

  EXPECT_TRUE(listening.waitOutput("client disconnected\n")) << listening.out() << listening.err();
  EXPECT_TRUE(isPeerRecord(listening.out(), "new connection from 10.213.0.1:",
                           "\nhello\n\na longer line\n\nclient disconnected\n"))
      << listening.out();
  EXPECT_TRUE(listening.running()) << "a server serves on after its client left";
}

// How a client on a test host goes silent in the middle of its dialog, sending neither FIN nor RST.
enum class Silence { whileIdle, withAReplyOnItsWay };

// Shows a server and a silence by their names in test listings and failures.
[[maybe_unused]] void PrintTo(const std::tuple<const char*, Silence>& param, std::ostream* os) {
  bool idle = std::get<1>(param) == Silence::whileIdle;
  *os << std::get<0>(param) << (idle ? ", silent while idle" : ", silent with a reply on its way");
}

class VanishedClient : public Hosts, public ::testing::WithParamInterface<std::tuple<const char*, Silence>> {
 protected:
  // Loads a ruleset into a test host's firewall; nothing when it succeeds, else what nft said.
  static std::optional<std::string> firewall(int index, const std::string& ruleset) {
    Outcome outcome = runTool(ipProgram(), {"netns", "exec", host(index), nftProgram(), "-f", "-"}, ruleset);
    if (outcome.status == 0) return std::nullopt;
    return "nft on " + host(index) + ": " + outcome.err;
  }
};

// The test host drops every packet that comes in, and with dropAll every one that goes out too.
std::string dropRuleset(bool dropAll) {
  std::string ruleset = "table inet vanish {\n  chain input { type filter hook input priority 0; policy drop; }\n";
  if (dropAll) ruleset += "  chain output { type filter hook output priority 0; policy drop; }\n";
  return ruleset + "}\n";
}

TEST_P(VanishedClient, IsFoundDeadWithinAMinuteAndTheServerServesANewClient) {
  auto [server, silence] = GetParam();
  REQUIRE_TOOL(server);
  REQUIRE_TOOL("tallytalk");
  if (nftProgram().empty()) GTEST_SKIP() << "the nft program (package nftables) is not installed";
  const std::string port = std::to_string(testPort);
  Tool listening(ipProgram(), on(1, server, {port}));
  ASSERT_TRUE(waitBound(listening, 1, "tcp")) << listening.err();
  Tool vanishing(ipProgram(), on(0, "tallytalk", {address(1), port}));
  vanishing.write("hello\n");
  ASSERT_TRUE(vanishing.waitOutput("6 bytes received\n")) << vanishing.out() << vanishing.err();
  // The server's reply acknowledged: nothing of the dialog is on its way any more.
  ASSERT_TRUE(waitAllAcknowledged(listening.pid(), testPort));
  Clock::time_point silentSince;
  if (silence == Silence::whileIdle) {
    if (auto error = firewall(0, dropRuleset(true))) FAIL() << *error;
    silentSince = Clock::now();
  } else {
    // A line goes out, but its reply and everything after it are lost on the way back.
    if (auto error = firewall(0, dropRuleset(false))) FAIL() << *error;
    vanishing.write("lost\n");
    ASSERT_TRUE(listening.waitOutput("lost\n\n")) << listening.out();
    silentSince = Clock::now();
  }
  bool ended = waitSaying(format("%s to find the client on another host dead (about a minute)", server),
                          Duration(90000), [&](Duration slice) {
                            return listening.waitOutput("client disconnected\n", slice);
                          });
  double seconds = std::chrono::duration<double>(Clock::now() - silentSince).count();
  Tool next(ipProgram(), on(2, "tallytalk", {address(1), port}));
  next.write("next\n");
  bool served = next.waitOutput("5 bytes received\n");
  printf("[figure] %s with a client on another host gone silent %s: %s %.1f s later; a new client %s\n", server,
         silence == Silence::whileIdle ? "while idle" : "with a reply on its way",
         ended ? "connection ended" : "connection NOT ENDED", seconds, served ? "served" : "NOT SERVED");
  fflush(stdout);
  EXPECT_TRUE(ended) << listening.out() << listening.err();
  EXPECT_GE(seconds, 30.0) << "ended before the peer could be found dead";
  EXPECT_LE(seconds, 75.0) << "found dead within about a minute";
  EXPECT_TRUE(served) << next.out() << next.err() << listening.out();
  EXPECT_EQ(listening.err(), "");
  EXPECT_TRUE(listening.running());
}

INSTANTIATE_TEST_SUITE_P(
    EachServer, VanishedClient,
    ::testing::Combine(::testing::Values("tallyone", "tallyspawn", "tallymux"),
                       ::testing::Values(Silence::whileIdle, Silence::withAReplyOnItsWay)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param)) +
             (std::get<1>(info.param) == Silence::whileIdle ? "_silentWhileIdle" : "_silentWithAReplyOnItsWay");
    });

// A server on one test host with one client on another, of its system's own buffers, which has
// flooded it until held back (as the server's own namespace shows its end) and then reads slowly.
class SlowReaderAcrossTheNetwork : public Hosts, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    Hosts::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* server = GetParam();
    REQUIRE_TOOL(server);
    Launch discarded;  // the flood's records run to hundreds of megabytes
    discarded.outputFile = "/dev/null";
    listening = std::make_unique<Tool>(ipProgram(), on(1, server, {std::to_string(testPort)}), discarded);
    ASSERT_TRUE(waitBound(*listening, 1, "tcp")) << listening->err();
    Socket client(socketOnHost(0));
    ASSERT_NE(client.fd(), -1) << "socket on " << host(0) << ": " << strerror(errno);
    connectWithin(client.fd(), testPort, address(1).c_str());
    serverTable = "/proc/" + std::to_string(listening->pid()) + "/net/tcp";
    reader = std::make_unique<SlowReading>(floodUntilHeldBack(std::move(client), testPort, serverTable));
    ASSERT_TRUE(reader->flood.heldBack) << "the server never stopped taking the flood";
  }
  // The end of its only connection, as the server's namespace shows it.
  bool ended() const {
    return !connectionEstablished(testPort, localPort(reader->flood.connection.fd()), serverTable);
  }
  // The receive buffer the client's system has given it.
  int clientBuffer() const {
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(reader->flood.connection.fd(), SOL_SOCKET, SO_RCVBUF, &size, &length);
    return size;
  }
  std::string serverTable;
  std::unique_ptr<Tool> listening;
  std::unique_ptr<SlowReading> reader;
};

double secondsSince(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Across the network the client's system takes more once its reads have freed much more than a
// segment, a share of the buffer it sizes itself: 16 KiB of 128 KiB, or megabytes of the 32 MiB it
// grows to when the replies came in pieces so small that they overflowed it. An eighth of it every
// 20 s keeps the client: its system takes more after each read, or, with the larger buffer, at the
// first read takes all the server held.
TEST_P(SlowReaderAcrossTheNetwork, IsKeptWhenEachReadFreesAnEighthOfItsBuffer) {
  const std::string server = GetParam();
  int buffer = clientBuffer();
  WaitNotice notice(format("%s to keep a client on another host that reads %d bytes, an eighth of its buffer, "
                           "every 20 s, for 75 s",
                           server.c_str(), buffer / 8));
  auto start = Clock::now();
  // Its first read at once: the flood went on after its system last took a byte.
  std::vector<char> piece(static_cast<std::size_t>(buffer / 8));
  reader->taken += std::max<ssize_t>(0, recv(reader->flood.connection.fd(), piece.data(), piece.size(), MSG_DONTWAIT));
  reader->readFor(Duration(75000), piece.size(), Duration(20000), notice, [&] { return ended(); });
  bool kept = !reader->closed && !ended();
  unsigned long held = bytesAwaitingClient(testPort, localPort(reader->flood.connection.fd()), serverTable);
  printf("[figure] %s with a client on another host of a %d-byte buffer (%.1f MB flooded) that reads %d bytes "
         "every 20 s: %s after %.0f s (%ld bytes read, its system took more %d times; the server holds %lu bytes "
         "for it)\n",
         server.c_str(), buffer, static_cast<double>(reader->flood.sent) / 1e6, buffer / 8, kept ? "kept" : "CUT",
         secondsSince(start), reader->taken, reader->intakes(), held);
  fflush(stdout);
  EXPECT_TRUE(kept) << listening->err();
  EXPECT_TRUE(reader->intakes() >= 2 || held == 0)
      << "its system took more once at most, and the server still holds replies for it";
  EXPECT_EQ(listening->err(), "");
  EXPECT_TRUE(listening->running());
}

// 256 bytes every 20 s frees less than a segment (1448 bytes) in a minute: the client reads on,
// and is ended a minute after its system last took a byte, whenever that was.
TEST_P(SlowReaderAcrossTheNetwork, IsEndedWhenItsReadsFreeLessThanASegmentWithinTheMinute) {
  const std::string server = GetParam();
  WaitNotice notice(server + " to end a client on another host that reads 256 bytes every 20 s (after a minute)");
  auto start = Clock::now();
  reader->readFor(Duration(150000), 256, Duration(20000), notice, [&] { return ended(); });
  double endedAfter = secondsSince(reader->intake.lastTaken);  // the bytes came in before it
  printf("[figure] %s with a client on another host of a %d-byte buffer that reads 256 bytes every 20 s: %s "
         "after %.0f s (%ld bytes read, its system took more %d times), %.1f s after its system last took a byte\n",
         server.c_str(), clientBuffer(), ended() ? "ended" : "NOT ENDED", secondsSince(start), reader->taken,
         reader->intakes(), endedAfter);
  fflush(stdout);
  EXPECT_TRUE(ended()) << "reads of 256 bytes every 20 s kept it for 150 s; " << listening->err();
  EXPECT_GT(reader->taken, 0) << "the client never read: nothing shown";
  // How soon after a minute, the loopback tests bound: a server slowed by a sanitizer may still
  // work through the flood long after the client's system last took a byte.
  EXPECT_TRUE(listening->running());
}

// The claim is the client's system's, and all three servers judge its progress alike (the loopback
// tests run each): one server, since a flood may run to hundreds of megabytes.
INSTANTIATE_TEST_SUITE_P(OneServer, SlowReaderAcrossTheNetwork, ::testing::Values("tallyspawn"),
                         [](const auto& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(EachServer, HostsServer, ::testing::Values("tallyone", "tallyspawn", "tallymux"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
