// The dialog servers under load: many clients at once, the full table of the multiplexed
// server, thousands of short connections, and a client that never reads its replies.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "harness.h"
#include "stress.h"

using namespace harness;
using namespace stress;

namespace {

std::string toolName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

// Waits until the server has printed the end of every connection it announced.
bool allDisconnected(ServerRun& server, std::size_t nbConnections) {
  return waitFileCount(server.outputPath, "client disconnected\n", nbConnections, Duration(60000));
}

// A fresh client answered at once: the server still serves.
bool stillServes(ServerRun& server) {
  Socket client(connectLoopback(server.port));
  return client.fd() != -1 && roundTrip(client.fd(), "still there?\n") == replyFor(13);
}

// Reports a crowd, its round trips and what the server printed for it.
void reportCrowd(const char* what, const char* tool, const CrowdPlan& plan, const CrowdOutcome& crowd,
                 const OutputCheck& printed) {
  figure(format("%s %s: %d clients x %d round trips of 1 to 255 bytes: %d answered exactly, %d refused, %d dropped, "
                "%d wrong, %d lost; output: %d connections, %d chunks, %d clients out of order, %d lines missing, "
                "%d unexpected, at most %d live; round trip median %.0f us, 95th %.0f us; %.1f s",
                tool, what, plan.nbClients, plan.tripsEach, crowd.answered, crowd.refused, crowd.dropped, crowd.wrong,
                crowd.unfinished, printed.connections, printed.chunks, printed.outOfOrder, printed.missing,
                printed.unexpected, printed.mostLive, quantile(crowd.roundTripMicros, 0.5),
                quantile(crowd.roundTripMicros, 0.95), crowd.seconds));
}

// Everything the crowd sent was answered exactly, nothing refused or lost, and the server
// printed every chunk of every connection in order.
void expectCrowdHeld(const CrowdPlan& plan, const CrowdOutcome& crowd, const OutputCheck& printed) {
  EXPECT_EQ(crowd.answered, plan.nbClients * plan.tripsEach);
  EXPECT_EQ(crowd.refused, 0);
  EXPECT_EQ(crowd.dropped, 0);
  EXPECT_EQ(crowd.wrong, 0);
  EXPECT_EQ(crowd.unfinished, 0);
  EXPECT_EQ(printed.connections, plan.nbClients);
  EXPECT_EQ(printed.disconnections, plan.nbClients);
  EXPECT_EQ(printed.chunks, plan.nbClients * plan.tripsEach);
  EXPECT_EQ(printed.outOfOrder, 0);
  EXPECT_EQ(printed.missing, 0);
  EXPECT_EQ(printed.unexpected, 0);
}

// All clients of a crowd connected at once, each making its round trips: checks and reports
// what they got and what the server printed.
OutputCheck holdCrowd(ServerRun& server, const char* what, int nbClients, int tripsEach) {
  CrowdPlan plan;
  plan.nbClients = nbClients;
  plan.tripsEach = tripsEach;
  plan.maxOpen = nbClients;
  plan.gathered = std::min(nbClients, 256);  // connected at once, however slow the machine
  plan.deadline = Duration(120000);
  CrowdOutcome crowd = runCrowd(server.port, plan);
  EXPECT_TRUE(allDisconnected(server, static_cast<std::size_t>(nbClients)));
  OutputCheck printed = checkServerOutput(server.output(), crowd);
  reportCrowd(what, server.name.c_str(), plan, crowd, printed);
  expectCrowdHeld(plan, crowd, printed);
  EXPECT_GE(printed.mostLive, plan.gathered) << "the clients were not all connected at once";
  EXPECT_TRUE(stillServes(server));
  EXPECT_TRUE(server.tool.running()) << server.tool.err();
  EXPECT_EQ(server.tool.err(), "");
  return printed;
}

class ServerLoad : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() { raiseDescriptorLimit(4096); }
};

TEST_P(ServerLoad, Holds256ClientsAtOnce) {
  SKIP_UNLESS_BUILT(GetParam());
  ServerRun server(GetParam());
  holdCrowd(server, "load", 256, 300);
}

