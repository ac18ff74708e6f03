// The tools when the system behaves as it rarely does, at a moment the test chooses, through a
// stand-in preloaded into the tool (call_stub): a call that fails, and select reporting ready a
// descriptor that has nothing to take, once or at every wait.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

// A tool's launch under the stand-in, its standard error in its output so that the order of
// records and diagnostics shows; the stand-in acts once start() has been called.
struct Stubbed {
  std::string when = scratchPath("stand-in-acts");
  Launch launch;
  explicit Stubbed(const std::vector<std::string>& settings) {
    unlink(when.c_str());  // left by an earlier run
    const char* sanitizerOptions = getenv("ASAN_OPTIONS");
    launch.environment = {
        std::string("LD_PRELOAD=") + CALL_STUB, "STUB_WHEN=" + when,
        // the stand-in is loaded ahead of the sanitizer's runtime, which is harmless here
        std::string("ASAN_OPTIONS=") + (sanitizerOptions ? sanitizerOptions : "") + ":verify_asan_link_order=0"};
    launch.environment.insert(launch.environment.end(), settings.begin(), settings.end());
    launch.errorsWithOutput = true;
  }
  // Starts the stand-in once the tool waits, blocked in its poll or select, so that the call it
  // makes next is one it makes when woken.
  void start(pid_t pid) const {
    EXPECT_TRUE(waitUntilWaiting(pid));
    startNow();
  }
  // Starts it at once, for a tool that is stopped: its next call is one it makes once continued.
  void startNow() const { std::ofstream(when) << "now\n"; }
};

// Whether the lines appear in the text in this order (others may come between them).
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    std::size_t found = text.find(line, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "\"" << line << "\" missing or out of order in:\n" << text;
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

// One line through a server and its reply; true if the reply is the count of the line.
bool answered(Socket& client, const std::string& line) {
  sendAll(client.fd(), line);
  std::string expected = format("%zu bytes received\n", line.size());
  return receiveUntil(client.fd(), [&](const std::string& got) { return got.size() >= expected.size(); }) == expected;
}

std::string announcement(const Socket& client) {
  return format("new connection from 127.0.0.1:%d\n", localPort(client.fd()));
}

// A tool under the stand-in, driven through standard input lines or a server's clients.
struct SpuriousCase {
  const char* tool;
  std::vector<std::string> args;
  int readyFd;  // the descriptor select reports ready with nothing to take
};

[[maybe_unused]] void PrintTo(const SpuriousCase& c, std::ostream* os) { *os << c.tool; }

std::string spuriousCaseName(const ::testing::TestParamInfo<SpuriousCase>& info) { return info.param.tool; }

class SpuriousReadiness : public ::testing::TestWithParam<SpuriousCase> {
 protected:
  // Starts the tool under the stand-in; for a server, two clients connected (descriptors 4 and 5).
  void startTool(const std::vector<std::string>& settings) {
    stub = std::make_unique<Stubbed>(settings);
    tool = std::make_unique<Tool>(GetParam().tool, GetParam().args, stub->launch);
    if (std::string(GetParam().tool) != "tallymux") return;
    int port = boundPort(*tool, SOCK_STREAM);
    ASSERT_GT(port, 0) << tool->out();
    for (Socket* client : {&first, &second}) {
      *client = tcpConnect(port);
      ASSERT_TRUE(tool->waitOutput(announcement(*client))) << tool->out();
    }
    ASSERT_EQ(descriptorTarget(tool->pid(), 5).rfind("socket:", 0), 0u) << "the second client is not on 5";
  }
  // One step of the tool's work that makes a record, and that record seen in its output.
  ::testing::AssertionResult step(int i) {
    std::string line = format("line %d\n", i);
    std::string record;
    if (std::string(GetParam().tool) == "tallymux") {
      if (!answered(second, line)) return ::testing::AssertionFailure() << "no reply to " << line;
      record = line + "\n";
    } else {
      tool->write(line);
      record = "standard input: " + line + "\n";
    }
    if (!tool->waitOutput(record)) return ::testing::AssertionFailure() << "no record of " << line << tool->out();
    return ::testing::AssertionSuccess();
  }
  std::unique_ptr<Stubbed> stub;
  std::unique_ptr<Tool> tool;
  Socket first, second;
};

// A loop that always finds something ready never waits, and so never writes out before a wait:
// its records still come out, one by one, while it goes on.
TEST_P(SpuriousReadiness, ALoopThatNeverWaitsStillWritesEachRecordOut) {
  startTool({"STUB_READY=" + std::to_string(GetParam().readyFd), "STUB_READY_ALWAYS=1"});
  if (HasFatalFailure()) return;
  stub->start(tool->pid());
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(step(i));
}

// A socket reported ready that has nothing sends the tool back to its loop, to serve the others,
// rather than into a wait on that one socket; a connection that had nothing is kept and served.
TEST_P(SpuriousReadiness, ASocketWithNothingToTakeLeavesTheOthersServed) {
  startTool({"STUB_READY=" + std::to_string(GetParam().readyFd)});
  if (HasFatalFailure()) return;
  stub->start(tool->pid());
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(step(i));
  if (std::string(GetParam().tool) != "tallymux") return;
  EXPECT_TRUE(answered(first, "still here\n")) << "the connection reported ready with nothing was not kept";
  EXPECT_EQ(countOf(tool->out(), "client disconnected"), 0u) << tool->out();
}

INSTANTIATE_TEST_SUITE_P(ReadinessLoops, SpuriousReadiness,
                         ::testing::Values(SpuriousCase{"tallymux", {"0"}, 4},          // the first client
                                           SpuriousCase{"multicatch", {"0", "0"}, 3}),  // the text port
                         spuriousCaseName);

// A failure that ends a tool, met while it has records made: a driver brings the tool to the
// failing call and gives the records it made before, in order.
struct EndingCase {
  const char* tool;
  const char* failure;     // STUB_FAIL
  const char* diagnostic;  // the tool's last line
  std::function<std::vector<std::string>(Tool&, const Stubbed&)> drive;
};

[[maybe_unused]] void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.tool; }

