// Clients that misbehave: they reset in the middle of a dialog, vanish without a word,
// half-close and keep reading, or send a megabyte at once. No server ends, every well-behaved
// client is answered, and the counts of a large write add up exactly.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.h"
#include "stress.h"

using namespace harness;
using namespace stress;

namespace {

std::string toolName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

enum class Misdeed { resetAfterLine, resetMidReplies, closeSilently, resetSilently, halfClose, count };

// How the misbehaving clients went, and how the well-behaved ones were served.
struct FaultTally {
  int misdeeds[static_cast<int>(Misdeed::count)] = {};
  int halfClosedAnswered = 0;
  int wellBehaved = 0, wellBehavedAnswered = 0;
};

// One misbehaving client; a half-closing one checks that it got its reply and then the end.
void misbehave(int port, Misdeed misdeed, FaultTally& tally) {
  Socket client(connectLoopback(port));
  ASSERT_NE(client.fd(), -1) << "connect refused";
  ++tally.misdeeds[static_cast<int>(misdeed)];
  switch (misdeed) {
    case Misdeed::resetAfterLine:
      sendAll(client.fd(), crowdLine(1, uniform(1, 255)));
      resetConnection(client);
      break;
    case Misdeed::resetMidReplies:  // the server is still answering the pieces when the reset comes
      sendAll(client.fd(), std::string(64 * 1024, 'r'));
      resetConnection(client);
      break;
    case Misdeed::closeSilently:
      client.reset();
      break;
    case Misdeed::resetSilently:
      resetConnection(client);
      break;
    case Misdeed::halfClose: {
      std::string line = crowdLine(2, uniform(1, 255));
      sendAll(client.fd(), line);
      shutdown(client.fd(), SHUT_WR);
      Received answer = receiveUntilClosed(client.fd());
      tally.halfClosedAnswered += answer.closed && answer.bytes == replyFor(line.size());
      break;
    }
    case Misdeed::count:
      break;
  }
}

// A well-behaved client: a few round trips, each answered exactly.
void behave(int port, FaultTally& tally) {
  Socket client(connectLoopback(port));
  ++tally.wellBehaved;
  bool answered = client.fd() != -1;
  for (int trip = 0; trip < 3 && answered; ++trip) {
    std::string line = crowdLine(3, uniform(1, 255));
    answered = roundTrip(client.fd(), line) == replyFor(line.size());
  }
  tally.wellBehavedAnswered += answered;
}

// The replies to one large write: how many, and the bytes they count; -1 if one is malformed.
std::pair<int, long> countedBytes(const std::string& replies) {
  std::istringstream lines(replies);
  std::string line;
  int nbReplies = 0;
  long total = 0;
  while (std::getline(lines, line)) {
    int nb = 0;
    if (sscanf(line.c_str(), "%d", &nb) != 1 || nb < 1 || nb > 256 || replyFor(nb) != line + "\n") return {-1, -1};
    ++nbReplies;
    total += nb;
  }
  return {nbReplies, total};
}

class Faults : public ::testing::TestWithParam<const char*> {};

TEST_P(Faults, NoServerEndsAndWellBehavedClientsAreAnswered) {
  const std::string tool = GetParam();
  SKIP_UNLESS_BUILT(tool);
  ServerRun server(tool);
  FaultTally tally;
  constexpr int rounds = 150;
  for (int round = 0; round < rounds && server.tool.running(); ++round) {
    std::vector<Misdeed> order{Misdeed::resetAfterLine, Misdeed::resetMidReplies, Misdeed::closeSilently,
                               Misdeed::resetSilently, Misdeed::halfClose};
    std::shuffle(order.begin(), order.end(), randomness());
    for (Misdeed misdeed : order) misbehave(server.port, misdeed, tally);
    behave(server.port, tally);
  }

  // A megabyte in one write, with zero bytes in it, while well-behaved clients come and go.
  std::string megabyte(1 << 20, '\0');
  for (char& byte : megabyte) byte = static_cast<char>(uniform(0, 40) == 0 ? 0 : uniform('a', 'z'));
  Socket bulk(connectLoopback(server.port));
  ASSERT_NE(bulk.fd(), -1);
  Received ending;
  std::thread reader([&] { ending = receiveUntilClosed(bulk.fd(), Duration(60000)); });
  sendAll(bulk.fd(), megabyte);
  shutdown(bulk.fd(), SHUT_WR);
  int duringBulk = 0;
  if (tool != "tallyone")  // the serial server answers nobody else meanwhile
    for (; duringBulk < 20; ++duringBulk) behave(server.port, tally);
  reader.join();
  auto [nbReplies, counted] = countedBytes(ending.bytes);

  bool running = server.tool.running();
  bool servedAfter = running && (behave(server.port, tally), tally.wellBehavedAnswered == tally.wellBehaved);
  std::optional<int> stopped = server.tool.stop();  // and so collects all it wrote on standard error
  std::string errors = server.tool.err();
  int failedSends = static_cast<int>(countOf(errors, "send: "));
  std::istringstream errorLines(errors);
  std::string errorLine;
  int otherErrors = 0;
  while (std::getline(errorLines, errorLine))
    otherErrors += errorLine.rfind("send: ", 0) != 0 && errorLine.rfind("accept: ", 0) != 0;

  auto kinds = tally.misdeeds;
  figure(
      format("%s faults: %d resets after a line, %d resets amid replies, %d vanished (%d closed, %d reset) "
             "without a word, %d half-closed (%d answered, then closed), 1 megabyte write counted as %ld bytes "
             "in %d replies; %d failed sends survived; %d of %d well-behaved clients answered (%d during the "
             "megabyte); %s",
             tool.c_str(), kinds[0], kinds[1], kinds[2] + kinds[3], kinds[2], kinds[3], kinds[4],
             tally.halfClosedAnswered, counted, nbReplies, failedSends, tally.wellBehavedAnswered, tally.wellBehaved,
             duringBulk, running ? "server still serving" : "SERVER ENDED"));
  EXPECT_TRUE(running) << errors;
  EXPECT_EQ(stopped, 128 + SIGTERM);
  EXPECT_TRUE(servedAfter);
  EXPECT_EQ(tally.wellBehavedAnswered, tally.wellBehaved);
  EXPECT_EQ(tally.halfClosedAnswered, rounds);
  EXPECT_EQ(counted, 1L << 20) << "the replies to a megabyte must count every byte";
  EXPECT_GE(nbReplies, (1 << 20) / 256);
  EXPECT_TRUE(ending.closed) << "the megabyte's connection, half-closed by its client, was not ended";
  EXPECT_GT(failedSends, 0) << "the resets never met a reply: the test missed the failed-send path";
  EXPECT_EQ(otherErrors, 0) << errors;
}

INSTANTIATE_TEST_SUITE_P(EveryServer, Faults, ::testing::Values("tallyone", "tallyspawn", "tallymux"), toolName);

// A loopback client that floods a server until held back: with small buffers and segments (held
// back after a few megabytes), or with its system's own.
Flood floodFromLoopback(int port, bool smallBuffers = true) {
  return harness::floodUntilHeldBack(Socket(smallBuffers ? connectSmall(port) : connectLoopback(port)), port);
}

double secondsSince(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

class StalledReply : public ::testing::TestWithParam<const char*> {};

// A client that stops reading holds its connection only until its reply has made no progress
// for a minute; one that is merely idle, for as long as it likes.
TEST_P(StalledReply, EndsItsConnectionAfterAMinuteWhileAnIdleClientStays) {
  const std::string tool = GetParam();
  SKIP_UNLESS_BUILT(tool);
  const bool serial = tool == "tallyone";
  ServerRun server(tool);
  // The serial server's idle client would be the one it serves: it idles on a server of its own.
  std::unique_ptr<ServerRun> idleServer =
      serial ? std::make_unique<ServerRun>(tool, scratchPath("idle-" + tool + ".out")) : nullptr;
  ServerRun& idleHost = serial ? *idleServer : server;
  Socket idle(connectLoopback(idleHost.port));
  ASSERT_EQ(roundTrip(idle.fd(), "idle\n"), replyFor(5));
  auto idleSince = Clock::now();

  auto floodStart = Clock::now();
  Flood flood = floodFromLoopback(server.port);
  ASSERT_TRUE(flood.heldBack) << "the server never stopped taking the flood";
  Socket other(connectLoopback(server.port));
  if (serial) sendAll(other.fd(), "waiting\n");  // answered once the stalled client is gone
  // Its connection ends either at a send that made no progress ("send: Connection timed out"), or,
  // when its last replies were all handed to the system (a slow server may still have been taking
  // the flood), quietly at a wait for its next chunk; the system may go on offering those replies
  // for a while after. Either way it is the server's first "client disconnected".
  const std::string timedOut = "send: Connection timed out\n";
  auto ended = [&] { return countOf(server.output(), "client disconnected\n") > 0; };
  // Meanwhile a well-behaved client makes a round trip every tenth of a second.
  std::vector<double> trips;
  bool otherStalled = false;
  auto deadline = flood.lastSent + Duration(90000);
  WaitNotice notice(tool + " to end the connection whose replies stalled (after a minute)");
  for (;;) {
    notice.tick();
    server.tool.waitError(timedOut, Duration(100));
    if (ended() || Clock::now() >= deadline) break;
    if (serial) continue;
    auto start = Clock::now();
    if (roundTrip(other.fd(), "other\n", Duration(3000)) != replyFor(6)) {
      otherStalled = true;
      break;
    }
    trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  double sinceStart = secondsSince(floodStart), stalledFor = secondsSince(flood.lastSent);
  bool endedAtSend = countOf(server.tool.err(), timedOut) == 1;
  bool endedAtAll = ended();
  auto waitingStart = Clock::now();
  bool waitingAnswered = !serial || receiveUntil(other.fd(), [](const std::string& got) {
                                      return got.find('\n') != std::string::npos;
                                    }) == replyFor(8);
  double waitedSeconds = serial ? stalledFor + secondsSince(waitingStart) : 0;

  // The idle client has been idle for longer than a dead peer takes to be found, and is served.
  auto idleLeft = std::chrono::duration_cast<Duration>(idleSince + Duration(70000) - Clock::now());
  bool idleDropped = waitSaying(tool + " to keep an idle client for 70 s", idleLeft, [&](Duration slice) {
    return waitFileCount(idleHost.outputPath, "client disconnected\n", serial ? 1 : 2, slice);
  });
  bool idleServed = roundTrip(idle.fd(), "still\n") == replyFor(6);
  double idleSeconds = secondsSince(idleSince);

  figure(format(
      "%s with a client that floods (%.2f MB) and then reads nothing: %s %.1f s after its last line "
      "went in (%.1f s after it connected); %s; an idle client %s after %.0f s idle",
      tool.c_str(), static_cast<double>(flood.sent) / 1e6,
      endedAtSend  ? "its connection ended with \"send: Connection timed out\""
      : endedAtAll ? "its connection ended quietly, its replies all with the system"
                   : "NOT ENDED",
      stalledFor, sinceStart,
      serial
          ? format("the next client, waiting meanwhile (serial server), answered after %.1f s", waitedSeconds).c_str()
          : format("a well-behaved client's %zu round trips meanwhile: median %.0f us, slowest %.0f us%s", trips.size(),
                   quantile(trips, 0.5), quantile(trips, 1.0), otherStalled ? ", then NO REPLY" : "")
                .c_str(),
      idleServed && !idleDropped ? "served" : "NOT SERVED", idleSeconds));
  EXPECT_TRUE(endedAtAll) << server.tool.err();
  EXPECT_GE(sinceStart, 55.0) << "ended before its replies had stalled for a minute";
  EXPECT_LE(stalledFor, 80.0);
  EXPECT_FALSE(otherStalled);
  EXPECT_TRUE(waitingAnswered);
  EXPECT_FALSE(idleDropped);
  EXPECT_TRUE(idleServed);
  EXPECT_TRUE(server.tool.running());
}

INSTANTIATE_TEST_SUITE_P(EveryServer, StalledReply, ::testing::Values("tallyone", "tallyspawn", "tallymux"), toolName);

// A server with one client, which has flooded it until held back and then reads slowly.
class SlowReader : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_BUILT(std::string(GetParam()));
    server = std::make_unique<ServerRun>(GetParam());
    reader = std::make_unique<SlowReading>(floodFromLoopback(server->port));
    ASSERT_TRUE(reader->flood.heldBack) << "the server never stopped taking the flood";
  }
  // The end of its only connection.
  bool ended() const { return countOf(server->output(), "client disconnected\n") > 0; }
  std::unique_ptr<ServerRun> server;
  std::unique_ptr<SlowReading> reader;
};

// A slow reader keeps its connection however long it reads, longer than the minute a client that
// takes nothing is given: 600 bytes every 2 s, 300 B/s. Its system lets more in only as its reads
// free whole pieces of what it holds, and it may hold all of it as one piece (the system merges
// small ones when its buffer is full): with this client's 8 KB buffer, that is once in 25 s. It
// reads on past 75 s until its system has taken more twice.
TEST_P(SlowReader, IsKeptWhileItReads) {
  const std::string tool = GetParam();
  WaitNotice notice(tool + " to keep a client that reads 600 bytes every 2 s, for 75 s or more");
  auto start = Clock::now();
  reader->readFor(Duration(75000), 600, Duration(2000), notice, [&] { return ended(); }, 2, Duration(150000));
  bool kept = !reader->closed && !ended();
  figure(
      format("%s with a client that reads 600 bytes every 2 s: %s after %.0f s (%ld bytes read, its system "
             "took more %d times)",
             tool.c_str(), kept ? "kept" : "CUT", secondsSince(start), reader->taken, reader->intakes()));
  server->tool.waitError("\n", Duration(100));
  EXPECT_TRUE(kept) << server->tool.err();
  EXPECT_GE(reader->intakes(), 2)
      << "the client's system took more once at most while it read: too little progress to be seen";
  EXPECT_TRUE(server->tool.running());
}

// A reader that stops reading is ended a minute after its system last took a byte of its replies
// (the last window its reads opened), not a minute after the server began to wait for it: it
// reads 2,000 bytes every 2 s for 20 s first, and on until its system has taken more twice.
TEST_P(SlowReader, IsEndedAMinuteAfterItsSystemLastTookAByte) {
  const std::string tool = GetParam();
  WaitNotice notice(tool + " to end a client that read for 20 s or more, then nothing (after a minute)");
  auto watching = [&] {
    notice.tick();
    return ended();
  };
  auto start = Clock::now();
  reader->readFor(Duration(20000), 2000, Duration(2000), notice, [&] { return ended(); }, 2, Duration(60000));
  double readSeconds = secondsSince(start);
  reader->intake.watchUntil(watching, Duration(2000));  // what its last read's window brought
  reader->intake.watchUntil(
      watching, std::chrono::duration_cast<Duration>(reader->intake.lastTaken + Duration(90000) - Clock::now()));
  double endedAfter = secondsSince(reader->intake.takenAfter);  // the bytes came in after it
  figure(
      format("%s with a client that read 2,000 bytes every 2 s for %.0f s (its system took more %d times), then "
             "nothing: %s %.1f s after its system last took a byte",
             tool.c_str(), readSeconds, reader->intakes(), ended() ? "ended" : "NOT ENDED", endedAfter));
  server->tool.waitError("\n", Duration(100));
  EXPECT_GE(reader->intakes(), 2)
      << "the client's system took more once at most while it read: too little progress to be seen";
  EXPECT_TRUE(ended()) << server->tool.err();
  EXPECT_GE(endedAfter, 55.0) << server->tool.err();
  // The server notes progress at the look that sees it, every 5 s: 60 to 65 s, and what a starved
  // machine adds (71 s seen under the sanitizers on two busy cores).
  EXPECT_LE(endedAfter, 80.0);
  // Told when a reply still waited for room in the server, quiet when the system held them all.
  EXPECT_TRUE(server->tool.err() == "" || server->tool.err() == "send: Connection timed out\n") << server->tool.err();
  EXPECT_TRUE(server->tool.running());
}

INSTANTIATE_TEST_SUITE_P(EveryServer, SlowReader, ::testing::Values("tallyone", "tallyspawn", "tallymux"), toolName);

// A slow reader with its system's own buffers, as most clients have: on loopback its system
// takes more only once its reads have freed about a segment, 64 KiB, so that is what it must read
// within the minute to be kept; less is as if it read nothing.
class SlowReaderOfDefaultBuffers : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_BUILT(std::string(GetParam()));
    server = std::make_unique<ServerRun>(GetParam());
    reader = std::make_unique<SlowReading>(floodFromLoopback(server->port, false));
    ASSERT_TRUE(reader->flood.heldBack) << "the server never stopped taking the flood";
  }
  bool ended() const { return countOf(server->output(), "client disconnected\n") > 0; }
  std::unique_ptr<ServerRun> server;
  std::unique_ptr<SlowReading> reader;
};

