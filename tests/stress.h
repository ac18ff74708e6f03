// Helpers of the stress tests: figures, randomness, what a process holds, and many dialog
// clients driven at once from one thread.
#pragma once

#include <sys/types.h>

#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace stress {

using harness::Clock;
using harness::Duration;

// True when a tool has been built; a test of a tool that is not there yet skips.
bool built(const std::string& tool);

#define SKIP_UNLESS_BUILT(tool) \
  if (!::stress::built(tool)) GTEST_SKIP() << (tool) << " is not built"

// Prints "[figure] TEXT" on standard output, where the log of the run keeps it.
void figure(const std::string& text);

// The seed of this run, printed when first asked for: STRESS_SEED if set, else a fresh one.
unsigned runSeed();
// The random source of this run, seeded with runSeed(); STRESS_SEED repeats a run.
std::mt19937& randomness();
// A number drawn evenly from low to high, both included.
int uniform(int low, int high);

// Moves this process, and every tool it starts from now on, into a network of its own with
// only a loopback interface: no name reaches a real resolver, no port or counter of the network
// is shared with other tests. False where the system does not allow it (it needs root).
bool isolateNetwork();

// Lets this process, and the tools it starts from now on, open at least this many descriptors.
void raiseDescriptorLimit(int wanted);

// What a running process holds, from /proc.
struct Holdings {
  int threads = 0;
  int descriptors = 0;
  long residentKiB = 0;
};
Holdings holdings(pid_t pid);

// The value at a fraction (0.5: the median) of a set of samples; 0 for none.
double quantile(std::vector<double> samples, double fraction);

// How a crowd of dialog clients behaves: each connects, makes its round trips of random
// lines of 1 to 255 bytes (one line, then its reply, then the next line), and closes.
struct CrowdPlan {
  int nbClients = 1;
  int tripsEach = 1;
  int maxOpen = 1;     // connections open at once
  int maxWaiting = 8;  // connections not yet answered once (kept below the server's backlog)
  int gathered = 0;    // no client goes past its first round trip before this many have made theirs
  Duration deadline{60000};
};

// What the crowd saw.
struct CrowdOutcome {
  int connected = 0;
  int refused = 0;                             // the connect failed
  int dropped = 0;                             // the server closed or reset before the client was done
  int answered = 0;                            // round trips whose reply counted exactly the line's bytes
  int wrong = 0;                               // replies that were not exactly "N bytes received\n" for the line
  int unfinished = 0;                          // round trips not made by the deadline
  std::vector<std::vector<std::string>> sent;  // per client, the lines it sent
  std::vector<double> roundTripMicros;
  double seconds = 0;
};

// Runs a crowd against a dialog server on a loopback port, all from this thread.
CrowdOutcome runCrowd(int port, const CrowdPlan& plan);

// The lines a client sends carry its number, so that the server's output can be traced back.
std::string crowdLine(int client, int length);

// What a server printed for a crowd, checked against what the crowd sent.
struct OutputCheck {
  int connections = 0;
  int disconnections = 0;
  int chunks = 0;
  int mostLive = 0;    // connections announced and not yet gone, at the most
  int outOfOrder = 0;  // clients whose chunks do not appear exactly as sent, in order
  int missing = 0;     // lines sent that the output does not show
  int unexpected = 0;  // output lines that match no line sent
};
OutputCheck checkServerOutput(const std::string& output, const CrowdOutcome& crowd);

// Waits until a file holds a number of occurrences of a text.
bool waitFileCount(const std::string& path, std::string_view needle, std::size_t count,
                   Duration deadline = harness::patience);

// A dialog server on a port the system chose, its records going to a file (by default in the
// test's scratch directory).
struct ServerRun {
  explicit ServerRun(const std::string& name, const std::string& outputPath = "");
  std::string name;
  std::string outputPath;
  harness::Tool tool;
  int port;
  std::string output() const { return harness::readFile(outputPath); }
};

// A stream socket connected to a loopback port, or -1; never inherited by a started tool.
int connectLoopback(int port);
// As connectLoopback, with small buffers and segments: a client that floods without reading is
// held back after a few megabytes rather than tens.
int connectSmall(int port);
// One round trip of the dialog: sends the line, returns what arrived up to the reply's end.
std::string roundTrip(int fd, std::string_view line, Duration deadline = harness::patience);
// The reply the dialog gives to a chunk of this many bytes.
std::string replyFor(std::size_t nb);

}  // namespace stress
