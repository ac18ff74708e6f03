// The command-line and failure conventions, checked once across every tool.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

namespace {

// How a tool takes its arguments, and so how a valid port shows.
enum class Role {
  datagramReceiver,  // port: binds a datagram socket
  streamServer,      // port: listens on a stream socket
  datagramSender,    // destination port: sends datagrams
  streamClient,      // destination port: connects
  twoPortReceiver,   // txt_port bin_port: binds two datagram sockets
  lookup,            // any names: no usage line
};

struct Row {
  const char* tool;
  Role role;
  const char* usage;     // the usage format, or nullptr
  const char* probe;     // what a sender is given on standard input to show it reached the port
};

const Row rows[] = {
    {"linecast", Role::datagramSender, "usage: %s destination port\n", "hi\n"},
    {"linecatch", Role::datagramReceiver, "usage: %s port\n", nullptr},
    {"numcast", Role::datagramSender, "usage: %s destination port\n", "7\n"},
    {"numcatch", Role::datagramReceiver, "usage: %s port\n", nullptr},
    {"multicatch", Role::twoPortReceiver, "usage: %s txt_port bin_port\n", nullptr},
    {"hostquery", Role::lookup, nullptr, nullptr},
    {"tallyone", Role::streamServer, "usage: %s port\n", nullptr},
    {"tallyspawn", Role::streamServer, "usage: %s port\n", nullptr},
    {"tallymux", Role::streamServer, "usage: %s port\n", nullptr},
    {"tallytalk", Role::streamClient, "usage: %s destination port\n", "x\n"},
};

std::string rowName(const ::testing::TestParamInfo<Row>& info) { return info.param.tool; }

// Shows a row by its tool's name in test listings and failures.
[[maybe_unused]] void PrintTo(const Row& row, std::ostream* os) { *os << row.tool; }

int argCount(Role role) {
  switch (role) {
    case Role::datagramReceiver:
    case Role::streamServer: return 1;
    default: return 2;
  }
}

bool sends(Role role) { return role == Role::datagramSender || role == Role::streamClient; }

bool streams(Role role) { return role == Role::streamServer || role == Role::streamClient; }

// The positions of the port arguments: the second exists only for a two-port receiver.
std::vector<int> portPositions(Role role) {
  if (role == Role::twoPortReceiver) return {0, 1};
  return {0};
}

// The arguments that put a port text where the tool reads its port at a position (port 0, one
// the system chooses, at the other).
std::vector<std::string> withPort(const Row& row, const std::string& port, int position = 0) {
  if (sends(row.role)) return {"127.0.0.1", port};
  if (row.role != Role::twoPortReceiver) return {port};
  return position == 0 ? std::vector<std::string>{port, "0"} : std::vector<std::string>{"0", port};
}

// A way of writing a port number on a command line.
using SpellPort = std::string (*)(int port);

// A spelling of a port that the tools read as that port, named for test listings: each is a case
// of its own, so that a slow machine shows which one it is at.
struct Spelling {
  const char* name;
  SpellPort spell;
};

// Shows a spelling by its name in test listings and failures.
[[maybe_unused]] void PrintTo(const Spelling& spelling, std::ostream* os) { *os << spelling.name; }

const Spelling spellings[] = {
    {"BlanksAndSign", [](int port) { return " +" + std::to_string(port); }},
    {"TextAfterDigits", [](int port) { return std::to_string(port) + "abc"; }},
    {"TabAndOneWrap", [](int port) { return "\t" + std::to_string(port + 65536); }},
    {"NegativeWrap", [](int port) { return std::to_string(port - 65536); }},
    {"ThousandWraps", [](int port) { return std::to_string(port + 65536L * 1000); }},
};

// Starts the tool with a port spelled at a position and checks that it really uses that port.
void expectUsesPort(const Row& row, SpellPort spell, int position) {
  if (row.role == Role::datagramSender) {
    Socket receiver = udpSocket();
    std::string text = spell(localPort(receiver.fd()));
    SCOPED_TRACE(row.tool + std::string(" with port '") + text + "'");
    Outcome outcome = runTool(row.tool, withPort(row, text), row.probe);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(receiveDatagram(receiver.fd()).has_value());
  } else if (row.role == Role::streamClient) {
    Socket listener = tcpListener();
    std::string text = spell(localPort(listener.fd()));
    SCOPED_TRACE(row.tool + std::string(" with port '") + text + "'");
    Tool tool(row.tool, withPort(row, text));
    tool.write(row.probe);
    tool.closeInput();
    Socket accepted = acceptWithin(listener.fd());
    EXPECT_NE(accepted.fd(), -1) << tool.err();
    receiveToEnd(accepted.fd());  // what it sent, all read: the close below is an orderly one
    accepted.reset();  // the client prints replies until the server closes
    EXPECT_EQ(tool.waitExit(), 0) << tool.err();
  } else {
    int type = streams(row.role) ? SOCK_STREAM : SOCK_DGRAM;
    Started started = startOnFreePorts(row.tool, type, 1, [&](const std::vector<int>& ports) {
      return withPort(row, spell(ports[0]), position);
    });
    ASSERT_TRUE(started.tool) << row.tool << " at position " << position;
    SCOPED_TRACE(row.tool + std::string(" with port '") + spell(started.ports[0]) + "' at position " +
                 std::to_string(position));
    EXPECT_EQ(boundPort(*started.tool, type, position), started.ports[0]);
    EXPECT_TRUE(started.tool->running()) << started.tool->err();
  }
}

// The rows of the tools a test applies to, so that each test runs only where it means something.
std::vector<Row> rowsWhere(bool (*applies)(const Row&)) {
  std::vector<Row> chosen;
  for (const Row& row : rows)
    if (applies(row)) chosen.push_back(row);
  return chosen;
}

bool hasUsage(const Row& row) { return row.usage != nullptr; }
bool takesPort(const Row& row) { return row.role != Role::lookup; }
bool resolvesHost(const Row& row) { return sends(row.role); }
bool bindsPort(const Row& row) { return !sends(row.role) && row.role != Role::lookup; }

// The tools with a fixed argument count and a usage line.
class FixedArguments : public ::testing::TestWithParam<Row> {};
// The tools that read a port from their command line.
class PortArgument : public ::testing::TestWithParam<Row> {};
// The tools that read a port, each with each spelling of it.
class PortSpelling : public ::testing::TestWithParam<std::tuple<Row, Spelling>> {};
// The tools that send, and so resolve a destination host before they read the port.
class Destination : public ::testing::TestWithParam<Row> {};
// The tools that bind the port they are given.
class BoundPort : public ::testing::TestWithParam<Row> {};

TEST_P(FixedArguments, WrongArgumentCountPrintsUsageWithNameAsInvoked) {
  const Row& row = GetParam();
  Launch launch;
  launch.argv0 = std::string("./some dir/") + row.tool;
  int expected = argCount(row.role);
  for (int count : {0, expected - 1, expected + 1, expected + 3}) {
    if (count < 0 || count == expected) continue;
    std::vector<std::string> args(static_cast<std::size_t>(count), "1");
    Outcome outcome = runTool(row.tool, args, {}, launch);
    EXPECT_EQ(outcome.status, 1) << count << " arguments";
    EXPECT_EQ(outcome.err, format(row.usage, launch.argv0.c_str())) << count << " arguments";
    EXPECT_EQ(outcome.out, "");
  }
}

TEST_P(PortArgument, InvalidPortIsNamedExactly) {
  const Row& row = GetParam();
  for (int position : portPositions(row.role))
    for (std::string bad : {"abc", "", "   ", "x12", "-", "+", "%s%n"}) {
      Outcome outcome = runTool(row.tool, withPort(row, bad, position));
      EXPECT_EQ(outcome.status, 1) << "'" << bad << "' at position " << position;
      EXPECT_EQ(outcome.err, "invalid port " + bad + "\n");
      EXPECT_EQ(outcome.out, "");
    }
  if (row.role == Role::twoPortReceiver) {  // with both ports invalid, the first is named
    Outcome outcome = runTool(row.tool, {"abc", "xyz"});
    EXPECT_EQ(outcome.err, "invalid port abc\n");
  }
}

TEST_P(PortSpelling, PortSyntaxFollowsDecimalScanAndWrapsAround) {
  const auto& [row, spelling] = GetParam();
  for (int position : portPositions(row.role)) expectUsesPort(row, spelling.spell, position);
}

// The launch of a tool that looks up a name nobody knows: kept off the real resolver.
Launch unknownNameLaunch() {
  Launch launch;
  launch.privateNetwork = true;
  return launch;
}

TEST_P(Destination, UnknownHostIsReportedBeforeAnInvalidPort) {
  const Row& row = GetParam();
  if (!privateNetworkAvailable()) GTEST_SKIP() << "no private network to keep the lookup off the real resolver";
  for (const char* port : {"9", "abc"}) {
    Outcome outcome = runTool(row.tool, {"no-such-host.invalid", port}, "1\n", unknownNameLaunch());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "unknown host no-such-host.invalid\n");
    EXPECT_EQ(outcome.out, "");
  }
}

