// The test harness itself: what a test may do to the tools it starts without harm to itself.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

using namespace harness;

namespace {

// A tool that has ended, and so read no more of its input, does not take the test down with it:
// writing to it fails quietly instead of raising SIGPIPE in the test.
TEST(Harness, WritingToAToolThatHasEndedIsNotFatal) {
  if (!privateNetworkAvailable()) GTEST_SKIP() << "no private network to keep the lookup off the real resolver";
  Launch offline;
  offline.privateNetwork = true;
  Tool tool("linecast", {"no-such-host.invalid", "9"}, offline);
  ASSERT_EQ(tool.waitExit(), 1);
  tool.write(std::string(1 << 20, 'x'));
  tool.write("more\n");
  EXPECT_EQ(tool.err(), "unknown host no-such-host.invalid\n");
}

}  // namespace
