// multicatch: standard input, a text port and an integer port served by one readiness wait.
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "harness.h"

using namespace harness;

namespace {

// A multicatch on two ports the system chose, ready once both are bound (the text port first).
struct Multicatch {
  Tool tool;
  int txtPort, binPort;
  explicit Multicatch(const Launch& launch = {})
      : tool("multicatch", {"0", "0"}, launch), txtPort(boundPort(tool, SOCK_DGRAM, 0)),
        binPort(boundPort(tool, SOCK_DGRAM, 1)) {
    EXPECT_TRUE(txtPort != -1 && binPort != -1) << tool.err();
  }
  bool waitFor(const std::string& expected) {
    return tool.waitOutput([&](const std::string& out) { return out == expected; });
  }
};

std::string inputRecord(const std::string& line) { return "standard input: " + line + "\n"; }

std::string textRecord(int senderPort, const std::string& text) {
  return format("text message from 127.0.0.1:%d : %s\n", senderPort, text.c_str());
}

std::string valueRecord(int senderPort, int32_t value) {
  return format("binary value from 127.0.0.1:%d : %d\n", senderPort, value);
}

TEST(Multicatch, PrintsEachSourceInItsOwnRecord) {
  Multicatch catcher;
  Socket sender = udpSocket();
  int senderPort = localPort(sender.fd());
  std::string expected;
  for (std::string line : {"typed\n", "\n"}) {
    catcher.tool.write(line);
    expected += inputRecord(line);
    EXPECT_TRUE(catcher.waitFor(expected)) << catcher.tool.out();
  }
  struct TextCase {
    std::string datagram, text;
  };
  for (const TextCase& c : {TextCase{"hello\n", "hello\n"}, TextCase{"", ""}, TextCase{std::string("ab\0cd", 5), "ab"},
                            TextCase{std::string(300, 'z'), std::string(256, 'z')}}) {
    sendDatagram(sender.fd(), catcher.txtPort, c.datagram);
    expected += textRecord(senderPort, c.text);
    EXPECT_TRUE(catcher.waitFor(expected)) << catcher.tool.out();
  }
  for (int32_t value : {258, -1, INT32_MIN}) {
    sendDatagram(sender.fd(), catcher.binPort, integerDatagram(value));
    expected += valueRecord(senderPort, value);
    EXPECT_TRUE(catcher.waitFor(expected)) << catcher.tool.out();
  }
  EXPECT_EQ(catcher.tool.err(), "");
}

TEST(Multicatch, ServesStandardInputThenTextThenIntegerOncePerWait) {
  Multicatch catcher;
  Socket sender = udpSocket();
  int senderPort = localPort(sender.fd());
  // Everything is queued while the tool is stopped, so its next wait finds all sources ready;
  // the integers and texts are sent before the line, in the opposite of the order they print.
  catcher.tool.signal(SIGSTOP);
  ASSERT_TRUE(waitProcessState(catcher.tool.pid(), 'T'));
  sendDatagram(sender.fd(), catcher.binPort, integerDatagram(1));
  sendDatagram(sender.fd(), catcher.binPort, integerDatagram(2));
  sendDatagram(sender.fd(), catcher.txtPort, "first");
  sendDatagram(sender.fd(), catcher.txtPort, "second");
  catcher.tool.write("line\n");
  catcher.tool.signal(SIGCONT);
  std::string expected = inputRecord("line\n") + textRecord(senderPort, "first") + valueRecord(senderPort, 1) +
                         textRecord(senderPort, "second") + valueRecord(senderPort, 2);
  EXPECT_TRUE(catcher.waitFor(expected)) << catcher.tool.out();
}

TEST(Multicatch, TakesWhatArrivesOnAPortInThatPortsFormat) {
  Multicatch catcher;
  std::string txtPort = std::to_string(catcher.txtPort), binPort = std::to_string(catcher.binPort);
  // An integer on the text port is its raw bytes up to the first zero byte.
  ASSERT_EQ(runTool("numcast", {"127.0.0.1", txtPort}, "1094861636\n258\n").status, 0);
  EXPECT_TRUE(catcher.tool.waitOutput([](const std::string& out) { return countOf(out, "text message") == 2; }));
  EXPECT_NE(catcher.tool.out().find(" : ABCD\ntext message from "), std::string::npos) << catcher.tool.out();
  EXPECT_EQ(catcher.tool.out().substr(catcher.tool.out().size() - 4), " : \n") << catcher.tool.out();
  // A text of 4 bytes or more on the integer port is the integer its first 4 bytes spell;
  // a shorter one ends the tool.
  ASSERT_EQ(runTool("linecast", {"127.0.0.1", binPort}, "abcd\n").status, 0);
  EXPECT_TRUE(catcher.tool.waitOutput(" : 1633837924\n")) << catcher.tool.out();
  ASSERT_EQ(runTool("linecast", {"127.0.0.1", binPort}, "\n").status, 0);
  EXPECT_EQ(catcher.tool.waitExit(), 1);
  EXPECT_EQ(catcher.tool.err(), "4 bytes expected\n");
}

TEST(Multicatch, SamePortForBothFailsTheSecondBind) {
  // The tool's own failure looks like that of a port something else took first: an attempt
  // counts only if the port is free again once the tool has ended.
  tryWithFreshPorts([] {
    int port = freePort(SOCK_DGRAM);
    Outcome outcome = runTool("multicatch", {std::to_string(port), std::to_string(port)});
    if (!waitPortFree(SOCK_DGRAM, port, Duration(0))) return false;
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "bind: Address already in use\n");
    EXPECT_EQ(outcome.out, "");
    return true;
  });
}

