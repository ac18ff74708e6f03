// Hostile command lines for every tool: no tool dies of a signal; each either refuses with one
// line on standard error and status 1, or runs as the command-line conventions say.
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "harness.h"
#include "stress.h"

using namespace harness;
using stress::figure;
using stress::isolateNetwork;

namespace {

// What stands at one place of a command line.
enum class Kind { host, port };

// How a tool uses its port once it runs.
enum class Role { receiver, server, sender, client, lookup };

struct Shape {
  const char* tool;
  Role role;
  std::vector<Kind> places;
  const char* usage;  // nullptr: any argument count
};

const Shape shapes[] = {
    {"hostquery", Role::lookup, {}, nullptr},
    {"linecast", Role::sender, {Kind::host, Kind::port}, "usage: %s destination port\n"},
    {"linecatch", Role::receiver, {Kind::port}, "usage: %s port\n"},
    {"numcast", Role::sender, {Kind::host, Kind::port}, "usage: %s destination port\n"},
    {"numcatch", Role::receiver, {Kind::port}, "usage: %s port\n"},
    {"multicatch", Role::receiver, {Kind::port, Kind::port}, "usage: %s txt_port bin_port\n"},
    {"tallytalk", Role::client, {Kind::host, Kind::port}, "usage: %s destination port\n"},
    {"tallyone", Role::server, {Kind::port}, "usage: %s port\n"},
    {"tallyspawn", Role::server, {Kind::port}, "usage: %s port\n"},
    {"tallymux", Role::server, {Kind::port}, "usage: %s port\n"},
};

struct Hostile {
  const char* name;
  std::string text;
};

const std::vector<Hostile>& hostileTexts() {
  static const std::vector<Hostile> texts = {
      {"empty", ""},
      {"blanks", " \t "},
      {"very long text", std::string(100000, 'x')},
      {"very long number", std::string(100000, '9')},
      {"%n", "%n"},
      {"directives", "%s%s%s%s%n%n%x%p"},
      {"wide directive", "%999999999s%n"},
      {"non-ASCII bytes", "\xff\xfe\x80\xc3\xa9"},
      {"UTF-8 text", "p\xc3\xb6rt"},
      {"control characters", "\x1b[31m\x07\x7f"},
      {"2^31", "2147483648"},
      {"-2^31-1", "-2147483649"},
      {"2^32", "4294967296"},
      {"2^32+1", "+4294967297"},
      {"2^64", "18446744073709551616"},
      {"beyond 64 bits", "99999999999999999999"},
      {"below -2^63", "-99999999999999999999"},
  };
  return texts;
}

// How the runs of one tool ended.
struct Tally {
  int tried = 0, refused = 0, ran = 0, signalled = 0;
};

bool oneLine(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

// The port a tool uses for an argument, as "%d" scans it and only its low 16 bits count.
std::optional<int> portOf(const std::string& text) {
  int value = 0;
  if (sscanf(text.c_str(), "%d", &value) != 1) return std::nullopt;
  return value & 0xffff;
}

// The message a tool must refuse an argument with, if the conventions refuse it.
std::optional<std::string> refusal(Kind kind, const std::string& text) {
  if (kind == Kind::port) {
    if (!portOf(text)) return "invalid port " + text + "\n";
  } else if (gethostbyname(text.c_str()) == nullptr) {
    return "unknown host " + text + "\n";
  }
  return std::nullopt;
}

// Runs a tool on hostile arguments and checks its end against the conventions.
void expectHandled(const Shape& shape, const std::vector<std::string>& args, std::optional<std::string> message,
                   std::optional<int> listensOn, Tally& tally, const Launch& launch = {}) {
  ++tally.tried;
  Tool tool(shape.tool, args, launch);
  tool.closeInput();
  bool serves = shape.role == Role::receiver || shape.role == Role::server;
  if (!message && serves) {
    // It should run on its port; it may only refuse a port that something else holds.
    bool bound = *listensOn == 0 ? !tool.waitExit(briefly).has_value()
                 : shape.role == Role::server ? waitTcpListening(*listensOn) : waitUdpBound(*listensOn);
    if (bound && tool.running()) {
      ++tally.ran;
      EXPECT_EQ(tool.stop(), 128 + SIGTERM);
      EXPECT_EQ(tool.err(), "");
      return;
    }
  }
  std::optional<int> status = tool.waitExit();
  ASSERT_TRUE(status.has_value()) << "still running";
  if (*status >= 128) ++tally.signalled;
  EXPECT_LT(*status, 128) << "died of signal " << *status - 128;
  if (*status == 1) {
    ++tally.refused;
    EXPECT_TRUE(oneLine(tool.err())) << "'" << tool.err() << "'";
    if (message) {
      EXPECT_EQ(tool.err(), *message);
    } else if (serves) {
      EXPECT_EQ(tool.err(), "bind: Address already in use\n");
    } else {
      EXPECT_EQ(shape.role, Role::client) << "a sender with empty input has nothing to fail on";
      EXPECT_EQ(tool.err().rfind("connect: ", 0), 0u) << tool.err();
    }
    EXPECT_EQ(tool.out(), "");
  } else {
    ++tally.ran;
    EXPECT_FALSE(message) << "accepted what it must refuse";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(tool.err(), "");
  }
}

class HostileArguments : public ::testing::TestWithParam<Shape> {
 protected:
  static void SetUpTestSuite() { isolated = isolateNetwork(); }
  static inline bool isolated = false;
};

std::string shapeName(const ::testing::TestParamInfo<Shape>& info) { return info.param.tool; }

// Shows a shape by its tool's name in test listings and failures.
[[maybe_unused]] void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.tool; }

// Valid arguments for every place of a tool's command line: port 0 for a port to bind (the
// system chooses one), a free port for a destination.
std::vector<std::string> validArgs(const Shape& shape) {
  std::vector<std::string> args;
  bool binds = shape.role == Role::receiver || shape.role == Role::server;
  int type = shape.role == Role::server || shape.role == Role::client ? SOCK_STREAM : SOCK_DGRAM;
  for (Kind kind : shape.places)
    args.push_back(kind == Kind::host ? "127.0.0.1" : binds ? "0" : std::to_string(freePort(type)));
  return args;
}

TEST_P(HostileArguments, EachPlaceIsRefusedWithOneLineOrRunsAsTheConventionsSay) {
  const Shape& shape = GetParam();
  SKIP_UNLESS_BUILT(shape.tool);
  Tally tally;
  int skippedHosts = 0;
  int lookups = 0;
  for (std::size_t place = 0; place < shape.places.size(); ++place) {
    Kind kind = shape.places[place];
    if (kind == Kind::host && !isolated) {
      ++skippedHosts;  // a hostile name would go to the real resolver
      continue;
    }
    for (const Hostile& hostile : hostileTexts()) {
      SCOPED_TRACE(format("%s place %zu: %s", shape.tool, place + 1, hostile.name));
      std::vector<std::string> args = validArgs(shape);
      args[place] = hostile.text;
      std::optional<int> port = kind == Kind::port ? portOf(hostile.text) : std::nullopt;
      expectHandled(shape, args, refusal(kind, hostile.text), port, tally);
    }
  }
  if (shape.role == Role::lookup && !isolated) {
    ++skippedHosts;  // the names would go to the real resolver
  } else if (shape.role == Role::lookup) {
    std::vector<std::string> names;
    std::string expected;
    for (const Hostile& hostile : hostileTexts()) {
      names.push_back(hostile.text);
      const hostent* host = gethostbyname(hostile.text.c_str());
      expected += host ? format("`%s' --> %s\n", hostile.text.c_str(), inet_ntoa(*reinterpret_cast<in_addr*>(host->h_addr_list[0])))
                       : "unknown host `" + hostile.text + "'\n";
    }
    Outcome outcome = runTool(shape.tool, names);
    ++tally.tried;
    lookups = static_cast<int>(names.size());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    ++tally.ran;
    EXPECT_EQ(outcome.err, "");
    std::size_t firstLine = outcome.out.find('\n');
    ASSERT_NE(firstLine, std::string::npos);
    EXPECT_EQ(outcome.out.substr(firstLine + 1), expected);
  }
  figure(format("%s hostile arguments: %d runs%s, %d refused with one line, %d ran as the conventions say, "
                "%d died of a signal%s",
                shape.tool, tally.tried, lookups ? format(" (%d hostile names in one)", lookups).c_str() : "",
                tally.refused, tally.ran, tally.signalled,
                skippedHosts ? " (host places skipped: no private network)" : ""));
}

// The tools with a fixed argument count and a usage line.
class HostileProgramName : public ::testing::TestWithParam<Shape> {};

TEST_P(HostileProgramName, WrongCountWithAHostileProgramNameGivesTheUsageLine) {
  const Shape& shape = GetParam();
  SKIP_UNLESS_BUILT(shape.tool);
  Tally tally;
  for (const Hostile& hostile : hostileTexts()) {
    if (hostile.text.empty()) continue;  // an empty program name cannot be started by path
    SCOPED_TRACE(hostile.name);
    Launch launch;
    launch.argv0 = hostile.text;
    std::vector<std::string> args(shape.places.size() + 1, hostile.text);
    ++tally.tried;
    Outcome outcome = runTool(shape.tool, args, {}, launch);
    tally.refused += outcome.status == 1;
    tally.signalled += outcome.status.value_or(0) >= 128;
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, format(shape.usage, hostile.text.c_str()));
    EXPECT_EQ(outcome.out, "");
  }
  figure(format("%s hostile program names with a wrong count: %d runs, %d usage lines, %d died of a signal",
                shape.tool, tally.tried, tally.refused, tally.signalled));
}

// The shapes of the tools that have a usage line.
std::vector<Shape> shapesWithUsage() {
  std::vector<Shape> chosen;
  for (const Shape& shape : shapes)
    if (shape.usage != nullptr) chosen.push_back(shape);
  return chosen;
}

INSTANTIATE_TEST_SUITE_P(EveryTool, HostileArguments, ::testing::ValuesIn(shapes), shapeName);
INSTANTIATE_TEST_SUITE_P(EveryTool, HostileProgramName, ::testing::ValuesIn(shapesWithUsage()), shapeName);

}  // namespace
