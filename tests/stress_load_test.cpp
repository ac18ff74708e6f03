// The dialog servers under load: many clients at once, the full table of the multiplexed
// server, thousands of short connections, and a client that never reads its replies.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <ostream>
#include <thread>
#include <tuple>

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

// A client that uploads 200-byte lines without reading its replies, from a thread of its own, until
// the server holds it back (takes no more for a while). One that reconnects stays held back for
// longer than one stalled send used to be allowed, or until the server cuts it off, then closes
// (its unread replies turn the close into a reset) and starts again.
struct Uploader {
  Uploader(int port, bool reconnects) : port(port), reconnects(reconnects), flood([this] { run(); }) {}
  ~Uploader() {
    stop = true;
    if (flood.joinable()) flood.join();
  }
  void run() {
    do {
      Socket connection(connectSmall(port));
      if (connection.fd() == -1) continue;
      ++connections;
      upload(connection.fd());
    } while (reconnects && !stop);
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // stays, reading nothing
  }
  // Sends until held back or cut off.
  void upload(int fd) {
    const std::string line = std::string(199, 'u') + "\n";
    while (!stop) {
      ssize_t nb = send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (nb > 0) {
        sent += nb;
        continue;
      }
      if (nb == -1 && errno != EAGAIN) {
        ++cutOff;
        break;
      }
      pollfd writable{fd, POLLOUT, 0};
      if (poll(&writable, 1, reconnects ? 1500 : 500) == 0) {
        ++heldBack;
        if (reconnects) break;
      }
    }
  }
  int port;
  bool reconnects;
  std::atomic<bool> stop = false;
  std::atomic<long> sent = 0;
  std::atomic<int> connections = 0, heldBack = 0, cutOff = 0;
  std::thread flood;
};

// An honest client's round trips over a stretch of time, back to back.
struct Trips {
  std::vector<double> micros;
  bool unanswered = false;
  double seconds = 0;
};

Trips honestTrips(int fd, Duration stretch) {
  Trips trips;
  auto start = Clock::now();
  while (Clock::now() - start < stretch) {
    std::string line = crowdLine(0, uniform(10, 200));
    auto sentAt = Clock::now();
    if (roundTrip(fd, line, Duration(3000)) != replyFor(line.size())) {
      trips.unanswered = true;
      break;
    }
    trips.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count());
  }
  trips.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return trips;
}

// The share of a stretch spent in round trips slower than 10 ms.
double slowShare(const Trips& trips) {
  double slow = 0;
  for (double micros : trips.micros)
    if (micros > 10000) slow += micros;
  return trips.seconds > 0 ? slow / 1e4 / trips.seconds : 0;
}

enum class Attack { twentyUploaders, fourReconnecting, descriptorShortage };

std::string attackName(Attack attack) {
  switch (attack) {
    case Attack::twentyUploaders: return "20 clients that upload without reading";
    case Attack::fourReconnecting: return "4 clients that upload without reading and reconnect";
    case Attack::descriptorShortage: return "a descriptor shortage with a client waiting to be taken";
  }
  return "";
}

// Shows a server and an attack by their names in test listings and failures.
[[maybe_unused]] void PrintTo(const std::tuple<const char*, Attack>& param, std::ostream* os) {
  *os << std::get<0>(param) << " with " << attackName(std::get<1>(param));
}

class UnderAttack : public ::testing::TestWithParam<std::tuple<const char*, Attack>> {};

