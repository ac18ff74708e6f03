// The byte-count dialog as the three stream servers serve it, and what each does differently.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <numeric>
#include <optional>
#include <sstream>

#include "harness.h"

using namespace harness;

namespace {

// A server on a port the system chose, listening.
struct Server {
  Tool tool;
  int port;
  explicit Server(const std::string& name, const Launch& launch = {})
      : tool(name, {"0"}, launch), port(boundPort(tool, SOCK_STREAM)) {
    EXPECT_NE(port, -1) << tool.err();
  }
  // Waits until the server has printed a record a number of times in all.
  bool waitCount(std::string_view record, std::size_t count, Duration deadline = patience) {
    return tool.waitOutput([&](const std::string& out) { return countOf(out, record) >= count; }, deadline);
  }
};

// The record a server prints for a connection from a client socket.
std::string announcement(const Socket& client) {
  return format("new connection from 127.0.0.1:%d\n", localPort(client.fd()));
}

// The counts of a run of replies, or nothing if any of it is not a well-formed reply.
std::optional<std::vector<int>> replyCounts(const std::string& replies) {
  std::vector<int> counts;
  for (std::size_t at = 0; at < replies.size();) {
    std::size_t end = replies.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    std::string reply = replies.substr(at, end + 1 - at);
    int count = std::atoi(reply.c_str());
    if (count <= 0 || reply != format("%d bytes received\n", count)) return std::nullopt;
    counts.push_back(count);
    at = end + 1;
  }
  return counts;
}

// The lines of a text, without their newlines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Receives replies until they count a number of bytes in all.
std::string receiveCounting(int fd, int total) {
  return receiveUntil(fd, [&](const std::string& got) {
    auto counts = replyCounts(got);
    return counts && std::accumulate(counts->begin(), counts->end(), 0) >= total;
  });
}

// Sends bytes and receives the reply they get as one chunk.
std::string ask(const Socket& client, std::string_view bytes) {
  sendAll(client.fd(), bytes);
  return receiveCounting(client.fd(), static_cast<int>(bytes.size()));
}

#if defined(__SANITIZE_THREAD__)
constexpr bool underThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool underThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool underThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool underAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool underAddressSanitizer = false;
#endif

const char* const servers[] = {"tallyone", "tallyspawn", "tallymux"};

std::string serverName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

class Dialog : public ::testing::TestWithParam<const char*> {};

TEST_P(Dialog, EachChunkIsPrintedUpToAZeroByteAndAnsweredWithItsFullCount) {
  Server server(GetParam());
  Socket client = tcpConnect(server.port);
  // Announced before any data: the record is out while the server waits for the first chunk.
  std::string expected = announcement(client);
  ASSERT_TRUE(server.tool.waitOutput([&](const std::string& out) { return out == expected; })) << server.tool.out();
  struct Step {
    std::string chunk, printed, reply;
  };
  const Step steps[] = {
      {"hello\n", "hello\n\n", "6 bytes received\n"},
      {"x", "x\n", "1 bytes received\n"},
      {std::string("ab\0cd", 5), "ab\n", "5 bytes received\n"},
      {std::string(256, 'm'), std::string(256, 'm') + "\n", "256 bytes received\n"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(ask(client, step.chunk), step.reply);
    expected += step.printed;
    EXPECT_TRUE(server.tool.waitOutput([&](const std::string& out) { return out == expected; })) << server.tool.out();
  }
  client.reset();
  expected += "client disconnected\n";
  EXPECT_TRUE(server.tool.waitOutput([&](const std::string& out) { return out == expected; })) << server.tool.out();
  EXPECT_EQ(server.tool.err(), "");
}

TEST_P(Dialog, ClientThatLeavesAtOnceIsAnnouncedThenDisconnected) {
  Server server(GetParam());
  Socket quick = tcpConnect(server.port);
  std::string expected = announcement(quick) + "client disconnected\n";
  quick.reset();
  EXPECT_TRUE(server.tool.waitOutput([&](const std::string& out) { return out == expected; })) << server.tool.out();
  Socket next = tcpConnect(server.port);
  EXPECT_EQ(ask(next, "again\n"), "6 bytes received\n");
}

TEST_P(Dialog, LongWriteIsAnsweredInPiecesOfAtMost256) {
  Server server(GetParam());
  Socket client = tcpConnect(server.port);
  sendAll(client.fd(), std::string(600, 'y'));
  auto counts = replyCounts(receiveCounting(client.fd(), 600));
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(std::accumulate(counts->begin(), counts->end(), 0), 600);
  EXPECT_GE(counts->size(), 3u);
  for (int count : *counts) EXPECT_LE(count, 256);
  // Every piece is printed on its own line.
  std::string printed;
  for (int count : *counts) printed += std::string(static_cast<std::size_t>(count), 'y') + "\n";
  EXPECT_TRUE(server.tool.waitOutput(announcement(client) + printed)) << server.tool.out();
}

TEST_P(Dialog, PortIsBoundAgainAtOnceButNotWhileAServerListens) {
  // Once the first server has gone, its port is free to anyone: an attempt in which the third
  // finds it taken is made again on a new one (a server that cannot bind again at once fails
  // every attempt).
  tryWithFreshPorts([&] {
    Server first(GetParam());
    std::string port = std::to_string(first.port);
    Outcome second = runTool(GetParam(), {port});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "bind: Address already in use\n");
    // The first server goes while a connection is open: its end of it is left closing.
    Socket client = tcpConnect(first.port);
    EXPECT_EQ(ask(client, "hi\n"), "3 bytes received\n");
    EXPECT_EQ(first.tool.stop(), 128 + SIGTERM);
    Received left = receiveUntilClosed(client.fd());
    EXPECT_TRUE(left.closed && left.bytes.empty()) << left;
    client.reset();
    Tool third(GetParam(), {port});
    int bound = boundPort(third, SOCK_STREAM);
    if (bound == -1 && endedOnTakenPort(third)) return false;
    EXPECT_EQ(bound, first.port) << third.err();
    Socket again = tcpConnect(first.port);
    EXPECT_EQ(ask(again, "hi\n"), "3 bytes received\n");
    EXPECT_TRUE(third.running()) << third.err();
    return true;
  });
}

TEST_P(Dialog, ClientsThatResetEndOnlyTheirOwnConnection) {
  Server server(GetParam());
  const std::size_t rounds = 300;
  for (std::size_t round = 1; round <= rounds; ++round) {
    Socket rude = tcpConnect(server.port);
    if (round % 2 == 0) {
      sendAll(rude.fd(), "x\n");
      resetConnection(rude);
    } else {
      // Gone before its replies come back: they meet a reset, and a later one a broken pipe.
      sendAll(rude.fd(), std::string(300, 'x'));
      rude.reset();
    }
    ASSERT_TRUE(server.waitCount("client disconnected\n", round)) << "round " << round << ": " << server.tool.err();
  }
  Socket polite = tcpConnect(server.port);
  EXPECT_EQ(ask(polite, "hello\n"), "6 bytes received\n");
  EXPECT_TRUE(server.tool.running());
  // A reply to a reset connection fails; each failure is one line naming the send.
  for (const std::string& line : linesOf(server.tool.err()))
    EXPECT_TRUE(line == "send: Connection reset by peer" || line == "send: Broken pipe") << line;
}

// The counts of failed tries in a server's reports of shortages, which must each begin with the
// failure and end with the count ("LABEL: resumed after N failed tries"); nothing if the reports
// are anything else. The last may still be going on.
std::optional<std::vector<long>> shortageReports(const std::string& err, const std::string& failure,
                                                 const std::string& label = "accept") {
  std::vector<long> counts;
  bool inShortage = false;
  const std::string resumed = label + ": resumed after %ld failed tries";
  for (const std::string& line : linesOf(err)) {
    long count = 0;
    if (!inShortage && line + "\n" == failure) {
      inShortage = true;
    } else if (inShortage && sscanf(line.c_str(), resumed.c_str(), &count) == 1 &&
               line == format(resumed.c_str(), count)) {
      counts.push_back(count);
      inShortage = false;
    } else {
      return std::nullopt;
    }
  }
  return counts;
}

TEST_P(Dialog, RunningOutOfDescriptorsDelaysConnectionsAndIsReportedOnceItBeginsAndOnceItEnds) {
  // Limited to the descriptors it holds once listening, the server can take no connection. The
  // limit is lowered once it runs: tallyspawn raises its own to the hard limit at start-up.
  auto start = Clock::now();
  Server server(GetParam());
  int held = lowestFreeDescriptor(server.tool.pid());
  limitDescriptors(server.tool.pid(), held);
  Socket first = tcpConnect(server.port);  // completed by the system, not yet taken
  sendAll(first.fd(), "first\n");
  const std::string failure = "accept: Too many open files\n";
  ASSERT_TRUE(server.tool.waitError(failure)) << server.tool.err();
  // It keeps trying, but says so only once.
  EXPECT_FALSE(server.tool.waitError([&](const std::string& err) { return err != failure; }, briefly))
      << server.tool.err();
  EXPECT_EQ(server.tool.out(), "");
  ASSERT_TRUE(server.tool.running());
  // Room for one connection: the first is taken and served, and the end of the shortage reported
  // with its tries, made a pause apart rather than in a tight loop.
  limitDescriptors(server.tool.pid(), held + 1);
  EXPECT_EQ(receiveCounting(first.fd(), 6), "6 bytes received\n");
  auto elapsed = std::chrono::duration_cast<Duration>(Clock::now() - start);
  ASSERT_TRUE(server.tool.waitError("failed tries\n")) << server.tool.err();
  auto reports = shortageReports(server.tool.err(), failure);
  ASSERT_TRUE(reports.has_value()) << server.tool.err();
  ASSERT_FALSE(reports->empty());
  EXPECT_GE(reports->front(), 2) << "tried while the shortage lasted";
  EXPECT_LE(reports->front(), 2 + elapsed / Duration(50)) << server.tool.err();
  // A second waits until the first leaves.
  Socket second = tcpConnect(server.port);
  sendAll(second.fd(), "second\n");
  EXPECT_EQ(receiveUntil(
                second.fd(), [](const std::string& got) { return !got.empty(); }, briefly),
            "");
  first.reset();
  EXPECT_EQ(receiveCounting(second.fd(), 7), "7 bytes received\n");
  EXPECT_TRUE(server.tool.waitOutput(announcement(second) + "second\n\n")) << server.tool.out();
  EXPECT_TRUE(shortageReports(server.tool.err(), failure).has_value()) << server.tool.err();
}

TEST_P(Dialog, EveryConnectionIsProbedOnceItHasBeenIdleHalfAMinute) {
  Server server(GetParam());
  Socket client = tcpConnect(server.port);
  EXPECT_EQ(ask(client, "hi\n"), "3 bytes received\n");
  // Once the reply is acknowledged, the system's keepalive timer runs on the server's end.
  std::optional<ConnectionTimer> timer;
  EXPECT_TRUE(waitCondition([&] {
    timer = connectionTimer(server.port, localPort(client.fd()));
    return timer && timer->kind == 2;
  })) << (timer ? timer->kind : -1);
  ASSERT_TRUE(timer.has_value());
  EXPECT_LE(timer->left, Duration(30000));
  EXPECT_GT(timer->left, Duration(20000));
}

// The threads of a running process, by their ids.
std::set<long> threadsOf(pid_t pid) {
  std::set<long> threads;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error))
    threads.insert(std::stol(entry.path().filename().string()));
  return threads;
}

