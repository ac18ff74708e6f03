// Clients that misbehave: they reset in the middle of a dialog, vanish without a word,
// half-close and keep reading, or send a megabyte at once. No server ends, every well-behaved
// client is answered, and the counts of a large write add up exactly.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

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
    case Misdeed::closeSilently: client.reset(); break;
    case Misdeed::resetSilently: resetConnection(client); break;
    case Misdeed::halfClose: {
      std::string line = crowdLine(2, uniform(1, 255));
      sendAll(client.fd(), line);
      shutdown(client.fd(), SHUT_WR);
      tally.halfClosedAnswered += receiveToEnd(client.fd()) == replyFor(line.size());
      break;
    }
    case Misdeed::count: break;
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
  std::string replies;
  std::thread reader([&] { replies = receiveToEnd(bulk.fd(), Duration(60000)); });
  sendAll(bulk.fd(), megabyte);
  shutdown(bulk.fd(), SHUT_WR);
  int duringBulk = 0;
  if (tool != "tallyone")  // the serial server answers nobody else meanwhile
    for (; duringBulk < 20; ++duringBulk) behave(server.port, tally);
  reader.join();
  auto [nbReplies, counted] = countedBytes(replies);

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
  figure(format("%s faults: %d resets after a line, %d resets amid replies, %d vanished (%d closed, %d reset) "
                "without a word, %d half-closed (%d answered, then closed), 1 megabyte write counted as %ld bytes "
                "in %d replies; %d failed sends survived; %d of %d well-behaved clients answered (%d during the "
                "megabyte); %s",
                tool.c_str(), kinds[0], kinds[1], kinds[2] + kinds[3], kinds[2], kinds[3], kinds[4],
                tally.halfClosedAnswered, counted, nbReplies, failedSends, tally.wellBehavedAnswered,
                tally.wellBehaved, duringBulk, running ? "server still serving" : "SERVER ENDED"));
  EXPECT_TRUE(running) << errors;
  EXPECT_EQ(stopped, 128 + SIGTERM);
  EXPECT_TRUE(servedAfter);
  EXPECT_EQ(tally.wellBehavedAnswered, tally.wellBehaved);
  EXPECT_EQ(tally.halfClosedAnswered, rounds);
  EXPECT_EQ(counted, 1L << 20) << "the replies to a megabyte must count every byte";
  EXPECT_GE(nbReplies, (1 << 20) / 256);
  EXPECT_GT(failedSends, 0) << "the resets never met a reply: the test missed the failed-send path";
  EXPECT_EQ(otherErrors, 0) << errors;
}

INSTANTIATE_TEST_SUITE_P(EveryServer, Faults, ::testing::Values("tallyone", "tallyspawn", "tallymux"), toolName);

}  // namespace
