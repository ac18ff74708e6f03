// Receivers and servers stopped by SIGTERM or SIGINT while idle after traffic, with standard
// output in a file: every record is in the file.
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "harness.h"
#include "stress.h"

using namespace harness;
using stress::figure;
using stress::uniform;

namespace {

// Selects how the test drives a tool: dialog means TCP clients through holdDialogs, the other
// values mean datagrams through sendDatagrams. With both, the tool also gets a second port and
// standard-input lines, and its records carry longer prefixes.
enum class Traffic { text, integers, both, dialog };

struct StopCase {
  const char* tool;
  Traffic traffic;
  int sig;
};

const StopCase cases[] = {
    {"linecatch", Traffic::text, SIGTERM},   {"linecatch", Traffic::text, SIGINT},
    {"numcatch", Traffic::integers, SIGTERM}, {"numcatch", Traffic::integers, SIGINT},
    {"multicatch", Traffic::both, SIGTERM},  {"multicatch", Traffic::both, SIGINT},
    {"tallyone", Traffic::dialog, SIGTERM},  {"tallyone", Traffic::dialog, SIGINT},
    {"tallyspawn", Traffic::dialog, SIGTERM}, {"tallyspawn", Traffic::dialog, SIGINT},
    {"tallymux", Traffic::dialog, SIGTERM},  {"tallymux", Traffic::dialog, SIGINT},
};

// Tool and signal together make the test name, such as linecatch_SIGTERM, so a pair may appear
// only once in the table: googletest needs unique names.
std::string caseName(const ::testing::TestParamInfo<StopCase>& info) {
  return std::string(info.param.tool) + (info.param.sig == SIGTERM ? "_SIGTERM" : "_SIGINT");
}

// Shows a case by its tool and signal in test listings and failures.
[[maybe_unused]] void PrintTo(const StopCase& c, std::ostream* os) { *os << c.tool << " " << strsignal(c.sig); }

// A line of random printable text and its newline.
std::string randomLine() {
  std::string line;
  // The length is drawn once, before the loop; a length of 0 leaves a bare newline.
  for (int length = uniform(0, 80); length > 0; --length) line += static_cast<char>(uniform(' ', '~'));
  return line + "\n";
}

// The records a run expects, in order.
struct Records {
  std::string text;
  int count = 0;
  // The text is later compared with the whole output file, so calls must follow the order in which
  // the tool writes its records.
  void add(const std::string& record) {
    text += record;
    ++count;
  }
};

// A few bursts of datagrams (and standard-input lines for multicatch); the expected records.
Records sendDatagrams(Tool& tool, const std::string& path, Traffic traffic, int txtPort, int binPort) {
  // One socket serves the whole run, so every datagram record shows the same source port.
  Socket sender = udpSocket();
  int from = localPort(sender.fd());
  Records expected;
  for (int burst = 0; burst < 5; ++burst) {
    for (int i = 0; i < 10; ++i) {
      bool integer = traffic == Traffic::integers || (traffic == Traffic::both && uniform(0, 1) == 1);
      if (integer) {
        int value = uniform(-2000000000, 2000000000);
        // The cast keeps the bits of a negative value: -2 becomes 0xFFFFFFFE and travels as the
        // bytes FF FF FF FE.
        uint32_t wire = htonl(static_cast<uint32_t>(value));
        sendDatagram(sender.fd(), binPort, std::string(reinterpret_cast<const char*>(&wire), sizeof wire));
        expected.add(format(traffic == Traffic::both ? "binary value from 127.0.0.1:%d : %d\n" : "from 127.0.0.1:%d : %d\n",
                            from, value));
      } else {
        std::string text = randomLine();
        sendDatagram(sender.fd(), txtPort, text);
        // The text brings its own newline and the format adds another, so "abc\n" is recorded as
        // abc followed by an empty line.
        expected.add(format(traffic == Traffic::both ? "text message from 127.0.0.1:%d : %s\n" : "from 127.0.0.1:%d : %s\n",
                            from, text.c_str()));
      }
      // Records of one pass of multicatch may come in either order: one datagram at a time.
      if (traffic == Traffic::both && !waitFileWhileRunning(tool, path, expected.text)) return expected;
    }
    if (traffic == Traffic::both) {
      std::string line = randomLine();
      tool.write(line);
      expected.add("standard input: " + line + "\n");
    }
    // Each burst must be in the file before the next begins, and after the last one the tool is
    // left idle. On failure the partial records go back to the caller, whose comparison with the
    // file reports the difference.
    if (!waitFileWhileRunning(tool, path, expected.text)) return expected;
  }
  return expected;
}

// Three clients one after the other, ten lines each; the last stays connected. The records.
Records holdDialogs(Tool& tool, const std::string& path, int port, Socket& stayingClient) {
  Records expected;
  for (int client = 0; client < 3; ++client) {
    Socket connection = tcpConnect(port);
    // The client's local port is the peer port that the server sees and prints.
    expected.add(format("new connection from 127.0.0.1:%d\n", localPort(connection.fd())));
    for (int i = 0; i < 10; ++i) {
      std::string line = randomLine();
      EXPECT_EQ(stress::roundTrip(connection.fd(), line), stress::replyFor(line.size()));
      expected.add(line + "\n");
    }
    if (client < 2) {
      connection.reset();
      expected.add("client disconnected\n");
    } else {
      // Handing the socket to the caller keeps this connection open after the return, so no
      // disconnect record is expected for it.
      stayingClient = std::move(connection);
    }
    if (!waitFileWhileRunning(tool, path, expected.text)) return expected;
  }
  return expected;
}

class Stop : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stop, WhileIdleAfterTrafficLeavesEveryRecordInTheFile) {
  const StopCase& c = GetParam();
  SKIP_UNLESS_BUILT(c.tool);
  bool dialog = c.traffic == Traffic::dialog;
  std::vector<std::string> args{"0"};
  if (c.traffic == Traffic::both) args.push_back("0");
  Launch launch;
  launch.outputFile = scratchPath("records");
  Tool tool(c.tool, args, launch);
  int port = boundPort(tool, dialog ? SOCK_STREAM : SOCK_DGRAM), binPort = -1;
  ASSERT_NE(port, -1) << tool.err();
  if (c.traffic == Traffic::both) {
    binPort = boundPort(tool, SOCK_DGRAM, 1);
    ASSERT_NE(binPort, -1) << tool.err();
  }
  Socket stayingClient;
  // A tool that takes only integers has a single port, passed here as both; for plain text binPort
  // stays -1 and is not used.
  Records expected = dialog ? holdDialogs(tool, launch.outputFile, port, stayingClient)
                            : sendDatagrams(tool, launch.outputFile, c.traffic, port,
                                            c.traffic == Traffic::integers ? port : binPort);
  // Checked before the signal, so that a later difference can only come from the stop.
  ASSERT_EQ(readFile(launch.outputFile), expected.text) << "records missing before the stop";
  tool.signal(c.sig);
  // The expected status follows the shell's convention: 143 for SIGTERM (15), 130 for SIGINT (2).
  EXPECT_EQ(tool.waitExit(), 128 + c.sig);
  std::string kept = readFile(launch.outputFile);
  figure(format("%s stopped by %s while idle: %d records (%zu bytes) written, %s", c.tool, strsignal(c.sig),
                expected.count, expected.text.size(), kept == expected.text ? "all in the file, 0 lost" : "RECORDS LOST"));
  EXPECT_EQ(kept, expected.text);
  EXPECT_EQ(tool.err(), "");
}