INSTANTIATE_TEST_SUITE_P(ConcurrentServers, ServerLoad, ::testing::Values("tallyspawn", "tallymux"), toolName);

TEST(FullTable, ServesTheExtraClientsOnceOthersLeave) {
  SKIP_UNLESS_BUILT("tallymux");
  raiseDescriptorLimit(4096);
  ServerRun server("tallymux");
  OutputCheck printed = holdCrowd(server, "full table", 260, 100);
  EXPECT_EQ(printed.mostLive, 256) << "the table holds 256 connections, and was full";
}

// What a server holds once its thread count has stayed the same for a while (threads of
// connections that have ended are gone, a sanitizer's own have started), or at the deadline.
Holdings steady(pid_t pid) {
  auto until = Clock::now() + Duration(10000);
  Holdings now = holdings(pid);
  for (int same = 0; same < 10 && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling interval, not a synchronisation
    Holdings next = holdings(pid);
    same = next.threads == now.threads ? same + 1 : 0;
    now = next;
  }
  return now;
}

#ifndef TOOLS_INSTRUMENTED
#define TOOLS_INSTRUMENTED 0
#endif
// Built with a sanitizer, whose bookkeeping makes resident memory no measure of the tools' own.
constexpr bool instrumented = TOOLS_INSTRUMENTED;

class Churn : public ::testing::TestWithParam<const char*> {};

TEST_P(Churn, ThousandsOfShortConnectionsLeaveNothingBehind) {
  SKIP_UNLESS_BUILT(GetParam());
  ServerRun server(GetParam());
  CrowdPlan plan;
  plan.tripsEach = 1;
  plan.maxOpen = 8;  // within the listening backlog, so that no connection waits for a retry
  plan.nbClients = 200;
  CrowdOutcome warmUp = runCrowd(server.port, plan);
  ASSERT_EQ(warmUp.answered, plan.nbClients);
  ASSERT_TRUE(allDisconnected(server, 200));
  Holdings before = steady(server.tool.pid());
  plan.nbClients = 3000;
  plan.deadline = Duration(120000);
  CrowdOutcome churn = runCrowd(server.port, plan);
  EXPECT_TRUE(allDisconnected(server, 3200));
  Holdings after = steady(server.tool.pid());
  long margin = std::max(512L, before.residentKiB / 20);
  figure(format("%s churn: %d connect, one line, close cycles in %.1f s, %d answered, %d refused, %d dropped; "
                "threads %d -> %d, descriptors %d -> %d, resident %ld -> %ld KiB (%s)",
                GetParam(), plan.nbClients, churn.seconds, churn.answered, churn.refused, churn.dropped,
                before.threads, after.threads, before.descriptors, after.descriptors, before.residentKiB,
                after.residentKiB,
                instrumented ? "not compared: a sanitizer keeps freed memory and records of ended threads"
                             : format("margin %ld KiB", margin).c_str()));
  EXPECT_EQ(churn.answered, plan.nbClients);
  EXPECT_EQ(churn.refused + churn.dropped + churn.wrong + churn.unfinished, 0);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.descriptors, before.descriptors);
  if (!instrumented) {
    EXPECT_LE(after.residentKiB, before.residentKiB + margin);
  }
  EXPECT_TRUE(stillServes(server));
  EXPECT_EQ(server.tool.err(), "");
}

INSTANTIATE_TEST_SUITE_P(EveryServer, Churn, ::testing::Values("tallyone", "tallyspawn", "tallymux"), toolName);