// How often the system has switched to these threads of a process so far.
long switchesOf(pid_t pid, const std::set<long>& threads) {
  long switches = 0;
  for (long thread : threads) {
    std::istringstream status(readFile(format("/proc/%d/task/%ld/status", pid, thread)));
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        switches += std::stol(line.substr(line.find(':') + 1));
  }
  return switches;
}

// Once a client has taken every reply, its connection waits for the next chunk without a timer:
// the server's threads (the main thread and the connection's own) sleep until the client speaks,
// however long it stays idle. (While a reply waits for a client, the waits end every five seconds
// to look at it: StalledReply.)
TEST_P(Dialog, AClientThatHasTakenEveryReplyLeavesTheServerAsleep) {
  Server server(GetParam());
  pid_t pid = server.tool.pid();
  std::set<long> before = threadsOf(pid);
  Socket client = tcpConnect(server.port);
  EXPECT_EQ(ask(client, "hi\n"), "3 bytes received\n");
  // The main thread and the connection's, the newest: a sanitizer may start a thread of its own,
  // which wakes on its own timer, just before the server's first.
  std::set<long> watched{pid};
  std::set<long> after = threadsOf(pid);
  if (!after.empty() && before.count(*after.rbegin()) == 0) watched.insert(*after.rbegin());
  // A look at the client may still come within five seconds of its reply; then a longer quiet.
  const Duration quiet(7000);
  long switches = switchesOf(pid, watched);
  long wakeups = 0;
  auto quietSince = Clock::now();
  bool slept = waitSaying("7 s in a row without a wakeup of the server", Duration(40000), [&](Duration slice) {
    waitCondition([&] { return switchesOf(pid, watched) != switches; }, slice);
    long now = switchesOf(pid, watched);
    if (now != switches) {
      wakeups += now - switches;
      switches = now;
      quietSince = Clock::now();
    }
    return Clock::now() - quietSince >= quiet;
  });
  EXPECT_TRUE(slept) << wakeups << " wakeups of the watched threads in 40 s";
  EXPECT_EQ(ask(client, "again\n"), "6 bytes received\n");
}