// The same honest client, alone and then during an attack: its round trips side by side.
TEST_P(UnderAttack, AnHonestClientIsServedAsWhenAlone) {
  auto [tool, attack] = GetParam();
  SKIP_UNLESS_BUILT(tool);
  ServerRun server(tool, "/dev/null");  // hundreds of megabytes of chunks nobody reads
  Socket honest(connectLoopback(server.port));
  ASSERT_NE(honest.fd(), -1);
  const Duration stretch(5000);
  Trips alone = honestTrips(honest.fd(), stretch);
  ASSERT_FALSE(alone.unanswered);
  std::vector<std::unique_ptr<Uploader>> uploaders;
  Socket waiting;
  std::string during;
  if (attack == Attack::descriptorShortage) {
    limitDescriptors(server.tool.pid(), lowestFreeDescriptor(server.tool.pid()));
    waiting = Socket(connectLoopback(server.port));
    ASSERT_TRUE(server.tool.waitError("accept: Too many open files\n")) << server.tool.err();
  } else {
    bool reconnects = attack == Attack::fourReconnecting;
    for (int i = 0; i < (reconnects ? 4 : 20); ++i)
      uploaders.push_back(std::make_unique<Uploader>(server.port, reconnects));
    if (!reconnects) {  // all of them held back before the stretch begins
      auto settled = [](const std::unique_ptr<Uploader>& u) { return u->heldBack > 0; };
      EXPECT_TRUE(waitCondition([&] { return std::all_of(uploaders.begin(), uploaders.end(), settled); },
                                Duration(60000)));
    }
  }
  Trips attacked = honestTrips(honest.fd(), stretch);
  long uploaded = 0;
  int connections = 0, cutOff = 0;
  for (auto& uploader : uploaders) uploader->stop = true;
  for (auto& uploader : uploaders) {
    uploader->flood.join();
    uploaded += uploader->sent;
    connections += uploader->connections;
    cutOff += uploader->cutOff;
  }
  uploaders.clear();
  if (attack == Attack::descriptorShortage) {
    limitDescriptors(server.tool.pid(), 4096);
    EXPECT_EQ(roundTrip(waiting.fd(), "taken\n"), replyFor(6));
    // A blocking accept had its descriptor before the limit came down, and took the waiting
    // client with it: the end of the shortage shows with the next client.
    Socket next(connectLoopback(server.port));
    EXPECT_EQ(roundTrip(next.fd(), "next\n"), replyFor(5));
    EXPECT_TRUE(server.tool.waitError("failed tries\n")) << server.tool.err();
    std::size_t resumed = server.tool.err().find("accept: resumed");
    during = resumed == std::string::npos ? "NOT RESUMED" : server.tool.err().substr(resumed);
    if (during.back() == '\n') during.pop_back();
  } else {
    during = format("%.0f MB uploaded over %d connections, %d cut off by the server",
                    static_cast<double>(uploaded) / 1e6, connections, cutOff);
  }
  double medianAlone = quantile(alone.micros, 0.5), medianAttacked = quantile(attacked.micros, 0.5);
  figure(format("%s, an honest client alone, then with %s (%s): round trips median %.0f vs %.0f us (x%.1f), "
                "99th %.0f vs %.0f us, slowest %.1f vs %.1f ms, %.1f%% vs %.1f%% of the time in trips over 10 ms, "
                "%zu vs %zu trips in %.0f s%s",
                tool, attackName(attack).c_str(), during.c_str(), medianAlone, medianAttacked,
                medianAlone > 0 ? medianAttacked / medianAlone : 0, quantile(alone.micros, 0.99),
                quantile(attacked.micros, 0.99), quantile(alone.micros, 1.0) / 1e3,
                quantile(attacked.micros, 1.0) / 1e3,
                slowShare(alone), slowShare(attacked), alone.micros.size(), attacked.micros.size(),
                std::chrono::duration<double>(stretch).count(), attacked.unanswered ? "; then NO REPLY" : ""));
  EXPECT_FALSE(attacked.unanswered);
  // One stalled reply used to hold every client for a second, and a shortage paused each pass.
  EXPECT_LT(quantile(attacked.micros, 1.0), 1e6) << "a round trip waited as long as a stalled send used to";
  EXPECT_EQ(cutOff, 0) << "a client that only stops reading is not cut off";
  EXPECT_TRUE(server.tool.running()) << server.tool.err();
}

// A test's name: the server and the attack.
std::string attackTestName(const ::testing::TestParamInfo<std::tuple<const char*, Attack>>& info) {
  static const char* const names[] = {"twentyUploaders", "fourReconnecting", "descriptorShortage"};
  return std::string(std::get<0>(info.param)) + "_" + names[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(ConcurrentServers, UnderAttack,
                         ::testing::Combine(::testing::Values("tallyspawn", "tallymux"),
                                            ::testing::Values(Attack::twentyUploaders, Attack::fourReconnecting,
                                                              Attack::descriptorShortage)),
                         attackTestName);

}  // namespace