// A client that sends lines without pause and never reads: it stops once the server, whose
// replies it leaves unread, stops taking its lines, or once the server cuts it off.
struct NonReader {
  explicit NonReader(int port) : connection(connectLoopback(port)), flood([this] { sendWithoutReading(); }) {}
  ~NonReader() {
    stop = true;
    flood.join();
  }
  void sendWithoutReading() {
    const std::string line = std::string(199, 'f') + "\n";
    auto until = Clock::now() + Duration(5000);
    while (!stop && Clock::now() < until) {
      ssize_t nb = send(connection.fd(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (nb > 0) {
        sent += nb;
        lastSend = Clock::now().time_since_epoch().count();
        continue;
      }
      if (nb == -1 && errno != EAGAIN) {
        cutOff = true;
        return;
      }
      pollfd writable{connection.fd(), POLLOUT, 0};
      poll(&writable, 1, 10);
    }
  }
  // Waits until its lines have stopped going out for a while, or a few seconds have passed.
  bool waitHeldBack() {
    auto until = Clock::now() + Duration(5000);
    while (Clock::now() < until) {
      auto idle = Clock::now() - Clock::time_point(Clock::duration(lastSend.load()));
      if (lastSend != 0 && idle > Duration(300)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling interval, not a synchronisation
    }
    return false;
  }
  Socket connection;
  std::atomic<bool> stop = false, cutOff = false;
  std::atomic<long> sent = 0;
  std::atomic<Clock::rep> lastSend = 0;
  std::thread flood;
};

// Round trips of a well-behaved client, each given a time at most: their times, until the first
// that goes unanswered.
std::vector<double> wellBehavedTrips(int port, int count, bool& stalled, Duration patience = Duration(3000)) {
  std::vector<double> micros;
  stalled = false;
  Socket client(connectLoopback(port));
  for (int trip = 0; trip < count && client.fd() != -1; ++trip) {
    std::string line = crowdLine(0, uniform(10, 200));
    auto start = Clock::now();
    if (roundTrip(client.fd(), line, patience) != replyFor(line.size())) {
      stalled = true;
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return micros;
}

struct Server {
  const char* tool;
  bool serial;  // serves one client at a time: nobody else is answered while the non-reader stays
};

std::string serverName(const ::testing::TestParamInfo<Server>& info) { return info.param.tool; }

// Shows a server by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const Server& server, std::ostream* os) { *os << server.tool; }

class NeverReads : public ::testing::TestWithParam<Server> {};

TEST_P(NeverReads, OthersRoundTripWhileAClientFloodsWithoutReading) {
  const Server& tested = GetParam();
  SKIP_UNLESS_BUILT(tested.tool);
  ServerRun server(tested.tool, "/dev/null");  // tens of megabytes of chunks nobody reads
  bool stalled = false;
  std::vector<double> before = wellBehavedTrips(server.port, 50, stalled);
  ASSERT_FALSE(stalled);
  bool heldBack, cutOff;
  long flooded;
  std::vector<double> during;
  {
    NonReader nonReader(server.port);
    heldBack = nonReader.waitHeldBack();
    // The serial server is not expected to answer: a second is enough to see that.
    during = wellBehavedTrips(server.port, 50, stalled, Duration(tested.serial ? 1000 : 3000));
    flooded = nonReader.sent;
    cutOff = nonReader.cutOff;
  }  // the non-reader leaves with its replies unread
  auto leftAt = Clock::now();
  bool servedAfter = stillServes(server);
  double afterMillis = std::chrono::duration<double, std::milli>(Clock::now() - leftAt).count();
  std::string whileItStays =
      stalled ? format("NO REPLY after %zu trips%s", during.size(), tested.serial ? " (serial server)" : "")
              : format("median %.0f us, slowest %.0f us over %zu trips", quantile(during, 0.5),
                       quantile(during, 1.0), during.size());
  figure(format("%s with a client that sends 200-byte lines and never reads: it sent %.1f MB, %s; a well-behaved "
                "client's round trip: median %.0f us before, %s while it stays; %s %.0f ms after it left",
                tested.tool, static_cast<double>(flooded) / 1e6,
                cutOff ? "then the server closed its connection"
                       : heldBack ? "then the server took no more of its lines" : "and was never held back",
                quantile(before, 0.5), whileItStays.c_str(), servedAfter ? "served again" : "NOT served",
                afterMillis));
  if (!tested.serial) {
    EXPECT_FALSE(stalled) << "one client that never reads must not hold up the others";
  }
  EXPECT_TRUE(servedAfter) << "the server must serve others once the non-reader has gone";
  EXPECT_TRUE(server.tool.running()) << server.tool.err();
}

INSTANTIATE_TEST_SUITE_P(EveryServer, NeverReads,
                         ::testing::Values(Server{"tallyone", true}, Server{"tallyspawn", false},
                                           Server{"tallymux", false}),
                         serverName);

}  // namespace
