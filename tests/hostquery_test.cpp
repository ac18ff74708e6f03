// hostquery: the local host, then every name given, one line each on standard output.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
