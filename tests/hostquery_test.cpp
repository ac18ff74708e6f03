// hostquery: the local host, then every name given, one line each on standard output.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "harness.h"

using namespace harness;

namespace {

// The line hostquery prints first: the local host and its address, or that it is unknown.
bool isLocalHostLine(const std::string& line) {
  char hostName[256] = {};
  gethostname(hostName, sizeof hostName - 1);
  std::string quoted = "`" + std::string(hostName) + "'";
  return line == "unknown host " + quoted || line.rfind(quoted + " --> ", 0) == 0;
}

// Every lookup of these tests stays on the machine: the tool runs in a network of its own, where
// only the hosts file answers and an unknown name reaches no real resolver.
Launch offline() {
  Launch launch;
  launch.privateNetwork = true;
  return launch;
}

TEST(Hostquery, PrintsTheLocalHostThenEachNameInOrder) {
  if (!privateNetworkAvailable()) GTEST_SKIP() << "no private network to keep lookups off the real resolver";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string lines;  // after the local host's line
  };
  const Case cases[] = {
      {"no names", {}, ""},
      {"a dotted quad resolves to itself", {"127.0.0.1"}, "`127.0.0.1' --> 127.0.0.1\n"},
      {"localhost", {"localhost"}, "`localhost' --> 127.0.0.1\n"},
      {"an unknown name, then names still looked up",
       {"no-such-host.invalid", "127.0.0.2"},
       "unknown host `no-such-host.invalid'\n`127.0.0.2' --> 127.0.0.2\n"},
      {"the same name twice", {"127.0.0.1", "127.0.0.1"}, "`127.0.0.1' --> 127.0.0.1\n`127.0.0.1' --> 127.0.0.1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome = runTool("hostquery", c.args, {}, offline());
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    auto firstEnd = outcome.out.find('\n');
    ASSERT_NE(firstEnd, std::string::npos) << outcome.out;
    EXPECT_TRUE(isLocalHostLine(outcome.out.substr(0, firstEnd))) << outcome.out;
    EXPECT_EQ(outcome.out.substr(firstEnd + 1), c.lines);
  }
}

TEST(Hostquery, LocalNameItCannotFullyGetGivesADefinedLine) {
  struct Case {
    const char* mode;
    std::string firstLine;
  };
  const Case cases[] = {
      {"fails", "local host name unavailable\n"},
      {"cut", "unknown host `" + std::string(255, 'x') + "'\n"},
  };
  if (!privateNetworkAvailable()) GTEST_SKIP() << "no private network to keep lookups off the real resolver";
  const char* sanitizerOptions = getenv("ASAN_OPTIONS");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Launch launch = offline();
    launch.environment = {std::string("LD_PRELOAD=") + HOSTNAME_STUB, std::string("HOSTNAME_STUB=") + c.mode,
                          // the stand-in is loaded ahead of the sanitizer's runtime, which is harmless here
                          std::string("ASAN_OPTIONS=") + (sanitizerOptions ? sanitizerOptions : "") +
                              ":verify_asan_link_order=0"};
    Outcome outcome = runTool("hostquery", {"127.0.0.1"}, {}, launch);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, c.firstLine + "`127.0.0.1' --> 127.0.0.1\n");
  }
}

// A name of C1 controls (each the two bytes of U+009B, a control sequence introducer), and the
// form a terminal is shown for it, where each is shown as "M-BM-^[".
struct Controls {
  std::string raw, shown;
  explicit Controls(int count) {
    for (int i = 0; i < count; ++i) {
      raw += "\xc2\x9b";
      shown += "M-BM-^[";
    }
  }
};

// The master side of a pseudo-terminal, its slave side raw (no translation of newlines), for a
// tool's standard output; what it has shown so far.
struct Terminal {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  int slave = -1;
  std::string seen;
  Terminal() {
    if (master == -1 || grantpt(master) == -1 || unlockpt(master) == -1) throw std::runtime_error("posix_openpt");
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave == -1) throw std::runtime_error("open the terminal's slave side");
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Terminal() {
    close(master);
    if (slave != -1) close(slave);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Reads what the terminal shows (the tool waits while it is not read) until the tool has ended
  // and all it wrote is read, or the deadline passes.
  bool readUntilEnded(Tool& tool) {
    return waitCondition([&] {
      bool ended = !tool.running();
      char chunk[4096];
      for (ssize_t nb; (nb = read(master, chunk, sizeof chunk)) > 0;) seen.append(chunk, static_cast<std::size_t>(nb));
      return ended;
    });
  }
};

// Names that grow the most when shown on a terminal, the local host's (its longest, 255 bytes)
// and one given far longer: each record holds its name whole, in one of its two forms, and the
// tool ends well (a record sized too small for what it holds overflows its buffer).
TEST(Hostquery, NamesOfControlsOnATerminalGiveOneWholeLineEach) {
  if (!privateNetworkAvailable()) GTEST_SKIP() << "no private network to keep lookups off the real resolver";
  Controls local(127), given(2000);
  Terminal terminal;
  Launch launch = offline();  // both names unknown, and found so at once
  launch.outputDescriptor = terminal.slave;
  const char* sanitizerOptions = getenv("ASAN_OPTIONS");
  launch.environment = {std::string("LD_PRELOAD=") + HOSTNAME_STUB, "HOSTNAME_STUB=named",
                        "HOSTNAME_STUB_NAME=" + local.raw,
                        std::string("ASAN_OPTIONS=") + (sanitizerOptions ? sanitizerOptions : "") +
                            ":verify_asan_link_order=0"};
  Tool hostquery("hostquery", {given.raw}, launch);
  close(terminal.slave);  // the tool holds it now
  terminal.slave = -1;
  ASSERT_TRUE(terminal.readUntilEnded(hostquery)) << terminal.seen;
  EXPECT_EQ(hostquery.waitExit(), 0) << hostquery.err();
  EXPECT_EQ(hostquery.err(), "");
  ASSERT_EQ(countOf(terminal.seen, "\n"), 2u) << terminal.seen;
  auto recordOf = [](const std::string& name) { return "unknown host `" + name + "'\n"; };
  std::string first = terminal.seen.substr(0, terminal.seen.find('\n') + 1);
  std::string second = terminal.seen.substr(first.size());
  EXPECT_TRUE(first == recordOf(local.shown) || first == recordOf(local.raw)) << first;
  EXPECT_TRUE(second == recordOf(given.shown) || second == recordOf(given.raw)) << second;
}

}  // namespace
