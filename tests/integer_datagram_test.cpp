// Integer datagrams: numbers sent by numcast, records printed by numcatch.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>

#include "harness.h"

using namespace harness;

namespace {

// Checks both ends of the integer datagram exchange separately, so a mistake shared by the two
// tools cannot cancel out. For numcast, input text goes in and the captured datagrams are compared
// with expected bytes, in number and order. For numcatch, the test itself sends the datagrams
// through a Catcher and compares the printed records, then the exit status and error text when a
// datagram is too short.
TEST(Numcast, SendsTheNumberOfEachLineAsFourBytesInNetworkOrder) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> datagrams;
  };
  // In the long-line case 250 blanks and 5 digits make a first piece of 255 characters, so the 9
  // left over is scanned as a number of its own.
  const Case cases[] = {
      {"258", "258\n", {std::string("\x00\x00\x01\x02", 4)}},
      {"minus one", "-1\n", {std::string("\xff\xff\xff\xff", 4)}},
      {"blanks and a plus sign before the digits", " +12\n", {integerDatagram(12)}},
      {"letters after the digits", "12abc\n", {integerDatagram(12)}},
      {"lines without a number are skipped", "abc\n\nx1\n7\n", {integerDatagram(7)}},
      {"the extremes", "2147483647\n-2147483648\n", {integerDatagram(INT32_MAX), integerDatagram(INT32_MIN)}},
      {"a long line is scanned piece by piece", std::string(250, ' ') + "12345" + "9\n",
       {integerDatagram(12345), integerDatagram(9)}},
      {"last line without newline", "1\n5", {integerDatagram(1), integerDatagram(5)}},
      {"empty input", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(datagramsSentBy("numcast", c.input), c.datagrams) << c.name;
}

// A numcatch on a port the system chose, ready to receive.
struct Catcher {
  // Must stay declared before port: members are initialised in declaration order, and boundPort
  // needs the tool already started.
  Tool tool;
  int port;
  Catcher() : tool("numcatch", {"0"}), port(boundPort(tool, SOCK_DGRAM)) {
    EXPECT_NE(port, -1) << tool.err();
  }
};

TEST(Numcatch, PrintsTheValueOfEachDatagramWithItsSender) {
  Catcher catcher;
  Socket sender = udpSocket();
  int senderPort = localPort(sender.fd());
  struct Case {
    std::string datagram;
    int32_t value;
  };
  // The first byte is the most significant: 00 00 01 02 gives 1 * 256 + 2 = 258.
  const Case cases[] = {
      {std::string("\x00\x00\x01\x02", 4), 258},
      {std::string("\xff\xff\xff\xff", 4), -1},
      {integerDatagram(INT32_MIN), INT32_MIN},
      {std::string("\x00\x00\x00\x2a\x01\x02", 6), 42},  // what follows the first 4 bytes is lost
      {"abcd\n", 0x61626364},                             // text is taken as the integer it spells
  };
  std::string expected;
  for (const Case& c : cases) {
    sendDatagram(sender.fd(), catcher.port, c.datagram);
    expected += format("from 127.0.0.1:%d : %d\n", senderPort, c.value);
    // The whole output so far must match, so a repeated or stray record fails too.
    EXPECT_TRUE(catcher.tool.waitOutput([&](const std::string& out) { return out == expected; }))
        << "got: " << catcher.tool.out();
  }
  EXPECT_TRUE(catcher.tool.running());
  EXPECT_EQ(catcher.tool.err(), "");
}

TEST(Numcatch, WaitsWithoutSpinningWhileNoDatagramComes) {
  Catcher catcher;
  Socket sender = udpSocket();
  std::string expected = format("from 127.0.0.1:%d : 1\n", localPort(sender.fd()));
  sendDatagram(sender.fd(), catcher.port, integerDatagram(1));
  ASSERT_TRUE(catcher.tool.waitOutput(expected)) << catcher.tool.out();
  // Its receive found nothing more: it waits for the next datagram, using next to no CPU time.
  std::optional<long> idle = cpuTicksOver(catcher.tool.pid(), Duration(500));
  ASSERT_TRUE(idle.has_value());
  EXPECT_LE(*idle, sysconf(_SC_CLK_TCK) / 10) << "CPU time used while idle";
  sendDatagram(sender.fd(), catcher.port, integerDatagram(2));
  expected += format("from 127.0.0.1:%d : 2\n", localPort(sender.fd()));
  EXPECT_TRUE(catcher.tool.waitOutput([&](const std::string& out) { return out == expected; })) << catcher.tool.out();
}

TEST(Numcatch, DatagramShorterThanFourBytesEndsIt) {
  for (std::size_t size : {0, 1, 3}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    Catcher catcher;
    Socket sender = udpSocket();
    // A valid datagram goes first, to show that its record still comes out although the next one
    // ends the tool.
    sendDatagram(sender.fd(), catcher.port, integerDatagram(5));
    sendDatagram(sender.fd(), catcher.port, std::string(size, '\n'));
    EXPECT_EQ(catcher.tool.waitExit(), 1);
    EXPECT_EQ(catcher.tool.err(), "4 bytes expected\n");
    EXPECT_EQ(catcher.tool.out(), format("from 127.0.0.1:%d : 5\n", localPort(sender.fd())));
  }
}

}  // namespace