INSTANTIATE_TEST_SUITE_P(ReceiversAndServers, Stop, ::testing::ValuesIn(cases), caseName);

// ---- A stop while a slow reader follows the records ----

// Ping-pong clients, each a thread: line after line "cCLIENT sSEQUENCE", each sent once the
// reply to the one before came; how many each had answered when told to stop.
struct PingPong {
  std::vector<std::thread> clients;
  std::vector<long> answered;
  std::atomic<long> total{0};
  std::atomic<bool> stop{false};
  PingPong(int port, int nbClients) : answered(static_cast<std::size_t>(nbClients), 0) {
    for (int i = 0; i < nbClients; ++i) clients.emplace_back([this, port, i] { run(port, i); });
  }
  ~PingPong() { end(); }
  void end() {
    stop = true;
    for (auto& client : clients)
      if (client.joinable()) client.join();
  }
  void run(int port, int client) {
    Socket connection(stress::connectLoopback(port));
    if (connection.fd() == -1) return;
    auto lineEnd = [](const std::string& got) { return got.find('\n') != std::string::npos; };
    for (long seq = 0; !stop; ++seq) {
      std::string line = format("c%d s%ld\n", client, seq);
      sendAll(connection.fd(), line);
      std::string reply;
      // The reply may be held while the output stalls (or the client waits its turn): on until told to stop.
      while (!stop && !lineEnd(reply)) reply += receiveUntil(connection.fd(), lineEnd, Duration(200));
      if (reply != stress::replyFor(line.size())) return;
      answered[static_cast<std::size_t>(client)] = seq + 1;
      ++total;
    }
  }
};