std::string endingCaseName(const ::testing::TestParamInfo<EndingCase>& info) { return info.param.tool; }

// A client of a server, connected and answered once ("first"), the stand-in then started.
Socket servedThenStarted(Tool& tool, const Stubbed& stub) {
  Socket client = tcpConnect(boundPort(tool, SOCK_STREAM));
  EXPECT_TRUE(answered(client, "first\n"));
  EXPECT_TRUE(tool.waitOutput("first\n\n"));
  stub.start(tool.pid());
  return client;
}

// A server's client that sends one more line once the stand-in is started.
std::vector<std::string> lineAfterStart(Tool& tool, const Stubbed& stub) {
  Socket client = servedThenStarted(tool, stub);
  sendAll(client.fd(), "second\n");
  EXPECT_TRUE(tool.waitExit().has_value());
  return {announcement(client), "first\n\n", "second\n\n"};
}

// A server's client that leaves once the stand-in is started.
std::vector<std::string> leaveAfterStart(Tool& tool, const Stubbed& stub) {
  Socket client = servedThenStarted(tool, stub);
  std::string announced = announcement(client);
  client.reset();
  EXPECT_TRUE(tool.waitExit().has_value());
  return {announced, "first\n\n", "client disconnected\n"};
}

// Datagrams queued while a receiver is stopped, the stand-in started: the three, then the failure
// of the receive after them.
std::vector<std::string> datagramsAfterStart(Tool& tool, const Stubbed& stub) {
  int port = boundPort(tool, SOCK_DGRAM);
  Socket sender = udpSocket();
  EXPECT_TRUE(waitUntilWaiting(tool.pid()));  // stopped in its wait, not between a look at the stand-in and its call
  tool.signal(SIGSTOP);
  EXPECT_TRUE(waitProcessState(tool.pid(), 'T'));
  std::vector<std::string> records;
  for (int i = 0; i < 3; ++i) {
    std::string text = format("datagram %d", i);
    sendDatagram(sender.fd(), port, text);
    records.push_back(format("from 127.0.0.1:%d : %s\n", localPort(sender.fd()), text.c_str()));
  }
  stub.startNow();
  tool.signal(SIGCONT);
  EXPECT_TRUE(tool.waitExit().has_value());
  return records;
}

