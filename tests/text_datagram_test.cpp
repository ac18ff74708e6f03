// Text datagrams: lines sent by linecast, records printed by linecatch; and each sender's
// datagrams as its receiver prints them.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "harness.h"

using namespace harness;

namespace {

// linecast into a test socket: the datagrams a given standard input turns into.
std::vector<std::string> castLines(std::string_view input, const char* destination = "127.0.0.1") {
  return datagramsSentBy("linecast", input, destination);
}

TEST(Linecast, SendsEachLinePieceAsOneDatagram) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> datagrams;
  };
  const Case cases[] = {
      {"hello", "hello\n", {"hello\n"}},
      {"empty line", "\n", {"\n"}},
      {"three lines", "a\nbb\nccc\n", {"a\n", "bb\n", "ccc\n"}},
      {"300 characters", std::string(300, 'x') + "\n", {std::string(255, 'x'), std::string(45, 'x') + "\n"}},
      {"exactly 255", std::string(255, 'y') + "\n", {std::string(255, 'y'), "\n"}},
      {"last line without newline", "one\ntwo", {"one\n", "two"}},
      {"zero byte cuts the text", std::string("ab\0cd\n", 6), {"ab"}},
      {"empty input", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(castLines(c.input), c.datagrams) << c.name;
}

TEST(Linecast, KeepsOneSourcePortForTheWholeRun) {
  Socket receiver = udpSocket();
  Outcome outcome = runTool("linecast", {"localhost", std::to_string(localPort(receiver.fd()))}, "a\nb\nc\n");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  std::set<int> ports;
  sockaddr_in from{};
  while (receiveDatagram(receiver.fd(), briefly, &from)) ports.insert(ntohs(from.sin_port));
  EXPECT_EQ(ports.size(), 1u);
}

TEST(Linecast, ReachesAReceiverThroughTheLoopbackBroadcastAddress) {
  EXPECT_EQ(castLines("to all\n", "127.255.255.255"), std::vector<std::string>{"to all\n"});
}

// A linecatch on a port the system chose, ready to receive.
struct Catcher {
  Tool tool{"linecatch", {"0"}};
  int port = boundPort(tool, SOCK_DGRAM);
  Catcher() { EXPECT_NE(port, -1) << tool.err(); }
};

TEST(Linecatch, PrintsEachDatagramWithItsSendersRealAddressAndPort) {
  Catcher catcher;
  Socket sender = udpSocket();
  int senderPort = localPort(sender.fd());
  ASSERT_GE(senderPort, 32768) << "the kernel gives upper-half ports, which must show positive";
  struct Case {
    std::string datagram;
    std::string text;
  };
  const Case cases[] = {
      {"hello\n", "hello\n"},
      {"", ""},
      {std::string("ab\0cd", 5), "ab"},
      {std::string(300, 'z'), std::string(256, 'z')},
      {std::string(256, 'w'), std::string(256, 'w')},
      {"no newline", "no newline"},
  };
  std::string expected;
  for (const Case& c : cases) {
    sendDatagram(sender.fd(), catcher.port, c.datagram);
    expected += format("from 127.0.0.1:%d : %s\n", senderPort, c.text.c_str());
    EXPECT_TRUE(catcher.tool.waitOutput([&](const std::string& out) { return out == expected; }))
        << "got: " << catcher.tool.out();
  }
  EXPECT_EQ(catcher.tool.err(), "");
}

TEST(Linecatch, WaitsWithoutSpinningWhileNoDatagramComes) {
  Catcher catcher;
  Socket sender = udpSocket();
  std::string expected = format("from 127.0.0.1:%d : first\n", localPort(sender.fd()));
  sendDatagram(sender.fd(), catcher.port, "first");
  ASSERT_TRUE(catcher.tool.waitOutput(expected)) << catcher.tool.out();
  // Its receive found nothing more: it waits for the next datagram, using next to no CPU time.
  std::optional<long> idle = cpuTicksOver(catcher.tool.pid(), Duration(500));
  ASSERT_TRUE(idle.has_value());
  EXPECT_LE(*idle, sysconf(_SC_CLK_TCK) / 10) << "CPU time used while idle";
  sendDatagram(sender.fd(), catcher.port, "second");
  expected += format("from 127.0.0.1:%d : second\n", localPort(sender.fd()));
  EXPECT_TRUE(catcher.tool.waitOutput([&](const std::string& out) { return out == expected; })) << catcher.tool.out();
}

// Each sender's datagrams as its receiver prints them: one record per datagram, in the order
// sent, all from the one source port the sender keeps.
TEST(SenderAndReceiver, TheReceiverPrintsWhatTheSenderSends) {
  struct Case {
    const char* sender;
    const char* receiver;
    std::string input;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"linecast", "linecatch", "hello\nworld\n", {"hello\n", "world\n"}},
      {"numcast", "numcatch", "258\nnothing\n-1\n", {"258", "-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    Tool receiver(c.receiver, {"0"});
    int port = boundPort(receiver, SOCK_DGRAM);
    ASSERT_NE(port, -1) << receiver.err();
    Outcome outcome = runTool(c.sender, {"127.0.0.1", std::to_string(port)}, c.input);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string from = "from 127.0.0.1:";
    ASSERT_TRUE(receiver.waitOutput([&](const std::string& out) { return countOf(out, from) == c.texts.size(); }))
        << receiver.out();
    int senderPort = std::atoi(receiver.out().c_str() + from.size());
    std::string expected;
    for (const std::string& text : c.texts) expected += format("from 127.0.0.1:%d : %s\n", senderPort, text.c_str());
    EXPECT_EQ(receiver.out(), expected);
    EXPECT_TRUE(receiver.running()) << receiver.err();
  }
}

TEST(Linecatch, HighestPortIsMinusOne) {
  // There is no other port to try: an attempt that finds 65535 taken waits until it is free.
  tryWithFreshPorts([] {
    waitPortFree(SOCK_DGRAM, 65535);
    Tool tool("linecatch", {"-1"});
    int port = boundPort(tool, SOCK_DGRAM);
    if (port == -1 && endedOnTakenPort(tool)) return false;
    EXPECT_EQ(port, 65535) << tool.err();
    return true;
  });
}

}  // namespace