TEST_P(SlowReaderOfDefaultBuffers, IsKeptWhenItsReadsFreeASegmentWithinTheMinute) {
  const std::string tool = GetParam();
  WaitNotice notice(tool + " to keep a client of default buffers that reads 96 KiB every 20 s, for 75 s");
  auto start = Clock::now();
  reader->readFor(Duration(75000), 96 * 1024, Duration(20000), notice, [&] { return ended(); });
  bool kept = !reader->closed && !ended();
  figure(format("%s with a client of default buffers that reads 96 KiB every 20 s: %s after %.0f s (%ld bytes read, "
                "its system took more %d times)",
                tool.c_str(), kept ? "kept" : "CUT", secondsSince(start), reader->taken, reader->intakes()));
  EXPECT_TRUE(kept) << server->tool.err();
  EXPECT_TRUE(server->tool.running());
}

// 4 KiB every 20 s frees a segment in 320 s at the soonest: the client reads on, and is ended a
// minute after its system last took a byte, whenever that was.
TEST_P(SlowReaderOfDefaultBuffers, IsEndedWhenItsReadsFreeLessThanASegmentWithinTheMinute) {
  const std::string tool = GetParam();
  WaitNotice notice(tool + " to end a client of default buffers that reads 4 KiB every 20 s (after a minute)");
  auto start = Clock::now();
  reader->readFor(Duration(150000), 4 * 1024, Duration(20000), notice, [&] { return ended(); });
  double endedAfter = secondsSince(reader->intake.lastTaken);  // the bytes came in before it
  double endedAtLeast = secondsSince(reader->intake.takenAfter);  // and after this
  figure(format("%s with a client of default buffers that reads 4 KiB every 20 s: %s after %.0f s (%ld bytes read, "
                "its system took more %d times), %.1f s after its system last took a byte",
                tool.c_str(), ended() ? "ended" : "NOT ENDED", secondsSince(start), reader->taken, reader->intakes(),
                endedAfter));
  EXPECT_TRUE(ended()) << "reads of 4 KiB every 20 s kept it for 150 s; " << server->tool.err();
  EXPECT_GT(reader->taken, 0) << "the client never read: nothing shown";
  // Not sooner than a minute. How much later, the test above bounds, where the client's system
  // takes more while the server waits; here the last bytes came with the flood (72 s seen under
  // ThreadSanitizer on two busy cores).
  EXPECT_GE(endedAtLeast, 55.0);
  EXPECT_TRUE(server->tool.running());
}