// A tool that ends before it reads its input leaves the test standing: the write fails quietly.
TEST_P(BoundPort, TakenPortFailsToBind) {
  const Row& row = GetParam();
  for (int position : portPositions(row.role)) {
    Socket holder = streams(row.role) ? tcpListener() : udpSocket();
    int taken = localPort(holder.fd());
    Outcome outcome = runTool(row.tool, withPort(row, std::to_string(taken), position));
    EXPECT_EQ(outcome.status, 1) << "taken port at position " << position;
    EXPECT_EQ(outcome.err, "bind: Address already in use\n");
    EXPECT_EQ(outcome.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTool, FixedArguments, ::testing::ValuesIn(rowsWhere(hasUsage)), rowName);
INSTANTIATE_TEST_SUITE_P(EveryTool, PortArgument, ::testing::ValuesIn(rowsWhere(takesPort)), rowName);
INSTANTIATE_TEST_SUITE_P(EveryTool, PortSpelling,
                         ::testing::Combine(::testing::ValuesIn(rowsWhere(takesPort)), ::testing::ValuesIn(spellings)),
                         [](const ::testing::TestParamInfo<PortSpelling::ParamType>& info) {
                           return std::string(std::get<0>(info.param).tool) + "_" + std::get<1>(info.param).name;
                         });
INSTANTIATE_TEST_SUITE_P(EveryTool, Destination, ::testing::ValuesIn(rowsWhere(resolvesHost)), rowName);
INSTANTIATE_TEST_SUITE_P(EveryTool, BoundPort, ::testing::ValuesIn(rowsWhere(bindsPort)), rowName);

}  // namespace
