// tallytalk, against a test server that sees exactly what it sends, and against a real one.
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

// tallytalk connected to a test server; `server` is the test's end of the connection.
struct Talk {
  Socket listener = tcpListener();
  int port = localPort(listener.fd());
  Tool tool;
  Socket server;
  explicit Talk(const Launch& launch = {}) : tool("tallytalk", {"127.0.0.1", std::to_string(port)}, launch) {
    server = acceptWithin(listener.fd());
    EXPECT_NE(server.fd(), -1) << tool.err();
  }
  // Receives from tallytalk until exactly `expected` has arrived (or something else, or the deadline).
  std::string receive(const std::string& expected) {
    return receiveUntil(server.fd(), [&](const std::string& got) { return got.size() >= expected.size(); });
  }
};

// True once anything has arrived.
bool anything(const std::string& got) { return !got.empty(); }

TEST(Tallytalk, EveryPieceAlreadyReadIsSentAtOnceAndRepliesArePrintedMeanwhile) {
  Talk talk;
  struct Case {
    const char* name;
    std::string written;  // in one write
    std::string sent;     // what must arrive with no further input
  };
  const Case cases[] = {
      {"three lines", "a\nb\nc\n", "a\nb\nc\n"},
      {"empty line", "\n", "\n"},
      {"line longer than a piece", std::string(300, 'x') + "\n", std::string(300, 'x') + "\n"},
      {"exactly one piece", std::string(255, 'y'), std::string(255, 'y')},
      {"zero byte ends what is sent", std::string("ab\0cd\n", 6), "ab"},
  };
  for (const Case& c : cases) {
    talk.tool.write(c.written);
    EXPECT_EQ(talk.receive(c.sent), c.sent) << c.name;
  }
  // A line not yet complete waits for its end; the client meanwhile keeps printing replies.
  talk.tool.write("partial");
  EXPECT_EQ(receiveUntil(talk.server.fd(), anything, briefly), "");
  sendAll(talk.server.fd(), "6 bytes received\n");
  EXPECT_TRUE(talk.tool.waitOutput([](const std::string& out) { return out == "6 bytes received\n"; }));
  sendAll(talk.server.fd(), std::string("ab\0cd", 5));
  EXPECT_TRUE(talk.tool.waitOutput([](const std::string& out) { return out == "6 bytes received\nab"; }));
  talk.tool.write(" line\n");
  EXPECT_EQ(talk.receive("partial line\n"), "partial line\n");
  EXPECT_EQ(talk.tool.err(), "");
}

TEST(Tallytalk, EndOfInputStopsSendingAndRepliesArePrintedUntilTheServerCloses) {
  struct Case {
    const char* name;
    std::string input, sent;
  };
  const Case cases[] = {
      {"no input at all", "", ""},
      {"last line without newline", "x\ntail", "x\ntail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Talk talk;
    talk.tool.write(c.input);
    talk.tool.closeInput();
    Received sent = receiveUntilClosed(talk.server.fd());
    EXPECT_TRUE(sent.closed && !sent.reset) << sent;  // then the end of the stream
    EXPECT_EQ(sent.bytes, c.sent);
    EXPECT_TRUE(talk.tool.running());
    sendAll(talk.server.fd(), "late reply\n");
    EXPECT_TRUE(talk.tool.waitOutput("late reply\n"));
    talk.server.reset();
    EXPECT_EQ(talk.tool.waitExit(), 0);
    EXPECT_EQ(talk.tool.out(), "late reply\n");
    EXPECT_EQ(talk.tool.err(), "");
  }
}

TEST(Tallytalk, ServerThatClosesEndsTheClientQuietlyButAResetIsAFailure) {
  struct Case {
    const char* name;
    bool reset;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"closed in order", false, 0, ""},
      {"reset", true, 1, "recv: Connection reset by peer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Talk talk;
    sendAll(talk.server.fd(), "1 bytes received\n");
    EXPECT_TRUE(talk.tool.waitOutput("1 bytes received\n"));
    if (c.reset)
      resetConnection(talk.server);
    else
      talk.server.reset();
    EXPECT_EQ(talk.tool.waitExit(), c.status);
    EXPECT_EQ(talk.tool.out(), "1 bytes received\n");
    EXPECT_EQ(talk.tool.err(), c.err);
  }
}

TEST(Tallytalk, LineForAResetConnectionFailsWithSend) {
  Talk talk;
  // Held still while the connection is reset and a line is typed, it finds both ready in one
  // wait and takes the line first.
  ASSERT_TRUE(waitUntilWaiting(talk.tool.pid()));
  talk.tool.signal(SIGSTOP);
  ASSERT_TRUE(waitProcessState(talk.tool.pid(), 'T'));
  resetConnection(talk.server);
  talk.tool.write("too late\n");
  talk.tool.signal(SIGCONT);
  EXPECT_EQ(talk.tool.waitExit(), 1);
  EXPECT_EQ(talk.tool.err(), "send: Connection reset by peer\n");
}

TEST(Tallytalk, SocketThatSelectCannotWatchEndsAtStartUp) {
  Socket listener = tcpListener();
  Launch launch;
  launch.extraDescriptors = FD_SETSIZE - 3;  // 3 to 1023 taken: the socket would be 1024
  Outcome outcome = runTool("tallytalk", {"127.0.0.1", std::to_string(localPort(listener.fd()))}, "x\n", launch);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "descriptor 1024 is too high to watch (FD_SETSIZE is 1024)\n");
  EXPECT_EQ(acceptWithin(listener.fd(), Duration(0)).fd(), -1) << "it should not have connected";
}

TEST(Tallytalk, RefusedConnectionFailsWithConnect) {
  // A port the test holds bound without listening: nobody listens there while the client tries.
  Socket held(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any = loopback(0, "0.0.0.0");
  ASSERT_EQ(bind(held.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  Outcome outcome = runTool("tallytalk", {"127.0.0.1", std::to_string(localPort(held.fd()))}, "x\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "connect: Connection refused\n");
  EXPECT_EQ(outcome.out, "");
}

TEST(Tallytalk, TypedLinesAreAnsweredByARealServer) {
  Tool server("tallyone", {"0"});
  int port = boundPort(server, SOCK_STREAM);
  ASSERT_NE(port, -1) << server.err();
  Tool talk("tallytalk", {"127.0.0.1", std::to_string(port)});
  std::string expected;
  for (auto [line, reply] : {std::pair{"hello\n", "6 bytes received\n"}, std::pair{"\n", "1 bytes received\n"}}) {
    talk.write(line);
    expected += reply;
    EXPECT_TRUE(talk.waitOutput([&](const std::string& out) { return out == expected; })) << talk.out();
  }
  talk.closeInput();
  EXPECT_EQ(talk.waitExit(), 0);
  EXPECT_TRUE(server.waitOutput("hello\n\n\n\nclient disconnected\n")) << server.out();
}

}  // namespace