TEST(Multicatch, PrintsEveryPieceAlreadyReadBeforeWaitingAgain) {
  struct Case {
    const char* name;
    std::string input;
    std::string records;
  };
  const Case cases[] = {
      {"lines pasted together", "a\nbb\nccc\n", inputRecord("a\n") + inputRecord("bb\n") + inputRecord("ccc\n")},
      {"a line of 300 characters", std::string(300, 'x') + "\n",
       inputRecord(std::string(255, 'x')) + inputRecord(std::string(45, 'x') + "\n")},
      {"exactly 255 characters", std::string(255, 'y') + "\n", inputRecord(std::string(255, 'y')) + inputRecord("\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Multicatch catcher;
    catcher.tool.write(c.input);  // one write: the tool reads it all at once
    EXPECT_TRUE(catcher.waitFor(c.records)) << catcher.tool.out();
  }
}

TEST(Multicatch, PartialLineWaitsForItsRestWithoutHoldingUpDatagrams) {
  Multicatch catcher;
  Socket sender = udpSocket();
  catcher.tool.write("half a ");
  sendDatagram(sender.fd(), catcher.txtPort, "meanwhile");
  std::string expected = textRecord(localPort(sender.fd()), "meanwhile");
  EXPECT_TRUE(catcher.waitFor(expected)) << catcher.tool.out();
  catcher.tool.write("line\n");
  expected += inputRecord("half a line\n");
  EXPECT_TRUE(catcher.waitFor(expected)) << catcher.tool.out();
}

TEST(Multicatch, AtEndOfInputGoesOnReceivingWithoutSpinning) {
  Multicatch catcher;
  catcher.tool.write("last words");
  catcher.tool.closeInput();
  // The line without its newline is printed only once the end of input has been seen.
  std::string expected = inputRecord("last words");
  ASSERT_TRUE(catcher.waitFor(expected)) << catcher.tool.out();
  // A measurement, not a synchronisation: a tool that kept waking on the ended input would burn
  // most of a processor over this window; an idle one uses next to nothing.
  auto before = processStat(catcher.tool.pid());
  std::this_thread::sleep_for(Duration(500));
  auto after = processStat(catcher.tool.pid());
  ASSERT_TRUE(before && after);
  long ticksPerSecond = sysconf(_SC_CLK_TCK);
  EXPECT_LE(after->cpuTicks - before->cpuTicks, ticksPerSecond / 10) << "CPU time used while idle";
  Socket sender = udpSocket();
  sendDatagram(sender.fd(), catcher.txtPort, "still here");
  sendDatagram(sender.fd(), catcher.binPort, integerDatagram(9));
  expected += textRecord(localPort(sender.fd()), "still here") + valueRecord(localPort(sender.fd()), 9);
  EXPECT_TRUE(catcher.waitFor(expected)) << catcher.tool.out();
}

TEST(Multicatch, SocketBeyondTheReadinessSetEndsItAtStartUp) {
  struct Case {
    int extraDescriptors;
    const char* name;
  };
  // The tool's sockets come right after the descriptors it inherits (0 to 2 and the extra ones).
  for (const Case& c : {Case{1100, "both sockets too high"}, Case{FD_SETSIZE - 4, "the integer socket too high"}}) {
    SCOPED_TRACE(c.name);
    Launch launch;
    launch.extraDescriptors = c.extraDescriptors;
    Outcome outcome = runTool("multicatch", {"0", "0"}, {}, launch);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err.rfind("descriptor ", 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find(" is too high to watch (FD_SETSIZE is 1024)\n"), std::string::npos) << outcome.err;
    EXPECT_EQ(countOf(outcome.err, "\n"), 1u) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(Multicatch, SocketsJustBelowTheReadinessSetLimitAreServed) {
  Launch launch;
  launch.extraDescriptors = FD_SETSIZE - 5;  // the sockets get the two highest descriptors select takes
  Multicatch catcher(launch);
  Socket sender = udpSocket();
  sendDatagram(sender.fd(), catcher.binPort, integerDatagram(4));
  EXPECT_TRUE(catcher.waitFor(valueRecord(localPort(sender.fd()), 4))) << catcher.tool.err();
}

}  // namespace