INSTANTIATE_TEST_SUITE_P(EveryServer, SlowReaderOfDefaultBuffers,
                         ::testing::Values("tallyone", "tallyspawn", "tallymux"), toolName);

// A client that keeps sending and never reads: it never lets a wait of the server time out, so
// its look at what the client has taken comes with its chunks. Its system takes replies until
// its small buffer is full (a few seconds), then nothing; the server ends it a minute after.
class SendingNonReader : public ::testing::TestWithParam<const char*> {};

TEST_P(SendingNonReader, IsEndedAMinuteAfterItsSystemLastTookAByte) {
  const std::string tool = GetParam();
  SKIP_UNLESS_BUILT(tool);
  ServerRun server(tool);
  Socket client(connectSmall(server.port));
  ASSERT_NE(client.fd(), -1);
  ClientIntake intake{client.fd()};
  auto ended = [&] { return countOf(server.output(), "client disconnected\n") > 0; };
  const std::string chunk(256, 's');
  long sent = 0;
  bool refused = false;
  WaitNotice notice(tool + " to end a client that sends 256 bytes every 0.1 s and reads nothing (after a minute)");
  auto start = Clock::now();
  while (!ended() && !refused && Clock::now() < start + Duration(120000)) {
    notice.tick();
    ssize_t nb = send(client.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (nb > 0) sent += nb;
    refused = nb == -1 && errno != EAGAIN && errno != EWOULDBLOCK;  // the server reset it
    intake.watchUntil(ended, Duration(100));
  }
  double endedAfter = secondsSince(intake.lastTaken);
  double endedAtLeast = secondsSince(intake.takenAfter);
  figure(format("%s with a client that sends 256 bytes every 0.1 s and reads nothing: %s after %.0f s (%ld bytes "
                "sent), %.1f s after its system last took a byte",
                tool.c_str(), ended() ? "ended" : "NOT ENDED", secondsSince(start), sent, endedAfter));
  EXPECT_TRUE(ended()) << "kept for 120 s; " << server.tool.err();
  EXPECT_GE(endedAtLeast, 55.0);
  EXPECT_LE(endedAfter, 80.0);
  EXPECT_TRUE(server.tool.running());
}

INSTANTIATE_TEST_SUITE_P(EveryServer, SendingNonReader, ::testing::Values("tallyone", "tallyspawn", "tallymux"),
                         toolName);

}  // namespace