struct SlowReaderCase {
  const char* tool;
  int sig;
  int clients;
};

class StopUnderASlowReader : public ::testing::TestWithParam<SlowReaderCase> {};

// Every chunk a client had its reply to is in the output, but for at most the last of each
// connection, whatever the signal, however many clients.
TEST_P(StopUnderASlowReader, LosesAtMostTheLastAnsweredRecordOfEachConnection) {
  const SlowReaderCase& c = GetParam();
  SKIP_UNLESS_BUILT(c.tool);
  SlowPipe output;
  Launch launch;
  launch.outputDescriptor = output.ends[1];
  Tool tool(c.tool, {"0"}, launch);
  int port = boundPort(tool, SOCK_STREAM);
  ASSERT_NE(port, -1) << tool.err();
  PingPong load(port, c.clients);
  ASSERT_TRUE(waitCondition([&] { return load.total > 20000; }, Duration(60000)))
      << "20,000 round trips: " << load.total;
  tool.signal(c.sig);
  EXPECT_EQ(tool.waitExit(), 128 + c.sig);
  load.end();
  std::string records = output.drain();
  long lost = 0, lostOfOne = 0;
  for (int i = 0; i < c.clients; ++i) {
    long missing = 0;
    for (long seq = 0; seq < load.answered[static_cast<std::size_t>(i)]; ++seq)
      if (records.find(format("c%d s%ld\n\n", i, seq)) == std::string::npos) ++missing;
    lost += missing;
    lostOfOne = std::max(lostOfOne, missing);
  }
  figure(format("%s stopped by %s under %d ping-pong clients, its output read slowly: %ld chunks answered, %ld of "
                "their records lost (at most %ld of one connection)",
                c.tool, strsignal(c.sig), c.clients, load.total.load(), lost, lostOfOne));
  EXPECT_LE(lostOfOne, 1) << "a connection lost more than the record it had answered when the output stalled";
  EXPECT_EQ(tool.err(), "");
}

const SlowReaderCase slowReaderCases[] = {
    {"tallyone", SIGTERM, 16},  {"tallyspawn", SIGTERM, 64}, {"tallyspawn", SIGINT, 256},
    {"tallyspawn", SIGHUP, 64}, {"tallymux", SIGTERM, 64},   {"tallymux", SIGHUP, 256},
};

INSTANTIATE_TEST_SUITE_P(Servers, StopUnderASlowReader, ::testing::ValuesIn(slowReaderCases),
                         [](const ::testing::TestParamInfo<SlowReaderCase>& info) {
                           return format("%s_%s_%d", info.param.tool, sigabbrev_np(info.param.sig), info.param.clients);
                         });

}  // namespace