// A line on standard input once the stand-in is started.
std::vector<std::string> inputAfterStart(Tool& tool, const Stubbed& stub) {
  EXPECT_GT(boundPort(tool, SOCK_DGRAM, 1), 0);
  stub.start(tool.pid());
  tool.write("typed\n");
  EXPECT_TRUE(tool.waitExit().has_value());
  return {"standard input: typed\n\n"};
}

// A second client once the stand-in is started, the first one served.
std::vector<std::string> secondClientAfterStart(Tool& tool, const Stubbed& stub) {
  Socket first = servedThenStarted(tool, stub);
  Socket second = tcpConnect(boundPort(tool, SOCK_STREAM));
  EXPECT_TRUE(tool.waitExit().has_value());
  return {announcement(first), "first\n\n", announcement(second)};
}

class FailedCall : public ::testing::TestWithParam<EndingCase> {};

TEST_P(FailedCall, EndsTheToolAfterEveryRecordMadeBeforeIt) {
  const EndingCase& c = GetParam();
  Stubbed stub({std::string("STUB_FAIL=") + c.failure});
  Tool tool(c.tool,
            std::string(c.tool) == "multicatch" ? std::vector<std::string>{"0", "0"} : std::vector<std::string>{"0"},
            stub.launch);
  std::vector<std::string> records = c.drive(tool, stub);
  EXPECT_EQ(tool.waitExit(), 1);
  std::string expected;
  for (const std::string& record : records) expected += record;
  EXPECT_EQ(tool.out(), expected + c.diagnostic);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKindOfLoop, FailedCall,
    ::testing::Values(EndingCase{"linecatch", "recvfrom:22:3", "recvfrom: Invalid argument\n", datagramsAfterStart},
                      EndingCase{"multicatch", "pselect:22", "select: Invalid argument\n", inputAfterStart},
                      EndingCase{"tallymux", "pselect:22", "select: Invalid argument\n", lineAfterStart},
                      EndingCase{"tallyone", "accept:22", "accept: Invalid argument\n", leaveAfterStart},
                      EndingCase{"tallyspawn", "ppoll:22", "poll: Invalid argument\n", secondClientAfterStart}),
    endingCaseName);

class FailedSocketOption : public ::testing::TestWithParam<const char*> {};