// A server stopped and continued (Ctrl-Z, then fg) serves on every connection it had, the chunks
// sent meanwhile answered and recorded.
TEST_P(Dialog, StoppedAndContinuedItServesOn) {
  Server server(GetParam());
  Socket client = tcpConnect(server.port);
  EXPECT_EQ(ask(client, "before\n"), "7 bytes received\n");
  // Stopped in the middle of its waits (a connection's recv among them), which carry on once it
  // is continued.
  ASSERT_TRUE(server.tool.waitOutput("before\n\n")) << server.tool.out();
  ASSERT_TRUE(waitAllThreadsBlocked(server.tool.pid()));
  server.tool.signal(SIGSTOP);
  ASSERT_TRUE(waitProcessState(server.tool.pid(), 'T'));
  sendAll(client.fd(), "meanwhile\n");
  server.tool.signal(SIGCONT);
  EXPECT_EQ(receiveCounting(client.fd(), 10), "10 bytes received\n");
  EXPECT_EQ(ask(client, "after\n"), "6 bytes received\n");
  EXPECT_TRUE(server.tool.waitOutput("after\n\n")) << server.tool.out();
  EXPECT_EQ(countOf(server.tool.out(), "client disconnected"), 0u) << server.tool.out();
}

// A client socket with small buffers, connected to a loopback port: little of a flood fits in them.
Socket smallConnection(int port) {
  Socket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int size = 4096;
  setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int segment = 536;  // small segments: the server's buffers for this connection stay small too
  setsockopt(client.fd(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in addr = loopback(port);
  EXPECT_EQ(connect(client.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return client;
}

// Sends lines without reading until the server takes no more for a while: the bytes that went.
long floodUntilHeldBack(int fd) {
  const std::string line = std::string(199, 'f') + "\n";
  long sent = 0;
  auto until = Clock::now() + patience;
  while (Clock::now() < until) {
    ssize_t nb = send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (nb > 0) {
      sent += nb;
      continue;
    }
    if (nb == -1 && errno != EAGAIN) break;
    pollfd writable{fd, POLLOUT, 0};
    if (poll(&writable, 1, 500) == 0) return sent;  // held back: the server has stopped reading it
  }
  ADD_FAILURE() << "the server never stopped taking the flood";
  return sent;
}

TEST_P(Dialog, ClientThatFloodsAndThenReadsGetsEveryReplyWhole) {
  Launch launch;
  launch.outputFile = scratchPath("flood.out");  // records of every chunk, read by nobody meanwhile
  Server server(GetParam(), launch);
  auto records = [&] { return readFile(launch.outputFile); };
  Socket flood = smallConnection(server.port);
  long sent = floodUntilHeldBack(flood.fd());
  // Held back well past the moment its replies stopped fitting: the connection stays.
  EXPECT_FALSE(waitCondition([&] { return countOf(records(), "client disconnected\n") > 0; }, Duration(2000)))
      << server.tool.err();
  if (std::string(GetParam()) != "tallyone") {  // others are served meanwhile
    Socket other = tcpConnect(server.port);
    EXPECT_EQ(ask(other, "other\n"), "6 bytes received\n");
  }
  // Counted as they come (the complete ones so far), up to the bytes sent or a malformed reply.
  std::size_t parsed = 0;
  long counted = 0;
  std::string replies = receiveUntil(flood.fd(), [&](const std::string& got) {
    for (std::size_t end; (end = got.find('\n', parsed)) != std::string::npos; parsed = end + 1) {
      int count = std::atoi(got.c_str() + parsed);
      if (count <= 0 || got.compare(parsed, end + 1 - parsed, format("%d bytes received\n", count)) != 0) return true;
      counted += count;
    }
    return counted >= sent;
  });
  auto counts = replyCounts(replies);
  ASSERT_TRUE(counts.has_value()) << "not whole replies: " << replies.substr(0, 200);
  EXPECT_EQ(std::accumulate(counts->begin(), counts->end(), 0L), sent);
  EXPECT_EQ(server.tool.err(), "");
  std::size_t ended = std::string(GetParam()) == "tallyone" ? 0 : 1;  // the other client, not the flood
  EXPECT_TRUE(waitCondition([&] { return countOf(records(), "client disconnected\n") == ended; })) << records();
}

TEST_P(Dialog, PipedClientPrintsEveryReplyAndEnds) {
  Server server(GetParam());
  Outcome talk = runTool("tallytalk", {"127.0.0.1", std::to_string(server.port)}, "a\nb\nhello\n");
  EXPECT_EQ(talk.status, 0) << talk.err;
  auto counts = replyCounts(talk.out);
  ASSERT_TRUE(counts.has_value()) << talk.out;
  EXPECT_EQ(std::accumulate(counts->begin(), counts->end(), 0), 10);
  EXPECT_EQ(talk.err, "");
  EXPECT_TRUE(server.waitCount("client disconnected\n", 1));
}

INSTANTIATE_TEST_SUITE_P(EveryServer, Dialog, ::testing::ValuesIn(servers), serverName);

// True once anything has arrived.
bool anything(const std::string& got) { return !got.empty(); }

TEST(Tallyone, ASecondClientWaitsUntilTheFirstLeaves) {
  Server server("tallyone");
  Socket first = tcpConnect(server.port);
  ASSERT_TRUE(server.tool.waitOutput(announcement(first)));
  Socket second = tcpConnect(server.port);
  sendAll(second.fd(), "b1\n");
  sendAll(second.fd(), "b2\n");
  EXPECT_EQ(receiveUntil(second.fd(), anything, briefly), "");
  EXPECT_EQ(ask(first, "still\n"), "6 bytes received\n");
  EXPECT_EQ(countOf(server.tool.out(), "new connection"), 1u);
  std::string expected = announcement(first) + "still\n\nclient disconnected\n" + announcement(second);
  first.reset();
  // Then it is taken, and what it sent meanwhile is answered, perhaps as one chunk.
  auto counts = replyCounts(receiveCounting(second.fd(), 6));
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(std::accumulate(counts->begin(), counts->end(), 0), 6);
  EXPECT_TRUE(server.tool.waitOutput(expected)) << server.tool.out();
}

class ConcurrentServer : public ::testing::TestWithParam<const char*> {};

TEST_P(ConcurrentServer, ClientsAreServedSideBySideAndOneLeavingEndsOnlyItself) {
  Server server(GetParam());
  Socket silent = tcpConnect(server.port);  // connected and quiet: nobody waits for it
  std::vector<Socket> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(tcpConnect(server.port));
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (round == 2 && i == 1) continue;
      EXPECT_EQ(ask(clients[i], format("c%zu r%d\n", i, round)), "6 bytes received\n") << i << " in " << round;
    }
    if (round == 1) {
      clients[1].reset();
      EXPECT_TRUE(server.waitCount("client disconnected\n", 1));
    }
  }
  EXPECT_EQ(countOf(server.tool.out(), "client disconnected\n"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Tallyspawn, ConcurrentServer, ::testing::Values("tallyspawn"), serverName);
INSTANTIATE_TEST_SUITE_P(Tallymux, ConcurrentServer, ::testing::Values("tallymux"), serverName);

// Connected clients, each announced before the next connects, so the server's table holds
// them in this order.
std::vector<Socket> connectInOrder(Server& server, std::size_t count) {
  std::vector<Socket> clients;
  for (std::size_t i = 0; i < count; ++i) {
    clients.push_back(tcpConnect(server.port));
    EXPECT_TRUE(server.tool.waitOutput(announcement(clients.back()))) << server.tool.out();
  }
  return clients;
}

// Holds the server still while a step reaches its connections, so that one wait finds all of
// them ready. The server must be idle: all its records for what came before are out.
void inOnePass(Server& server, const std::vector<const Socket*>& touched, const std::function<void()>& step) {
  std::vector<int> ports;
  for (const Socket* client : touched) ports.push_back(localPort(client->fd()));
  ASSERT_TRUE(waitUntilWaiting(server.tool.pid()));
  server.tool.signal(SIGSTOP);
  ASSERT_TRUE(waitProcessState(server.tool.pid(), 'T'));
  step();
  for (int port : ports) EXPECT_TRUE(waitDelivered(server.port, port)) << port;
  server.tool.signal(SIGCONT);
}

TEST(Tallymux, ReadyConnectionsAreServedFromTheLastEntryDown) {
  Server server("tallymux");
  std::vector<Socket> clients = connectInOrder(server, 3);
  std::string expected = server.tool.out();
  inOnePass(server, {&clients[0], &clients[1], &clients[2]}, [&] {
    for (const char* line : {"a\n", "b\n", "c\n"}) sendAll(clients[static_cast<std::size_t>(*line - 'a')].fd(), line);
  });
  expected += "c\n\nb\n\na\n\n";
  EXPECT_TRUE(server.tool.waitOutput([&](const std::string& out) { return out == expected; })) << server.tool.out();
}

TEST(Tallymux, EntriesThatEndInOnePassAreRefilledFromTheTop) {
  Server server("tallymux");
  std::vector<Socket> clients = connectInOrder(server, 5);  // a b c d e
  Socket& a = clients[0];
  Socket& c = clients[2];
  Socket& e = clients[4];
  inOnePass(server, {&clients[1], &clients[3]}, [&] {
    clients[1].reset();
    clients[3].reset();
  });
  ASSERT_TRUE(server.waitCount("client disconnected\n", 2));
  // d's place went to e, then b's place to e again: the table is a e c, served c e a.
  std::string expected = server.tool.out();
  inOnePass(server, {&a, &c, &e}, [&] {
    sendAll(a.fd(), "a\n");
    sendAll(c.fd(), "c\n");
    sendAll(e.fd(), "e\n");
  });
  expected += "c\n\ne\n\na\n\n";
  ASSERT_TRUE(server.tool.waitOutput([&](const std::string& out) { return out == expected; })) << server.tool.out();
  // A new connection takes the first free place after them: a e c f, served f c e a.
  std::vector<Socket> more = connectInOrder(server, 1);
  Socket& f = more[0];
  expected = server.tool.out();
  inOnePass(server, {&a, &c, &e, &f}, [&] {
    sendAll(a.fd(), "a\n");
    sendAll(c.fd(), "c\n");
    sendAll(e.fd(), "e\n");
    sendAll(f.fd(), "f\n");
  });
  EXPECT_EQ(receiveCounting(f.fd(), 2), "2 bytes received\n");
  expected += "f\n\nc\n\ne\n\na\n\n";
  EXPECT_TRUE(server.tool.waitOutput([&](const std::string& out) { return out == expected; })) << server.tool.out();
}

TEST(Tallymux, FullTableLeavesNewClientsWaitingUntilAnEntryFrees) {
  Server server("tallymux");
  std::vector<Socket> clients = connectInOrder(server, 256);
  std::vector<Socket> late;
  for (int i = 0; i < 4; ++i) {
    late.push_back(tcpConnect(server.port));  // completed by the system, in the backlog
    sendAll(late.back().fd(), "late\n");
  }
  // The connections in the table are served on; the late ones are neither taken nor dropped.
  EXPECT_EQ(ask(clients.front(), "first\n"), "6 bytes received\n");
  EXPECT_EQ(ask(clients.back(), "last\n"), "5 bytes received\n");
  EXPECT_EQ(receiveUntil(late.front().fd(), anything, briefly), "");
  for (const Socket& waiting : late) EXPECT_EQ(receiveUntil(waiting.fd(), anything, Duration(0)), "");
  EXPECT_EQ(countOf(server.tool.out(), "new connection"), 256u);
  for (std::size_t i = 100; i < 104; ++i) clients[i].reset();
  for (const Socket& waiting : late) EXPECT_EQ(receiveCounting(waiting.fd(), 5), "5 bytes received\n");
  EXPECT_TRUE(server.waitCount("new connection", 260));
  EXPECT_EQ(server.tool.err(), "");
}

TEST(Tallymux, ConnectionsAreServedOnWhileAShortagePausesAccepting) {
  Server server("tallymux");
  Socket client = tcpConnect(server.port);
  EXPECT_EQ(ask(client, "before\n"), "7 bytes received\n");
  // No descriptor left: a new connection waits in the backlog, and every try to take it fails.
  limitDescriptors(server.tool.pid(), lowestFreeDescriptor(server.tool.pid()));
  Socket waiting = tcpConnect(server.port);
  ASSERT_TRUE(server.tool.waitError("accept: Too many open files\n")) << server.tool.err();
  // The pause between tries holds up only the listening socket: a round trip is not made to wait
  // for it (every one would take a pause at least if the server slept through it).
  Duration fastest = patience;
  for (int trip = 0; trip < 20; ++trip) {
    auto start = Clock::now();
    ASSERT_EQ(ask(client, "during\n"), "7 bytes received\n");
    fastest = std::min(fastest, std::chrono::duration_cast<Duration>(Clock::now() - start));
  }
  EXPECT_LT(fastest, Duration(100)) << "the pause between tries";
  limitDescriptors(server.tool.pid(), 1024);
  EXPECT_EQ(ask(waiting, "late\n"), "5 bytes received\n");
  EXPECT_TRUE(server.tool.waitError("failed tries\n")) << server.tool.err();
  EXPECT_EQ(countOf(server.tool.err(), "\n"), 2u) << server.tool.err();
}

TEST(Tallymux, ConnectionsThatSelectCannotWatchAreClosedAtOnceAndReportedAsAShortage) {
  Launch launch;
  launch.extraDescriptors = FD_SETSIZE - 5;  // 3 to 1021 taken: the listening socket and one connection fit
  Server server("tallymux", launch);
  Socket first = tcpConnect(server.port);
  EXPECT_EQ(ask(first, "first\n"), "6 bytes received\n");
  std::string expected = announcement(first) + "first\n\nclient disconnected\n";
  // Every further connection gets descriptor 1024: each is closed at once, the report made once.
  const std::string failure = "descriptor 1024 is too high to watch (FD_SETSIZE is 1024), connection closed\n";
  const int nbBeyond = 4;
  for (int i = 0; i < nbBeyond; ++i) {
    Socket beyond = tcpConnect(server.port);
    Received closed = receiveUntilClosed(beyond.fd(), promptly);
    EXPECT_TRUE(closed.closed && closed.bytes.empty()) << closed;
  }
  EXPECT_TRUE(server.tool.waitError(failure)) << server.tool.err();
  EXPECT_FALSE(server.tool.waitError([&](const std::string& err) { return err != failure; }, briefly))
      << server.tool.err();
  // Once the first has left, its descriptor takes the next connection, and the end is reported.
  first.reset();
  ASSERT_TRUE(server.waitCount("client disconnected\n", 1));
  Socket next = tcpConnect(server.port);
  EXPECT_EQ(ask(next, "next\n"), "5 bytes received\n");
  ASSERT_TRUE(server.tool.waitError("failed tries\n")) << server.tool.err();
  EXPECT_EQ(shortageReports(server.tool.err(), failure, "select"), std::vector<long>{nbBeyond}) << server.tool.err();
  EXPECT_TRUE(server.tool.waitOutput(expected + announcement(next))) << server.tool.out();
}

// When each of the clients took its end: a close or a reset seen, in the order of the clients;
// a client still connected at the deadline has none.
std::vector<std::optional<Clock::time_point>> endsOf(const std::vector<Socket>& clients, Duration deadline) {
  std::vector<std::optional<Clock::time_point>> ends(clients.size());
  for (auto until = Clock::now() + deadline; Clock::now() < until;) {
    std::vector<pollfd> open;
    for (std::size_t i = 0; i < clients.size(); ++i)
      if (!ends[i]) open.push_back({clients[i].fd(), POLLIN, 0});
    if (open.empty()) break;
    poll(open.data(), open.size(), 100);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (ends[i]) continue;
      char byte;
      ssize_t nb = recv(clients[i].fd(), &byte, 1, MSG_DONTWAIT);
      if (nb == 0 || (nb == -1 && errno != EAGAIN)) ends[i] = Clock::now();
    }
  }
  return ends;
}

// Each connection that select could not watch is a failed try, the next a pause later: ten
// connecting at once are closed over nine pauses at least, not all at once, while the one
// connection the server watches is served meanwhile.
TEST(Tallymux, ConnectionsThatSelectCannotWatchAreTakenOnlyAPauseApart) {
  Launch launch;
  launch.extraDescriptors = FD_SETSIZE - 5;  // 3 to 1021 taken: the listening socket and one connection fit
  Server server("tallymux", launch);
  Socket first = tcpConnect(server.port);
  EXPECT_EQ(ask(first, "first\n"), "6 bytes received\n");
  std::vector<Socket> beyond;
  for (int i = 0; i < 10; ++i) beyond.push_back(tcpConnect(server.port));
  EXPECT_EQ(ask(first, "during\n"), "7 bytes received\n");
  auto ends = endsOf(beyond, patience);
  ASSERT_TRUE(std::all_of(ends.begin(), ends.end(), [](const auto& end) { return end.has_value(); }))
      << "not every connection beyond the readiness set was closed; " << server.tool.err();
  auto [firstEnd, lastEnd] = std::minmax_element(ends.begin(), ends.end());
  auto span = std::chrono::duration_cast<Duration>(**lastEnd - **firstEnd);
  EXPECT_GE(span, Duration(9 * 90)) << "ten closed within " << span.count() << " ms: no pause between the tries";
}

TEST(Tallymux, ListeningSocketThatSelectCannotWatchEndsAtStartUp) {
  Launch launch;
  launch.extraDescriptors = FD_SETSIZE - 3;
  Outcome outcome = runTool("tallymux", {"0"}, {}, launch);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "descriptor 1024 is too high to watch (FD_SETSIZE is 1024)\n");
  EXPECT_EQ(outcome.out, "");
}

// A connection holds a descriptor: the server raises its soft limit to the hard one at start-up,
// whatever soft limit it was started with.
TEST(Tallyspawn, RaisesItsDescriptorLimitToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  rlim_t hard = std::min<rlim_t>(own.rlim_max, 4096);
  if (hard <= 64) GTEST_SKIP() << "the hard limit on descriptors here is " << hard << ", no more than a soft 64";
  Launch launch;
  launch.descriptorLimit = 64;
  launch.descriptorHardLimit = static_cast<int>(hard);
  Server server("tallyspawn", launch);
  rlimit limit{};
  ASSERT_EQ(prlimit(server.tool.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
  EXPECT_EQ(limit.rlim_max, hard);
}

TEST(Tallyspawn, EveryConnectionHasAThreadThatEndsWithIt) {
  Server server("tallyspawn");
  pid_t pid = server.tool.pid();
  // A first client comes and goes (so that a thread a runtime starts along with the first one
  // is there already): without it, the server has one thread less.
  Socket first = tcpConnect(server.port);
  EXPECT_EQ(ask(first, "hi\n"), "3 bytes received\n");
  long threadsBefore = processStatus(pid, "Threads") - 1;
  first.reset();
  ASSERT_TRUE(waitCondition([&] { return processStatus(pid, "Threads") == threadsBefore; }));
  const std::size_t nbClients = 64;
  std::vector<Socket> clients = connectInOrder(server, nbClients);
  for (const Socket& client : clients) EXPECT_EQ(ask(client, "hi\n"), "3 bytes received\n");
  EXPECT_EQ(processStatus(pid, "Threads"), threadsBefore + static_cast<long>(nbClients));
  clients.clear();
  EXPECT_TRUE(server.waitCount("client disconnected\n", 1 + nbClients));
  EXPECT_TRUE(waitCondition([&] { return processStatus(pid, "Threads") == threadsBefore; }))
      << processStatus(pid, "Threads") << " threads";
  // One client after another: a thread that ends is released, stack and all (one that nobody
  // joined and that was not detached would keep its stack mapped: 64 KiB, 1 MiB in the
  // sanitizer builds, so a hundred of them would show).
  long sizeBefore = processStatus(pid, "VmSize");
  for (std::size_t i = 1; i <= 100; ++i) {
    Socket client = tcpConnect(server.port);
    EXPECT_EQ(ask(client, "hi\n"), "3 bytes received\n");
    client.reset();
    ASSERT_TRUE(server.waitCount("client disconnected\n", 1 + nbClients + i));
  }
  const long allowedKb = underThreadSanitizer || underAddressSanitizer ? 32 * 1024 : 2 * 1024;
  EXPECT_LT(processStatus(pid, "VmSize") - sizeBefore, allowedKb) << "kB";
}

// True while a connection is open and nothing has arrived on it.
bool openAndSilent(const Socket& client) {
  char byte;
  return recv(client.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == -1 && errno == EAGAIN;
}

TEST(Tallyspawn, ConnectionWithoutAThreadWaitsForOneAndTheShortageIsReportedOnce) {
  if (underThreadSanitizer || underAddressSanitizer)
    GTEST_SKIP() << "the sanitizers map memory of their own, and end the process when they cannot";
  Server server("tallyspawn");
  Socket holder = tcpConnect(server.port);
  EXPECT_EQ(ask(holder, "holder\n"), "7 bytes received\n");
  // No room left in its address space for another thread's stack.
  limitAddressSpace(server.tool.pid(),
                    static_cast<unsigned long long>(processStatus(server.tool.pid(), "VmSize")) * 1024);
  Socket first = tcpConnect(server.port);
  sendAll(first.fd(), "first\n");
  Socket second = tcpConnect(server.port);
  sendAll(second.fd(), "second\n");
  // The first is taken and waits for its thread, the second in the backlog; tried again and again,
  // the shortage is told once.
  const std::string failure = "cannot create thread\n";
  ASSERT_TRUE(server.tool.waitError(failure)) << server.tool.err();
  EXPECT_FALSE(server.tool.waitError([&](const std::string& err) { return err != failure; }, briefly))
      << server.tool.err();
  EXPECT_TRUE(openAndSilent(first));
  EXPECT_TRUE(openAndSilent(second));
  EXPECT_EQ(ask(holder, "served on\n"), "10 bytes received\n");
  // The holder leaves, and its thread's room goes to the first; the second is short of one again.
  holder.reset();
  EXPECT_EQ(receiveCounting(first.fd(), 6), "6 bytes received\n");
  ASSERT_TRUE(server.tool.waitError([&](const std::string& err) { return countOf(err, failure) == 2; }))
      << server.tool.err();
  auto reports = shortageReports(server.tool.err(), failure, "pthread_create");
  ASSERT_TRUE(reports.has_value()) << server.tool.err();
  ASSERT_EQ(reports->size(), 1u) << server.tool.err();
  EXPECT_GE(reports->front(), 2) << "tried while the shortage lasted";
  EXPECT_TRUE(openAndSilent(second));
  // A stop during the pause between tries ends the server by the signal, its records out.
  server.tool.signal(SIGTERM);
  EXPECT_EQ(server.tool.waitExit(), 128 + SIGTERM);
  for (const std::string& record : {announcement(first), std::string("first\n\n"), announcement(second)})
    EXPECT_EQ(countOf(server.tool.out(), record), 1u) << record << " in " << server.tool.out();
  EXPECT_EQ(countOf(server.tool.out(), "client disconnected\n"), 1u) << server.tool.out();
}

// True when one of a process's threads waits in a poll for room to send: the first descriptor it
// waits on is watched for writing (read from the process's memory, which a test run as root may).
bool aThreadWaitsToSend(pid_t pid) {
  std::string process = "/proc/" + std::to_string(pid);
  for (const auto& task : std::filesystem::directory_iterator(process + "/task")) {
    std::ifstream call(task.path() / "syscall");
    long number = -1;
    std::string firstArgument;
    if (!(call >> number >> firstArgument) || (number != SYS_ppoll && number != SYS_poll)) continue;
    pollfd watched{};
    std::ifstream memory(process + "/mem", std::ios::binary);
    memory.seekg(static_cast<std::streamoff>(std::stoull(firstArgument, nullptr, 16)));
    if (memory.read(reinterpret_cast<char*>(&watched), sizeof watched) && (watched.events & POLLOUT) != 0) return true;
  }
  return false;
}

// Makes a running server's end of the connection from clientPort hold few unsent bytes, where
// the test may (root); otherwise leaves it as it is.
void shrinkSendBuffer(pid_t pid, int clientPort) {
  int copy = copyOfConnection(pid, clientPort);
  if (copy == -1) return;
  int size = 4096;
  setsockopt(copy, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  close(copy);
}

TEST(Tallyspawn, RecordsComeOutWhileAThreadWaitsToSendToAClientThatDoesNotRead) {
  Launch launch;
  launch.outputFile = scratchPath("records");  // a file, so that printing never waits
  Server server("tallyspawn", launch);
  // A client that sends one byte at a time and never reads: every byte is a chunk whose reply
  // is 19 times as long, so the replies soon fill its receive buffer and the server's send
  // buffer, and its thread waits for room to send. Its receive buffer is fixed, so that it does
  // not grow (16 KB: a few seconds of replies on a busy machine, where 64 KB took a minute), but
  // not tiny: one of a few kilobytes, full of the replies' tiny segments, drops
  // segments that carry the server's acknowledgements too, and both ends then only retransmit.
  Socket deaf(socket(AF_INET, SOCK_STREAM, 0));
  int small = 4096, on = 1, receiveRoom = 16384;
  ASSERT_EQ(setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &receiveRoom, sizeof receiveRoom), 0);
  ASSERT_EQ(setsockopt(deaf.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);  // full soon once not taken
  ASSERT_EQ(setsockopt(deaf.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
  sockaddr_in serverAddr = loopback(server.port);
  ASSERT_EQ(connect(deaf.fd(), reinterpret_cast<sockaddr*>(&serverAddr), sizeof serverAddr), 0);
  ASSERT_TRUE(waitCondition([&] { return readFile(launch.outputFile).find(announcement(deaf)) != std::string::npos; }))
      << "the connection was not taken";
  shrinkSendBuffer(server.tool.pid(), localPort(deaf.fd()));  // a moment rather than a minute to fill
  // On a busy machine the server takes many of the bytes in one receive, whose one reply then
  // counts them all: the buffers fill several times slower than when each byte is a chunk.
  ASSERT_TRUE(waitCondition(
      [&] {
        for (int i = 0; i < 256; ++i) send(deaf.fd(), "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        return aThreadWaitsToSend(server.tool.pid());
      },
      Duration(60000)))
      << "no thread of the server was seen waiting for room to send";
  // Every other thread waits for input and one to send: the process as a whole waits, so a
  // second client's records must be out.
  Socket client = tcpConnect(server.port);
  EXPECT_EQ(ask(client, "hello\n"), "6 bytes received\n");
  const std::string expected = announcement(client) + "hello\n\n";
  EXPECT_TRUE(waitCondition([&] {
    std::ifstream records(launch.outputFile);
    records.seekg(-static_cast<std::streamoff>(4 * expected.size()), std::ios::end);
    std::string tail((std::istreambuf_iterator<char>(records)), std::istreambuf_iterator<char>());
    return tail.find(expected) != std::string::npos;
  })) << "the second client's records are not in the file";
  deaf.reset();
  std::filesystem::remove(launch.outputFile);  // tens of megabytes of the first client's chunks
}

TEST(Tallyspawn, AtItsCeilingNewClientsWaitInTheBacklogUntilAConnectionEnds) {
  // Descriptors for three connections and no more: the server holds three at once.
  Launch launch;
  launch.descriptorLimit = launch.descriptorHardLimit = lowestFreeDescriptor(Server("tallyspawn").tool.pid()) + 3;
  Server server("tallyspawn", launch);
  std::vector<Socket> clients = connectInOrder(server, 3);
  std::vector<Socket> late;
  for (int i = 0; i < 2; ++i) {
    late.push_back(tcpConnect(server.port));  // completed by the system, in the backlog
    sendAll(late.back().fd(), format("late%d\n", i));
  }
  // The three are served on, and their records come out although clients wait in the backlog.
  EXPECT_EQ(ask(clients.front(), "first\n"), "6 bytes received\n");
  EXPECT_EQ(ask(clients.back(), "last\n"), "5 bytes received\n");
  EXPECT_TRUE(server.tool.waitOutput("last\n\n")) << server.tool.out();
  EXPECT_EQ(receiveUntil(late.front().fd(), anything, briefly), "");
  EXPECT_EQ(receiveUntil(late.back().fd(), anything, Duration(0)), "");
  EXPECT_EQ(countOf(server.tool.out(), "new connection"), 3u);
  // Each connection that ends lets one more in, in the order they came.
  clients[1].reset();
  EXPECT_EQ(receiveCounting(late.front().fd(), 6), "6 bytes received\n");
  EXPECT_EQ(receiveUntil(late.back().fd(), anything, briefly), "");
  clients[0].reset();
  EXPECT_EQ(receiveCounting(late.back().fd(), 6), "6 bytes received\n");
  EXPECT_TRUE(server.tool.waitOutput(announcement(late.back()) + "late1\n\n")) << server.tool.out();
  EXPECT_EQ(server.tool.err(), "");  // no failed accept on the way
  EXPECT_TRUE(server.tool.running());
}

TEST(Tallyspawn, AStopWhileItWaitsForRoomAtItsCeilingEndsItByTheSignal) {
  Launch launch;
  launch.descriptorLimit = launch.descriptorHardLimit = lowestFreeDescriptor(Server("tallyspawn").tool.pid()) + 3;
  Server server("tallyspawn", launch);
  std::vector<Socket> clients = connectInOrder(server, 3);
  EXPECT_EQ(ask(clients.back(), "held\n"), "5 bytes received\n");
  Socket late = tcpConnect(server.port);  // in the backlog: the main thread waits for room
  sendAll(late.fd(), "late\n");
  EXPECT_EQ(receiveUntil(late.fd(), anything, briefly), "");
  server.tool.signal(SIGTERM);
  EXPECT_EQ(server.tool.waitExit(), 128 + SIGTERM);
  EXPECT_EQ(server.tool.out(),
            announcement(clients[0]) + announcement(clients[1]) + announcement(clients[2]) + "held\n\n");
}

TEST(Tallyspawn, DescriptorsInheritedAtOrAboveItsLimitTakeNoRoomUnderIt) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  // A limit that leaves room for two connections (9 in a plain build: the server holds 0 to 6;
  // one more under the sanitizers, whose checks open files of their own), and descriptors
  // inherited open at and above it (numbered the limit itself, the next, and far above), which
  // take none of that room.
  int spare = underThreadSanitizer || underAddressSanitizer ? 1 : 0;
  int limit = lowestFreeDescriptor(Server("tallyspawn").tool.pid()) + 2 + spare;
  std::string script =
      format("exec %d</dev/null %d</dev/null 251</dev/null; exec /usr/bin/prlimit --nofile=%d:%d \"$0\" 0", limit,
             limit + 1, limit, limit);
  Tool tool("/bin/bash", {"-c", script, toolPath("tallyspawn")});
  int port = boundPort(tool, SOCK_STREAM);
  ASSERT_NE(port, -1) << tool.err();
  for (int inherited : {limit, limit + 1, 251})
    ASSERT_EQ(descriptorTarget(tool.pid(), inherited), "/dev/null") << inherited << " was not inherited";
  Socket first = tcpConnect(port);
  EXPECT_EQ(ask(first, "first\n"), "6 bytes received\n");
  Socket second = tcpConnect(port);
  EXPECT_EQ(ask(second, "second\n"), "7 bytes received\n") << "a second client waits while the first is open";
  EXPECT_EQ(tool.err(), "");
}

}  // namespace
