// The byte-count dialog as the three stream servers serve it, and what each does differently.
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <numeric>
#include <regex>
#include <sstream>

#include "harness.h"

using namespace harness;

namespace {

// A server on a fresh port, listening.
struct Server {
  int port = freePort(SOCK_STREAM);
  Tool tool;
  explicit Server(const std::string& name, const Launch& launch = {}) : tool(name, {std::to_string(port)}, launch) {
    EXPECT_TRUE(waitTcpListening(port)) << tool.err();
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
  static const std::regex reply("([1-9][0-9]*) bytes received\n");
  std::vector<int> counts;
  std::string rebuilt;
  for (std::sregex_iterator at(replies.begin(), replies.end(), reply), end; at != end; ++at) {
    counts.push_back(std::stoi((*at)[1]));
    rebuilt += at->str();
  }
  if (rebuilt != replies) return std::nullopt;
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
  auto first = std::make_unique<Server>(GetParam());
  std::string port = std::to_string(first->port);
  Outcome second = runTool(GetParam(), {port});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "bind: Address already in use\n");
  // The first server goes while a connection is open: its end of it is left closing.
  Socket client = tcpConnect(first->port);
  EXPECT_EQ(ask(client, "hi\n"), "3 bytes received\n");
  EXPECT_EQ(first->tool.stop(), 128 + SIGTERM);
  EXPECT_EQ(receiveToEnd(client.fd()), "");
  client.reset();
  Tool third(GetParam(), {port});
  ASSERT_TRUE(waitTcpListening(first->port)) << third.err();
  Socket again = tcpConnect(first->port);
  EXPECT_EQ(ask(again, "hi\n"), "3 bytes received\n");
  EXPECT_TRUE(third.running()) << third.err();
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

TEST_P(Dialog, RunningOutOfDescriptorsDelaysConnectionsWithoutEndingTheServer) {
  // Limited to the descriptors it holds once listening, the server can take no connection.
  Launch launch;
  launch.descriptorLimit = lowestFreeDescriptor(Server(GetParam()).tool.pid());
  Server server(GetParam(), launch);
  auto start = Clock::now();
  Socket first = tcpConnect(server.port);  // completed by the system, not yet taken
  sendAll(first.fd(), "first\n");
  const std::string failure = "accept: Too many open files\n";
  ASSERT_TRUE(server.tool.waitError([&](const std::string& err) { return countOf(err, failure) >= 3; }))
      << server.tool.err();
  // It keeps trying, but pauses between tries instead of spinning.
  auto elapsed = std::chrono::duration_cast<Duration>(Clock::now() - start);
  EXPECT_LE(countOf(server.tool.err(), failure), 3 + static_cast<std::size_t>(elapsed / Duration(50)));
  for (const std::string& line : linesOf(server.tool.err())) EXPECT_EQ(line + "\n", failure);
  EXPECT_EQ(server.tool.out(), "");
  ASSERT_TRUE(server.tool.running());
  // Room for one connection: the first is taken and served; a second waits until it leaves.
  limitDescriptors(server.tool.pid(), launch.descriptorLimit + 1);
  EXPECT_EQ(receiveCounting(first.fd(), 6), "6 bytes received\n");
  Socket second = tcpConnect(server.port);
  sendAll(second.fd(), "second\n");
  EXPECT_EQ(receiveUntil(second.fd(), [](const std::string& got) { return !got.empty(); }, briefly), "");
  first.reset();
  EXPECT_EQ(receiveCounting(second.fd(), 7), "7 bytes received\n");
  EXPECT_TRUE(server.tool.waitOutput(announcement(second) + "second\n\n")) << server.tool.out();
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

}  // namespace