// The system refuses an option of one accepted connection: that connection is announced, told and
// ended, after every record made before it; the server serves the others on.
TEST_P(FailedSocketOption, EndsOnlyItsConnection) {
  Stubbed stub({"STUB_FAIL=setsockopt:22"});
  Tool server(GetParam(), {"0"}, stub.launch);
  int port = boundPort(server, SOCK_STREAM);
  ASSERT_GT(port, 0) << server.out();
  Socket first = tcpConnect(port);
  ASSERT_TRUE(answered(first, "first\n"));
  ASSERT_TRUE(server.waitOutput("first\n\n"));
  // What the first client sends, its end and the second client all wait for the server together.
  ASSERT_TRUE(waitUntilWaiting(server.pid()));
  server.signal(SIGSTOP);
  ASSERT_TRUE(waitProcessState(server.pid(), 'T'));
  sendAll(first.fd(), "last\n");
  shutdown(first.fd(), SHUT_WR);
  Socket second = tcpConnect(port);
  stub.startNow();
  server.signal(SIGCONT);
  Received refused = receiveUntilClosed(second.fd());
  EXPECT_TRUE(refused.closed) << "the refused connection was not ended: " << refused;
  EXPECT_EQ(refused.bytes, "") << "the refused connection was served";
  Socket third = tcpConnect(port);
  EXPECT_TRUE(answered(third, "third\n"));
  const std::string disconnected = "client disconnected\n";
  // The threads of tallyspawn make their records in any order: all of them, then their order.
  EXPECT_TRUE(server.waitOutput([&](const std::string& out) {
    return out.find("third\n\n") != std::string::npos && countOf(out, disconnected) >= 2;
  })) << server.out();
  EXPECT_TRUE(server.running());
  EXPECT_TRUE(inOrder(server.out(), {announcement(second), "setsockopt: Invalid argument\n", disconnected}));
  EXPECT_TRUE(inOrder(server.out(), {announcement(first), "first\n\n", "last\n\n", disconnected}));
  EXPECT_TRUE(inOrder(server.out(), {announcement(third), "third\n\n"}));
  EXPECT_EQ(countOf(server.out(), disconnected), 2u) << server.out();
  if (std::string(GetParam()) == "tallyone") {  // one connection after another: the whole order is known
    EXPECT_TRUE(inOrder(server.out(), {"last\n\n", disconnected, announcement(second), "setsockopt: Invalid argument\n",
                                       disconnected, announcement(third)}));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryServer, FailedSocketOption, ::testing::Values("tallyone", "tallyspawn", "tallymux"));

// The attributes of tallyspawn's connection threads refused at start-up: the line names the call
// and its error, as every failed call's does.
TEST(FailedStartUpCall, TallyspawnNamesTheThreadAttributeItCouldNotSet) {
  Stubbed stub({"STUB_FAIL=pthread_attr_setstacksize:22"});
  stub.startNow();
  Tool server("tallyspawn", {"0"}, stub.launch);
  EXPECT_EQ(server.waitExit(), 1);
  EXPECT_EQ(server.out(), "pthread_attr_setstacksize: Invalid argument\n");
}

// ---- Limits in time, on a clock the stand-in runs faster or slower than the real one ----

// A client socket with small buffers, connected: a client that floods without reading is held
// back after a little.
Socket smallClient(int port) {
  Socket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int size = 4096;
  setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in addr = loopback(port);
  if (connect(client.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) client.reset();
  return client;
}

// Sends chunks that begin with a zero byte (each recorded as an empty line) without reading,
// until the server takes no more because its replies wait for the client; true once it does.
bool floodUntilHeldBack(const Socket& client, int port, ClientIntake& intake) {
  const std::string chunk = std::string(1, '\0') + std::string(199, 'f');
  int clientPort = localPort(client.fd());
  for (auto until = Clock::now() + patience; Clock::now() < until;) {
    intake.look();
    if (send(client.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) continue;
    if (errno != EAGAIN) return false;
    pollfd writable{client.fd(), POLLOUT, 0};
    // A server merely slow to take the flood has sent every reply already.
    if (poll(&writable, 1, 200) == 0 && bytesAwaitingClient(port, clientPort) > 0) return true;
  }
  return false;
}

std::string toolName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

class ReplyLimit : public ::testing::TestWithParam<const char*> {};

// A client that floods and then takes none of its replies is ended a minute after its system
// last took a byte of them: not before, and not much after (the server looks every 5 s). The
// server's clock runs ten times as fast, so that its minute passes in six seconds.
TEST_P(ReplyLimit, EndsAClientThatTakesNothingAMinuteAfterItsSystemLastTookAByte) {
  constexpr double speed = 10;
  // A small send buffer for the server's end: the flood is held back within a few hundred chunks,
  // long before the server's minute (six real seconds) could pass on a busy machine.
  Stubbed stub({"STUB_CLOCK_SPEED=10", "STUB_SEND_BUFFER=4096"});
  // In a file, which the records of the flood never fill: the server is held back by its replies alone.
  stub.launch.outputFile = scratchPath(std::string(GetParam()) + "-reply-limit.out");
  Tool server(GetParam(), {"0"}, stub.launch);
  int port = boundPort(server, SOCK_STREAM);
  ASSERT_GT(port, 0) << server.err();
  Socket client = smallClient(port);
  ASSERT_NE(client.fd(), -1);
  ClientIntake intake{client.fd()};
  ASSERT_TRUE(floodUntilHeldBack(client, port, intake)) << "the server never stopped taking the flood";
  // From here the server waits for room for its replies and looks at the client's progress; a
  // slow server (under a sanitizer) may first have looked long after the client's last intake.
  auto heldBack = Clock::now();
  bool ended = intake.watchUntil(
      [&] { return readFile(stub.launch.outputFile).find("client disconnected\n") != std::string::npos; },
      Duration(20000));
  auto endedAt = Clock::now();
  auto inServerSeconds = [&](Clock::time_point since) {
    return speed * std::chrono::duration<double>(endedAt - since).count();
  };
  // Measured from the look before the one that saw the last bytes come in: a test starved while
  // the server (its clock ten times as fast) waited must not make the server look early.
  double sinceLastTaken = inServerSeconds(intake.takenAfter), sinceHeldBack = inServerSeconds(heldBack);
  EXPECT_TRUE(ended) << "not ended " << sinceLastTaken << " s (server's time) after its system last took a byte";
  EXPECT_GE(sinceLastTaken, 55.0) << "ended before a minute without progress";
  EXPECT_LE(sinceHeldBack, 80.0) << "ended long after a minute without progress";
  EXPECT_TRUE(server.running());
}

// A client that sends a burst, takes none of the replies and then falls silent: the server handed
// every reply to the system at once (its own buffers are large) and waits for the next chunk,
// looking at the client's progress as it waits (a connection thread's receive times out for
// that, every 5 s of real time: the stand-in speeds the server's clock, not its sockets' timers).
TEST_P(ReplyLimit, EndsAClientThatFallsSilentWithItsRepliesUntaken) {
  constexpr double speed = 10;
  Stubbed stub({"STUB_CLOCK_SPEED=10"});
  stub.launch.outputFile = scratchPath(std::string(GetParam()) + "-silent.out");
  Tool server(GetParam(), {"0"}, stub.launch);
  int port = boundPort(server, SOCK_STREAM);
  ASSERT_GT(port, 0) << server.err();
  Socket client = smallClient(port);
  ASSERT_NE(client.fd(), -1);
  ClientIntake intake{client.fd()};
  // 100 KB in chunks of 100 bytes: some 19 bytes of reply a chunk, far more than its buffer holds.
  for (int i = 0; i < 1000; ++i) sendAll(client.fd(), std::string(99, 's') + "\n");
  bool endedAtAll = intake.watchUntil(
      [&] { return readFile(stub.launch.outputFile).find("client disconnected\n") != std::string::npos; },
      Duration(30000));
  double sinceLastTaken = speed * std::chrono::duration<double>(Clock::now() - intake.takenAfter).count();
  EXPECT_TRUE(endedAtAll) << "not ended 30 s after the client fell silent";
  EXPECT_GE(sinceLastTaken, 55.0) << "ended before a minute (server's time) without progress";
  EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(EveryServer, ReplyLimit, ::testing::Values("tallyone", "tallyspawn", "tallymux"), toolName);

class RecordDelay : public ::testing::TestWithParam<const char*> {};

// However busy a server is, a record waits at most a millisecond to be written out. The server's
// clock runs a hundred times slower here, so that its millisecond lasts a tenth of a real second
// and a limit of a few milliseconds half a second or more: the median of five records must come
// out within three tenths. tallymux, which writes out before each wait, is kept from ever waiting
// (select reports its client ready at every turn); tallyspawn writes out at once a record made
// long after its last write, so each record measured follows one just written out.
TEST_P(RecordDelay, ARecordOfABusyServerWaitsAMillisecondAtMost) {
  const bool neverWaits = std::string(GetParam()) == "tallymux";
  Stubbed stub({"STUB_CLOCK_SPEED=0.01", "STUB_READY=4", "STUB_READY_ALWAYS=1"});  // 4: the client
  Tool server(GetParam(), {"0"}, stub.launch);
  int port = boundPort(server, SOCK_STREAM);
  ASSERT_GT(port, 0) << server.out();
  Socket client = tcpConnect(port);
  ASSERT_TRUE(server.waitOutput(announcement(client))) << server.out();
  if (neverWaits) stub.start(server.pid());
  std::vector<double> delays;
  for (int i = 0; i < 5; ++i) {
    std::string lead = format("just written out %d", i), line = format("measured %d", i);
    if (!neverWaits) {
      ASSERT_TRUE(answered(client, lead));
      ASSERT_TRUE(server.waitOutput(lead + "\n")) << server.out();
    }
    auto sent = Clock::now();
    ASSERT_TRUE(answered(client, line));
    ASSERT_TRUE(server.waitOutput(line + "\n")) << "no record of " << line << ": " << server.out();
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  std::sort(delays.begin(), delays.end());
  EXPECT_LT(delays[2], 300.0) << "the median delay of a record, in real milliseconds (slowest " << delays[4] << ")";
}

INSTANTIATE_TEST_SUITE_P(ConcurrentServers, RecordDelay, ::testing::Values("tallyspawn", "tallymux"), toolName);

}  // namespace
