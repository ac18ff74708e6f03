// What the tools write on standard output when it fails, fills up, stalls, is a terminal or is
// closed, and when a stop signal comes in the middle of a flood.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "harness.h"

using namespace harness;

namespace {

constexpr const char* noSpace = "write: No space left on device\n";

// The lines of a text, without their newlines; a last line without one is left out and told.
std::vector<std::string> wholeLinesOf(const std::string& text, bool* cut = nullptr) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  if (cut) *cut = at != text.size();
  return lines;
}

// A small file system of its own, mounted on a scratch directory while the test runs and
// unmounted however it ends; it needs root.
struct SmallDisk {
  static constexpr std::size_t size = 16384;
  std::string dir = scratchPath("disk");
  std::string failure;  // why there is none, if there is none
  SmallDisk() {
    if (geteuid() != 0) {
      failure = "mounting a small file system needs root";
      return;
    }
    mkdir(dir.c_str(), 0755);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") == -1)
      failure = std::string("cannot mount a small file system: ") + strerror(errno);
  }
  ~SmallDisk() {
    if (failure.empty()) umount2(dir.c_str(), MNT_DETACH);
  }
};

// The records a run expects, and where each ends.
struct Records {
  std::string text;
  std::vector<std::size_t> ends;
  std::size_t longest = 0;
  void add(const std::string& record) {
    text += record;
    ends.push_back(text.size());
    longest = std::max(longest, record.size());
  }
};

// Where a tool's standard output goes in a write-failure case.
enum class Target { deviceFull, smallDisk };

// Waits until the output file holds every record so far, or the tool has ended.
bool caughtUp(Tool& tool, const std::string& path, Target target, const Records& expected) {
  return waitCondition([&] {
    return !tool.running() || (target == Target::smallDisk && readFile(path).size() >= expected.text.size());
  });
}

// Drives a tool until its output fails; the records it was given, in order.
using Drive = Records (*)(const std::string& path, Target target, Launch& launch, std::optional<int>& status,
                          std::string& err);

Records driveLinecatch(const std::string& path, Target target, Launch& launch, std::optional<int>& status,
                       std::string& err) {
  Tool tool("linecatch", {"0"}, launch);
  int port = boundPort(tool, SOCK_DGRAM);
  EXPECT_NE(port, -1) << tool.err();
  Socket sender = udpSocket();
  Records expected;
  for (int burst = 0; burst < 200 && tool.running(); ++burst) {
    for (int i = 0; i < 10; ++i) {
      std::string text = format("datagram %05d of a burst, padded to a few dozen bytes", burst * 10 + i);
      sendDatagram(sender.fd(), port, text);
      expected.add(format("from 127.0.0.1:%d : %s\n", localPort(sender.fd()), text.c_str()));
    }
    if (!caughtUp(tool, path, target, expected)) break;  // neither written out nor ended: no use going on
  }
  status = tool.waitExit();
  err = tool.err();
  return expected;
}

Records driveTallyone(const std::string& path, Target target, Launch& launch, std::optional<int>& status,
                      std::string& err) {
  Tool tool("tallyone", {"0"}, launch);
  int port = boundPort(tool, SOCK_STREAM);
  EXPECT_NE(port, -1) << tool.err();
  Socket client = tcpConnect(port);
  Records expected;
  expected.add(format("new connection from 127.0.0.1:%d\n", localPort(client.fd())));
  for (int i = 0; i < 2000 && tool.running(); ++i) {
    std::string line = format("chunk %05d, padded to a few dozen bytes", i);
    try {
      sendAll(client.fd(), line);
    } catch (const std::runtime_error&) {
      break;  // the server has gone
    }
    std::string reply =
        receiveUntil(client.fd(), [](const std::string& got) { return got.find('\n') != std::string::npos; });
    if (reply != format("%zu bytes received\n", line.size())) break;
    expected.add(line + "\n");
    if (!caughtUp(tool, path, target, expected)) break;  // neither written out nor ended: no use going on
  }
  status = tool.waitExit();
  err = tool.err();
  return expected;
}

Records driveTallytalk(const std::string& path, Target target, Launch& launch, std::optional<int>& status,
                       std::string& err) {
  Socket listener = tcpListener();
  Tool tool("tallytalk", {"127.0.0.1", std::to_string(localPort(listener.fd()))}, launch);
  Socket server = acceptWithin(listener.fd());
  Records expected;
  for (int i = 0; i < 2000 && tool.running(); ++i) {
    std::string reply = format("reply %05d, padded to a few dozen bytes\n", i);
    try {
      sendAll(server.fd(), reply);
    } catch (const std::runtime_error&) {
      break;
    }
    expected.add(reply);
    if (!caughtUp(tool, path, target, expected)) break;  // neither written out nor ended: no use going on
  }
  status = tool.waitExit();
  err = tool.err();
  return expected;
}

Records driveHostquery(const std::string&, Target, Launch& launch, std::optional<int>& status, std::string& err) {
  std::vector<std::string> names;
  for (int i = 0; i < 1500; ++i) names.push_back(format("127.0.%d.%d", i / 200, i % 200 + 1));
  Outcome whole = runTool("hostquery", names, {}, Launch{});  // what it prints when nothing fails
  Records expected;
  for (const std::string& line : wholeLinesOf(whole.out)) expected.add(line + "\n");
  Outcome outcome = runTool("hostquery", names, {}, launch);
  status = outcome.status;
  err = outcome.err;
  return expected;
}

struct FailureCase {
  const char* tool;
  Drive drive;
};

const FailureCase failureCases[] = {
    {"linecatch", driveLinecatch},
    {"tallyone", driveTallyone},
    {"tallytalk", driveTallytalk},
    {"hostquery", driveHostquery},
};

// Shows a case by its tool in test listings and failures.
[[maybe_unused]] void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.tool; }

class FailedWrite : public ::testing::TestWithParam<FailureCase> {};

std::string failureCaseName(const ::testing::TestParamInfo<FailureCase>& info) { return info.param.tool; }

TEST_P(FailedWrite, OnAFullDeviceIsToldOnceAndEndsWithStatusOne) {
  Launch launch;
  launch.outputFile = "/dev/full";
  std::optional<int> status;
  std::string err;
  GetParam().drive(launch.outputFile, Target::deviceFull, launch, status, err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, noSpace);
}

TEST_P(FailedWrite, OnAFullFileSystemKeepsWhatTheSystemTookAndNothingElse) {
  SmallDisk disk;
  if (!disk.failure.empty()) GTEST_SKIP() << disk.failure;
  Launch launch;
  launch.outputFile = disk.dir + "/records";
  std::optional<int> status;
  std::string err;
  Records expected = GetParam().drive(launch.outputFile, Target::smallDisk, launch, status, err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, noSpace);
  std::string kept = readFile(launch.outputFile);
  ASSERT_GT(expected.text.size(), SmallDisk::size) << "the records should not have fitted";
  // The tool writes whole records; of the write that failed, the system may have taken a part.
  EXPECT_EQ(kept, expected.text.substr(0, kept.size())) << "not the records given, in order";
  EXPECT_GT(kept.size() + expected.longest, SmallDisk::size) << "whole records were lost with the broken one";
}

INSTANTIATE_TEST_SUITE_P(ReceiverServerClientAndLookup, FailedWrite, ::testing::ValuesIn(failureCases),
                         failureCaseName);

// Numbered lines that make up exactly a size, the last one padded.
std::string linesOfExactly(std::size_t size, const char* text) {
  std::string lines;
  for (int i = 0; lines.size() + 64 < size; ++i) lines += format("%s %04d\n", text, i);
  if (lines.size() < size) lines += std::string(size - lines.size() - 1, '.') + "\n";
  return lines;
}

// Fills a small disk with a file of its own until `room` bytes are left (a whole number of pages).
void leaveRoom(const SmallDisk& disk, std::size_t room) {
  struct statvfs info {};
  ASSERT_EQ(statvfs(disk.dir.c_str(), &info), 0);
  std::size_t free = static_cast<std::size_t>(info.f_bavail) * info.f_frsize;
  if (free > room)
    std::ofstream(disk.dir + "/filler" + std::to_string(free), std::ios::binary) << std::string(free - room, 'f');
}

// A receiver whose standard output is a file that others write too, and the records it was given.
struct SharingReceiver {
  std::string name;
  Tool tool;
  int port;
  Socket sender = udpSocket();
  Records expected;
  SharingReceiver(const std::string& toolName, int outputFd)
      : name(toolName), tool(toolName, {"0"}, sharing(outputFd)), port(0) {}
  static Launch sharing(int outputFd) {
    Launch launch;
    launch.outputDescriptor = outputFd;
    return launch;
  }
  // Sends one datagram and adds the record it should make.
  void send(int i) {
    std::string text = format("datagram %05d of a burst, padded to a few dozen bytes", i);
    std::string datagram = name == "numcatch" ? integerDatagram(i) : text;
    sendDatagram(sender.fd(), port, datagram);
    expected.add(format("from 127.0.0.1:%d : %s\n", localPort(sender.fd()),
                        name == "numcatch" ? std::to_string(i).c_str() : text.c_str()));
  }
};

// Feeds receivers sharing one file, a burst each in turn, each burst waited for in the file (or the
// receiver's end), until every one has ended, bounded. A burst is queued while its receiver is
// stopped, so that its records go out in one write, which a full disk takes only in part.
void feedUntilTheyEnd(std::vector<SharingReceiver*> receivers, const std::string& path) {
  for (int burst = 0; burst < 400; ++burst) {
    bool anyRunning = false;
    for (SharingReceiver* receiver : receivers) {
      if (!receiver->tool.running()) continue;
      anyRunning = true;
      receiver->tool.signal(SIGSTOP);
      waitProcessState(receiver->tool.pid(), 'T');
      for (int i = 0; i < 5; ++i) receiver->send(burst * 5 + i);
      receiver->tool.signal(SIGCONT);
      std::string last = receiver->expected.text.substr(
          receiver->expected.ends.size() > 1 ? receiver->expected.ends[receiver->expected.ends.size() - 2] : 0);
      waitCondition([&] { return !receiver->tool.running() || readFile(path).find(last) != std::string::npos; });
    }
    if (!anyRunning) return;
  }
}

// Whether a text begins with another, told briefly where it does not.
::testing::AssertionResult beginsWith(const std::string& text, const std::string& start) {
  auto differ = std::mismatch(start.begin(), start.end(), text.begin(), text.end());
  if (differ.first == start.end()) return ::testing::AssertionSuccess();
  std::size_t at = static_cast<std::size_t>(differ.first - start.begin());
  return ::testing::AssertionFailure() << "the " << start.size() << " bytes expected differ from byte " << at
                                       << " on, of " << text.size() << " bytes";
}

// True when every line of a text is a record of one of the receivers, but for a last line that
// may be the head of one (the part of a record the system took before the disk was full).
bool madeOfRecords(const std::string& text, const std::vector<SharingReceiver*>& receivers, std::string& stray) {
  bool cut = false;
  std::vector<std::string> lines = wholeLinesOf(text, &cut);
  if (cut) lines.push_back(text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool found = false;
    for (SharingReceiver* receiver : receivers) {
      std::string whole = "\n" + receiver->expected.text;
      std::string line = "\n" + lines[i] + (cut && i + 1 == lines.size() ? "" : "\n");
      found = found || whole.find(line) != std::string::npos;
    }
    if (!found) {
      stray = lines[i];
      return false;
    }
  }
  return true;
}

// A full disk under a file that is not the tool's alone: what others wrote, before or beside it,
// stays byte for byte, and nothing is added that nobody wrote.
TEST(SharedOutput, OnAFullDiskKeepsEveryByteOthersWrote) {
  struct Case {
    const char* name;
    std::size_t earlierBytes;  // in the file before the tool starts, which appends to it (>>)
    bool secondWriter;         // another process appends lines after the tool's first record
    bool twoTools;             // linecatch and numcatch share one open file, as ( A & B ) > FILE
  };
  // A file that fills its last page leaves no room at all: the tool's first write fails whole.
  constexpr std::size_t twoPages = 8192;
  const Case cases[] = {
      {"appended to earlier content", twoPages, false, false},
      {"beside a second writer", 0, true, false},
      {"two tools sharing one output", 0, false, true},
  };
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk;
    ASSERT_EQ(disk.failure, "");
    std::string path = disk.dir + "/records";
    std::string earlier = linesOfExactly(c.earlierBytes, "earlier line");
    std::ofstream(path, std::ios::binary) << earlier;
    Socket file(open(path.c_str(), O_WRONLY | O_CLOEXEC | (c.twoTools ? O_TRUNC : O_APPEND)));
    ASSERT_NE(file.fd(), -1);
    leaveRoom(disk, c.secondWriter ? twoPages : c.twoTools ? twoPages / 2 : 0);
    std::vector<std::unique_ptr<SharingReceiver>> owned;
    owned.push_back(std::make_unique<SharingReceiver>("linecatch", file.fd()));
    if (c.twoTools) owned.push_back(std::make_unique<SharingReceiver>("numcatch", file.fd()));
    std::vector<SharingReceiver*> receivers;
    for (auto& receiver : owned) {
      receiver->port = boundPort(receiver->tool, SOCK_DGRAM);
      receivers.push_back(receiver.get());
    }
    std::string others;
    if (c.secondWriter) {
      receivers[0]->send(0);
      ASSERT_TRUE(waitCondition([&] { return readFile(path) == receivers[0]->expected.text; }));
      Socket second(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      others = linesOfExactly(twoPages - receivers[0]->expected.text.size(), "second writer");
      ASSERT_EQ(write(second.fd(), others.data(), others.size()), static_cast<ssize_t>(others.size()));
      leaveRoom(disk, 0);
    }
    feedUntilTheyEnd(receivers, path);
    std::string kept = readFile(path);
    for (SharingReceiver* receiver : receivers) {
      EXPECT_EQ(receiver->tool.waitExit(), 1) << receiver->name;
      EXPECT_EQ(receiver->tool.err(), noSpace) << receiver->name;
    }
    EXPECT_EQ(kept.find('\0'), std::string::npos) << "a byte nobody wrote";
    std::string own = kept;
    if (c.earlierBytes > 0) {
      EXPECT_TRUE(beginsWith(kept, earlier)) << "the earlier content is not kept";
      own = kept.substr(std::min(kept.size(), earlier.size()));
    }
    if (c.secondWriter) {
      std::string first = receivers[0]->expected.text.substr(0, receivers[0]->expected.ends[0]);
      EXPECT_TRUE(beginsWith(kept, first + others)) << "the second writer's lines are not kept";
      own = first + kept.substr(std::min(kept.size(), first.size() + others.size()));
    }
    std::string stray;
    EXPECT_TRUE(madeOfRecords(own, receivers, stray)) << "a line neither tool wrote: " << stray;
    if (!c.twoTools) {
      EXPECT_TRUE(beginsWith(receivers[0]->expected.text, own)) << "not the tool's records, in order";
    }
  }
}

// A pipe whose read end the test holds; both ends closed when it goes away.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() {
    if (pipe2(ends, O_CLOEXEC) == -1) throw std::runtime_error("pipe2");
  }
  ~Pipe() {
    for (int fd : ends)
      if (fd != -1) close(fd);
  }
  void closeEnd(int which) {
    close(ends[which]);
    ends[which] = -1;
  }
};

TEST(ClosedPipe, EndsTheReceiverByBrokenPipeAtItsNextRecord) {
  Pipe output;
  Launch launch;
  launch.outputDescriptor = output.ends[1];
  Tool tool("linecatch", {"0"}, launch);
  output.closeEnd(1);
  output.closeEnd(0);  // the reader goes away, as head does
  int port = boundPort(tool, SOCK_DGRAM);
  ASSERT_NE(port, -1) << tool.err();
  Socket sender = udpSocket();
  sendDatagram(sender.fd(), port, "nobody reads this\n");
  EXPECT_EQ(tool.waitExit(), 128 + SIGPIPE);
  EXPECT_EQ(tool.err(), "");
}

TEST(StalledOutput, StillLetsAStopSignalEndTheReceiver) {
  Pipe output;  // never read: once full, every write waits
  Launch launch;
  launch.outputDescriptor = output.ends[1];
  Tool tool("linecatch", {"0"}, launch);
  int port = boundPort(tool, SOCK_DGRAM);
  ASSERT_NE(port, -1) << tool.err();
  Socket sender = udpSocket();
  std::string text(200, 's');
  bool full = false;
  for (int burst = 0; burst < 2000 && !full; ++burst) {
    // Bursts of many records, so that the pipe fills in the middle of what one write-out holds.
    for (int i = 0; i < 100; ++i) sendDatagram(sender.fd(), port, text);
    full = waitCondition(
        [&] {
          pollfd writable{output.ends[1], POLLOUT, 0};
          return poll(&writable, 1, 0) == 0;
        },
        Duration(20));
  }
  ASSERT_TRUE(full) << "the pipe never filled";
  EXPECT_TRUE(waitProcessState(tool.pid(), 'S'));
  tool.signal(SIGTERM);
  EXPECT_EQ(tool.waitExit(), 128 + SIGTERM);
  // What the pipe holds is whole records: the ones that had nowhere to go are not half there.
  output.closeEnd(1);
  std::string held;
  char chunk[65536];
  for (ssize_t nb; (nb = read(output.ends[0], chunk, sizeof chunk)) > 0;)
    held.append(chunk, static_cast<std::size_t>(nb));
  bool cut = false;
  std::vector<std::string> lines = wholeLinesOf(held, &cut);
  EXPECT_FALSE(cut) << "the pipe ends in a cut record";
  EXPECT_FALSE(lines.empty());
  std::string record = format("from 127.0.0.1:%d : %s", localPort(sender.fd()), text.c_str());
  for (const std::string& line : lines) ASSERT_EQ(line, record);
}

// A connection to a server whose receive buffer is small, so that a client that never reads
// soon leaves the server nowhere to put its replies; its own send buffer is small too, so that
// what it has sent and the server has not taken stays small.
Socket connectUnread(int port) {
  Socket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int small = 4096;
  setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  connectWithin(client.fd(), port);
  fcntl(client.fd(), F_SETFL, O_NONBLOCK);
  return client;
}

// The bytes of every chunk record in a server's output (lines of x), or -1 if a line is anything
// else but the first connection's announcement.
long chunkBytes(const std::string& output, const std::string& announcement) {
  bool cut = false;
  std::vector<std::string> lines = wholeLinesOf(output, &cut);
  if (cut || lines.empty() || lines.front() + "\n" != announcement) return -1;
  long total = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty() || lines[i].find_first_not_of('x') != std::string::npos) return -1;
    total += static_cast<long>(lines[i].size());
  }
  return total;
}

class StuckInSend : public ::testing::TestWithParam<const char*> {};

TEST_P(StuckInSend, ServerHasWrittenEveryRecordAndKeepsThemAfterAStop) {
  Launch launch;
  launch.outputFile = scratchPath("records");
  Tool tool(GetParam(), {"0"}, launch);
  int port = boundPort(tool, SOCK_STREAM);
  ASSERT_NE(port, -1) << tool.err();
  Socket client = connectUnread(port);
  std::string announcement = format("new connection from 127.0.0.1:%d\n", localPort(client.fd()));
  ASSERT_TRUE(waitCondition([&] { return readFile(launch.outputFile) == announcement; }))
      << "the server's output never announced the connection: " << readFile(launch.outputFile);
  // The server's own end of the connection, for its counts and to shrink its send buffer: left to
  // grow, that buffer takes megabytes of replies, 19 bytes for each chunk of up to 256, before the
  // server stops reading, and the records of those chunks fill tens of megabytes of the file, which
  // every look below reads whole (under ThreadSanitizer, gigabytes of the test's memory in all).
  Socket serverEnd(copyOfConnection(tool.pid(), localPort(client.fd())));
  if (serverEnd.fd() == -1) GTEST_SKIP() << "taking a copy of the server's end needs the right to trace it";
  int small = 4096;
  ASSERT_EQ(setsockopt(serverEnd.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0) << strerror(errno);
  // Chunks without newlines, sent until the server has stopped taking them for a while: by then
  // it waits in a send, its buffer full of replies. Bounded in bytes as in time.
  std::string chunk(200, 'x');
  constexpr long floodLimit = 16L << 20;
  long sent = 0;
  auto until = Clock::now() + Duration(30000);
  for (int idle = 0; idle < 10 && Clock::now() < until && sent < floodLimit;) {
    ssize_t nb = send(client.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (nb > 0) {
      idle = 0;
      sent += nb;
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
    pollfd writable{client.fd(), POLLOUT, 0};
    if (poll(&writable, 1, 100) == 0) ++idle;
  }
  ASSERT_LT(sent, floodLimit) << "the server took " << sent << " bytes and never stopped taking them";
  ASSERT_LT(Clock::now(), until) << "the server never stopped taking data (" << sent << " bytes sent)";
  // What the server took, counted at its own end of the connection: all it received but what
  // it has not read yet. The client's count of what is unacknowledged is no measure: its receive buffer is
  // full, and its TCP drops segments of replies that carry the server's acknowledgements.
  long taken = -1;
  auto takenNow = [&] {
    tcp_info info{};
    socklen_t len = sizeof info;
    int unread = 0;
    if (getsockopt(serverEnd.fd(), IPPROTO_TCP, TCP_INFO, &info, &len) == -1 ||
        ioctl(serverEnd.fd(), SIOCINQ, &unread) == -1)
      return -1L;
    return static_cast<long>(info.tcpi_bytes_received) - unread;
  };
  long shown = -1;
  EXPECT_TRUE(waitCondition([&] {
    taken = takenNow();
    shown = chunkBytes(readFile(launch.outputFile), announcement);
    return shown == taken;
  })) << "the server took "
      << taken << " bytes, its output shows " << shown;
  EXPECT_TRUE(tool.running());
  std::string before = readFile(launch.outputFile);
  tool.signal(SIGTERM);
  EXPECT_EQ(tool.waitExit(), 128 + SIGTERM);
  EXPECT_EQ(readFile(launch.outputFile), before);
}

INSTANTIATE_TEST_SUITE_P(BlockingServers, StuckInSend, ::testing::Values("tallyone", "tallyspawn"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- Stops in the middle of a flood ----

// Datagrams sent as fast as the system takes them, in batches, each numbered, until told to
// stop: more than a receiver can take, so that it never waits.
struct Flood {
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  std::vector<int> senderPorts;
  // One sender per entry; integer ports get the number as an integer, text ports as "n<number>".
  void start(const std::vector<std::pair<int, bool>>& ports) {
    for (const auto& entry : ports) {
      int port = entry.first;
      bool integer = entry.second;
      auto socket = std::make_shared<Socket>(udpSocket());
      senderPorts.push_back(localPort(socket->fd()));
      senders.emplace_back([this, socket, port, integer] {
        constexpr int batch = 64;
        sockaddr_in to = loopback(port);
        std::vector<std::string> bytes(batch);
        std::vector<iovec> pieces(batch);
        std::vector<mmsghdr> messages(batch);
        auto until = Clock::now() + Duration(60000);
        for (int32_t n = 1; !stop && n < 50000000 && Clock::now() < until;) {
          for (int i = 0; i < batch; ++i, ++n) {
            bytes[i] = integer ? integerDatagram(n) : "n" + std::to_string(n);
            pieces[i] = iovec{bytes[i].data(), bytes[i].size()};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
          }
          sendmmsg(socket->fd(), messages.data(), batch, 0);  // what the receiver has no room for is lost
        }
      });
    }
  }
  ~Flood() {
    stop = true;
    for (auto& sender : senders) sender.join();
  }
};

// Sends datagrams numbered 1 to count to a loopback port in batches, as integers or as
// "n<number>" texts.
void sendNumbered(int fd, int port, bool integer, int count) {
  constexpr int batch = 64;
  sockaddr_in to = loopback(port);
  std::vector<std::string> bytes(batch);
  std::vector<iovec> pieces(batch);
  std::vector<mmsghdr> messages(batch);
  for (int n = 1; n <= count;) {
    int nb = 0;
    for (; nb < batch && n <= count; ++nb, ++n) {
      bytes[nb] = integer ? integerDatagram(n) : "n" + std::to_string(n);
      pieces[nb] = iovec{bytes[nb].data(), bytes[nb].size()};
      messages[nb] = mmsghdr{};
      messages[nb].msg_hdr.msg_name = &to;
      messages[nb].msg_hdr.msg_namelen = sizeof to;
      messages[nb].msg_hdr.msg_iov = &pieces[nb];
      messages[nb].msg_hdr.msg_iovlen = 1;
    }
    sendmmsg(fd, messages.data(), static_cast<unsigned>(nb), 0);
  }
}

// Lets a running tool's socket (its descriptor fd) queue far more datagrams than it may by
// default, so that a backlog keeps it busy for a while; false when the test may not (root only).
bool enlargeReceiveQueue(pid_t pid, int fd) {
  int copy = copyOfDescriptor(pid, fd);
  if (copy == -1) return false;
  int size = 64 << 20;
  bool enlarged = setsockopt(copy, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0;
  close(copy);
  return enlarged;
}

// Checks a receiver's output after a stop: whole records only, each of a datagram sent, and the
// datagrams of each sender in the order sent (some may be lost on the way, none repeated).
void checkDatagramRecords(const std::string& output, const std::vector<int>& senderPorts,
                          const std::vector<std::string>& prefixes) {
  bool cut = false;
  std::vector<std::string> lines = wholeLinesOf(output, &cut);
  EXPECT_FALSE(cut) << "the output ends in a cut record: "
                    << output.substr(output.size() > 80 ? output.size() - 80 : 0);
  EXPECT_FALSE(lines.empty());
  std::map<std::string, long> last;
  for (const std::string& line : lines) {
    bool known = false;
    for (int port : senderPorts)
      for (const std::string& prefix : prefixes) {
        std::string head = format("%sfrom 127.0.0.1:%d : ", prefix.c_str(), port);
        if (line.rfind(head, 0) != 0) continue;
        std::string number = line.substr(head.size());
        if (!number.empty() && number[0] == 'n') number.erase(0, 1);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) continue;
        long value = std::stol(number);
        EXPECT_GT(value, last[head]) << line;
        last[head] = value;
        known = true;
      }
    ASSERT_TRUE(known) << "not a record of a datagram sent: " << line;
  }
}

// Waits until a file has grown to at least a size, or the tool has ended.
bool waitFileSize(Tool& tool, const std::string& path, std::size_t size) {
  return waitCondition([&] { return readFile(path).size() >= size || !tool.running(); }) && tool.running();
}

// How a tool that should still run has ended, for a failure's message.
std::string endOf(Tool& tool) {
  std::optional<int> status = tool.waitExit(Duration(0));
  return status ? format("it ended with status %d; %s", *status, tool.err().c_str()) : "it still runs";
}

struct StopCase {
  const char* tool;
  int sig;
};

// Shows a case by its tool and signal in test listings and failures.
[[maybe_unused]] void PrintTo(const StopCase& c, std::ostream* os) { *os << c.tool << " " << sigabbrev_np(c.sig); }

std::string stopCaseName(const ::testing::TestParamInfo<StopCase>& info) {
  return std::string(info.param.tool) + "_" + sigabbrev_np(info.param.sig);
}

const int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::vector<StopCase> stopCases(std::initializer_list<const char*> tools) {
  std::vector<StopCase> cases;
  for (const char* tool : tools)
    for (int sig : stopSignals) cases.push_back({tool, sig});
  return cases;
}

class StopDuringFlood : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopDuringFlood, LeavesWholeRecordsOfDatagramsSentAndEndsByTheSignal) {
  std::string name = GetParam().tool;
  bool both = name == "multicatch";
  Launch launch;
  launch.outputFile = scratchPath("records");
  std::vector<std::string> args{"0"};
  if (both) args.push_back("0");
  Tool tool(name, args, launch);
  int port = boundPort(tool, SOCK_DGRAM), binPort = both ? boundPort(tool, SOCK_DGRAM, 1) : port;
  ASSERT_TRUE(port != -1 && binPort != -1) << tool.err();
  // A backlog queued while the tool is stopped, so that it is still taking datagrams without a
  // wait when the signal comes (its sockets are descriptors 3 and 4: it inherits no others).
  Flood flood;
  Socket backlogSender = udpSocket();
  if (enlargeReceiveQueue(tool.pid(), 3) && (!both || enlargeReceiveQueue(tool.pid(), 4))) {
    tool.signal(SIGSTOP);
    ASSERT_TRUE(waitProcessState(tool.pid(), 'T'));
    sendNumbered(backlogSender.fd(), port, name == "numcatch", 40000);
    if (both) sendNumbered(backlogSender.fd(), binPort, true, 40000);
    flood.senderPorts.push_back(localPort(backlogSender.fd()));
    tool.signal(SIGCONT);
  }
  if (both)
    flood.start({{port, false}, {binPort, true}});
  else
    flood.start({{port, name == "numcatch"}, {port, name == "numcatch"}, {port, name == "numcatch"}});
  // Deep in the flood: the tool has written a good many records already.
  ASSERT_TRUE(waitFileSize(tool, launch.outputFile, 200000)) << endOf(tool);
  tool.signal(GetParam().sig);
  EXPECT_EQ(tool.waitExit(), 128 + GetParam().sig);
  EXPECT_EQ(tool.err(), "");
  std::vector<std::string> prefixes =
      both ? std::vector<std::string>{"text message ", "binary value "} : std::vector<std::string>{""};
  checkDatagramRecords(readFile(launch.outputFile), flood.senderPorts, prefixes);
}

INSTANTIATE_TEST_SUITE_P(Receivers, StopDuringFlood,
                         ::testing::ValuesIn(stopCases({"linecatch", "numcatch", "multicatch"})), stopCaseName);

// Clients that send chunks of their own letter as fast as the server takes them and count what
// the replies say was received, until told to stop; then they read the last replies.
struct Load {
  static constexpr int nbClients = 4;
  std::vector<Socket> clients;
  std::vector<std::string> announcements;
  std::vector<long> replied = std::vector<long>(nbClients, 0);
  std::atomic<long> totalReplied{0};  // for the test's thread, as the replies come
  std::atomic<bool> stop{false};
  std::thread driver;
  explicit Load(int port) {
    for (int i = 0; i < nbClients; ++i) {
      clients.push_back(tcpConnect(port));
      announcements.push_back(format("new connection from 127.0.0.1:%d", localPort(clients.back().fd())));
      fcntl(clients.back().fd(), F_SETFL, O_NONBLOCK);
    }
    driver = std::thread([this] { run(); });
  }
  ~Load() {
    stop = true;
    if (driver.joinable()) driver.join();
  }
  void run() {
    std::vector<std::string> pending(nbClients);
    std::vector<bool> ended(nbClients, false);
    auto until = Clock::now() + Duration(60000);
    for (int pass = 0; pass < 10000000 && Clock::now() < until; ++pass) {
      int open = 0;
      for (int i = 0; i < nbClients; ++i) {
        if (ended[i]) continue;
        ++open;
        // As much as the connection takes: the server always finds more waiting.
        std::string chunk(4096, static_cast<char>('a' + i));
        for (int sends = 0; !stop && sends < 16; ++sends)
          if (send(clients[i].fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
        char got[65536];
        ssize_t nb = recv(clients[i].fd(), got, sizeof got, 0);
        if (nb == 0 || (nb == -1 && errno != EAGAIN && errno != EWOULDBLOCK)) ended[i] = true;
        if (nb <= 0) continue;
        pending[i].append(got, static_cast<std::size_t>(nb));
        for (std::size_t end; (end = pending[i].find('\n')) != std::string::npos; pending[i].erase(0, end + 1))
          totalReplied += std::atol(pending[i].c_str()), replied[i] += std::atol(pending[i].c_str());
      }
      if (open == 0) return;
      if (stop) {
        pollfd none{};
        poll(&none, 0, 1);  // the server has ended: the last replies are on their way, or not
      }
    }
  }
};

// Checks a server's output after a stop under load: whole records only, no two clients' bytes
// in one record, and at least every chunk that a reply was received for, but for `lost` bytes of
// each client's.
void checkServerRecords(const std::string& output, const Load& load, long lost = 0) {
  bool cut = false;
  std::vector<std::string> lines = wholeLinesOf(output, &cut);
  EXPECT_FALSE(cut) << "the output ends in a cut record: "
                    << output.substr(output.size() > 80 ? output.size() - 80 : 0);
  std::vector<long> recorded(Load::nbClients, 0);
  for (const std::string& line : lines) {
    if (line == "client disconnected" ||
        std::find(load.announcements.begin(), load.announcements.end(), line) != load.announcements.end())
      continue;
    ASSERT_FALSE(line.empty());
    int client = line[0] - 'a';
    ASSERT_TRUE(client >= 0 && client < Load::nbClients && line.find_first_not_of(line[0]) == std::string::npos)
        << "not a chunk of one client: " << line.substr(0, 80);
    recorded[client] += static_cast<long>(line.size());
  }
  for (int i = 0; i < Load::nbClients; ++i)
    EXPECT_GE(recorded[i], load.replied[i] - lost) << "client " << i << ": chunks answered but not in the output";
}

class StopUnderLoad : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopUnderLoad, LeavesWholeRecordsOfEveryChunkAnsweredAndEndsByTheSignal) {
  Launch launch;
  launch.outputFile = scratchPath("records");
  Tool tool(GetParam().tool, {"0"}, launch);
  int port = boundPort(tool, SOCK_STREAM);
  ASSERT_NE(port, -1) << tool.err();
  std::string output;
  {
    Load load(port);
    ASSERT_TRUE(waitFileSize(tool, launch.outputFile, 200000)) << endOf(tool);
    tool.signal(GetParam().sig);
    EXPECT_EQ(tool.waitExit(), 128 + GetParam().sig);
    load.stop = true;
    load.driver.join();
    checkServerRecords(readFile(launch.outputFile), load);
  }
  EXPECT_EQ(tool.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, StopUnderLoad, ::testing::ValuesIn(stopCases({"tallyone", "tallyspawn", "tallymux"})),
                         stopCaseName);

// ---- Outputs that stall ----

// What a server's output could not take when the stop came: one answered record of each
// connection at most, the one it had answered when its output stalled (a chunk is 256 bytes at
// most). The server ends by the signal at once.
struct StallCase {
  const char* tool;
  bool slowReader;  // false: nobody reads
};

class StopWhileOutputStalls : public ::testing::TestWithParam<StallCase> {};

TEST_P(StopWhileOutputStalls, LosesAtMostTheLastAnsweredRecordOfEachConnection) {
  SlowPipe output(GetParam().slowReader);
  Launch launch;
  launch.outputDescriptor = output.ends[1];
  Tool tool(GetParam().tool, {"0"}, launch);
  int port = boundPort(tool, SOCK_STREAM);
  ASSERT_NE(port, -1) << tool.err();
  {
    Load load(port);
    if (GetParam().slowReader) {
      ASSERT_TRUE(waitCondition([&] { return load.totalReplied > 500000; }, Duration(30000)))
          << "replies to 500 kB: " << load.totalReplied;
    } else {
      // Until the server takes no more: its replies stop.
      long before = -1;
      auto since = Clock::now();
      ASSERT_TRUE(waitCondition(
          [&] {
            long now = load.totalReplied;
            if (now != before || now == 0) before = now, since = Clock::now();
            auto stat = processStat(tool.pid());
            return Clock::now() - since >= Duration(500) && stat && stat->state == 'S';
          },
          Duration(30000)))
          << "the replies went on: " << load.totalReplied;
    }
    tool.signal(SIGTERM);
    EXPECT_EQ(tool.waitExit(), 128 + SIGTERM);
    load.stop = true;
    load.driver.join();
    checkServerRecords(output.drain(), load, 256);
  }
  EXPECT_EQ(tool.err(), "");
}

const StallCase stallCases[] = {
    {"tallyone", false}, {"tallyspawn", false}, {"tallymux", false},
    {"tallyone", true},  {"tallyspawn", true},  {"tallymux", true},
};

INSTANTIATE_TEST_SUITE_P(Servers, StopWhileOutputStalls, ::testing::ValuesIn(stallCases),
                         [](const ::testing::TestParamInfo<StallCase>& info) {
                           return std::string(info.param.tool) + (info.param.slowReader ? "_slowReader" : "_unread");
                         });

// A client that sends a chunk and resets its connection at once: its reply's send fails, and the
// server says so on standard error ("send: Connection reset by peer"), or its receive does, quietly.
void sendAndReset(int port) {
  Socket client = tcpConnect(port);
  sendAll(client.fd(), "gone\n");
  resetConnection(client);
}

// A pipe on standard error that holds all it can already: the next diagnostic waits.
void fillPipe(Pipe& pipe) {
  int flags = fcntl(pipe.ends[1], F_GETFL);
  fcntl(pipe.ends[1], F_SETFL, flags | O_NONBLOCK);
  std::string block(65536, 'e');
  while (write(pipe.ends[1], block.data(), block.size()) > 0) {
  }
  fcntl(pipe.ends[1], F_SETFL, flags);
}

class StandardError : public ::testing::TestWithParam<const char*> {};

// A standard error that takes nothing holds the server as a standard output would; a stop still
// ends it, every record in the file.
TEST_P(StandardError, ThatStallsHoldsTheServerAndAStopStillEndsIt) {
  Pipe errors;
  fillPipe(errors);
  Launch launch;
  launch.outputFile = scratchPath("records");
  launch.errorDescriptor = errors.ends[1];
  Tool tool(GetParam(), {"0"}, launch);
  int port = boundPort(tool, SOCK_STREAM);
  ASSERT_NE(port, -1);
  Socket honest = tcpConnect(port);
  sendAll(honest.fd(), "honest\n");
  ASSERT_EQ(receiveUntil(honest.fd(), [](const std::string& got) { return got.find('\n') != std::string::npos; }),
            "7 bytes received\n");
  honest = Socket();
  ASSERT_TRUE(waitCondition([&] { return countOf(readFile(launch.outputFile), "client disconnected\n") == 1; }));
  for (int i = 0; i < 200; ++i) sendAndReset(port);
  EXPECT_LT(countOf(readFile(launch.outputFile), "client disconnected\n"), 201u) << "the server was never held";
  tool.signal(SIGTERM);
  EXPECT_EQ(tool.waitExit(), 128 + SIGTERM) << "a stop while standard error stalls did not end it";
  std::string records = readFile(launch.outputFile);
  EXPECT_NE(records.find("honest\n\nclient disconnected\n"), std::string::npos) << records.substr(0, 400);
}

// A standard error whose reader has gone only loses the diagnostics: the server serves on.
TEST_P(StandardError, WhoseReaderHasGoneLosesOnlyTheDiagnostics) {
  Pipe errors;
  Launch launch;
  launch.outputFile = scratchPath("records");
  launch.errorDescriptor = errors.ends[1];
  Tool tool(GetParam(), {"0"}, launch);
  errors.closeEnd(1);
  errors.closeEnd(0);
  int port = boundPort(tool, SOCK_STREAM);
  ASSERT_NE(port, -1);
  for (int i = 0; i < 100; ++i) sendAndReset(port);
  ASSERT_TRUE(waitCondition([&] { return countOf(readFile(launch.outputFile), "client disconnected\n") == 100; }))
      << "the reset clients' connections did not all end: " << countOf(readFile(launch.outputFile), "client disconnected\n");
  Socket honest = tcpConnect(port);
  sendAll(honest.fd(), "honest\n");
  EXPECT_EQ(receiveUntil(honest.fd(), [](const std::string& got) { return got.find('\n') != std::string::npos; }),
            "7 bytes received\n");
  EXPECT_TRUE(tool.running());
}

INSTANTIATE_TEST_SUITE_P(Servers, StandardError, ::testing::Values("tallyone", "tallyspawn", "tallymux"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---- Terminals ----

// Bytes a peer sends, and what a terminal shows of them.
struct Shown {
  const char* bytes;
  const char* shown;
};

const Shown shownCases[] = {
    {"\x1b]0;window title\x07", "^[]0;window title^G"},  // sets the title
    {"\x1b[2J\x1b[31mred", "^[[2J^[[31mred"},            // clears, colours
    {"forged\rfrom 10.0.0.1:1 : hi", "forged^Mfrom 10.0.0.1:1 : hi"},
    {"\x1b[6n", "^[[6n"},  // asks the terminal to type its cursor position
    {"\x01\x08\x1f\x7f", "^A^H^_^?"},
    {"tab\tand\nnewline", "tab\tand\nnewline"},
    {"\xc2\x9b"
     "6n",
     "M-BM-^[6n"},  // the UTF-8 form of the one-byte CSI
    {"\xc2\x80\xc2\x9f", "M-BM-^@M-BM-^_"},
    {"caf\xc3\xa9 \xe2\x98\x83 \xc2\xa0\xc2\xbf", "caf\xc3\xa9 \xe2\x98\x83 \xc2\xa0\xc2\xbf"},  // text stays text
    {"ends in \xc2", "ends in M-B"},
    {"\x9b"
     "6n",
     "M-^[6n"},  // the one-byte CSI itself, to an 8-bit terminal
    {"a\xe2\x80\xae"
     "b\xe2\x81\xa6",
     "aM-bM-^@M-.bM-bM-^AM-&"},  // a right-to-left override and a left-to-right isolate
    {"\xd0\x9f\xe2\x82\xac\xe2\x80\xa6", "\xd0\x9f\xe2\x82\xac\xe2\x80\xa6"},  // 80 to 9F inside characters
    {"ends in \xe2\x80", "ends in M-bM-^@"},
};

// A pseudo-terminal for a tool's standard output, passing bytes as they are written.
struct Terminal {
  int master = -1, slave = -1;
  std::string seen;
  Terminal() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == -1) throw std::runtime_error("openpty");
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);  // no newline translation: the test sees the very bytes
    tcsetattr(slave, TCSANOW, &mode);
    fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Terminal() {
    close(master);
    if (slave != -1) close(slave);
  }
  void handOver() {
    close(slave);
    slave = -1;
  }
  // Reads until the terminal has shown a text, or the deadline passes.
  bool waitShown(const std::string& expected) {
    return waitCondition([&] {
      char chunk[4096];
      for (ssize_t nb; (nb = read(master, chunk, sizeof chunk)) > 0;) seen.append(chunk, static_cast<std::size_t>(nb));
      return seen == expected;
    });
  }
};

TEST(OnATerminal, ControlBytesFromPeersAreShownVisiblyInEveryTool) {
  for (const char* name : {"linecatch", "multicatch", "tallyone", "tallytalk"}) {
    SCOPED_TRACE(name);
    std::string tool = name;
    Terminal terminal;
    Launch launch;
    launch.outputDescriptor = terminal.slave;
    Socket listener = tool == "tallytalk" ? tcpListener() : Socket();
    std::vector<std::string> args{"0"};
    if (tool == "multicatch") args.push_back("0");
    if (tool == "tallytalk") args = {"127.0.0.1", std::to_string(localPort(listener.fd()))};
    Tool running(tool, args, launch);
    terminal.handOver();
    Socket sender = udpSocket(), peer;
    std::string expected;
    int port = -1;
    if (tool == "tallyone") {
      port = boundPort(running, SOCK_STREAM);
      ASSERT_NE(port, -1);
      peer = tcpConnect(port);
      expected = format("new connection from 127.0.0.1:%d\n", localPort(peer.fd()));
    } else if (tool == "tallytalk") {
      peer = acceptWithin(listener.fd());
    } else {
      port = boundPort(running, SOCK_DGRAM);
      ASSERT_NE(port, -1);
    }
    if (tool == "multicatch") {  // the user's own line stays as typed
      running.write("typed \x1b[1mbold\x1b[0m\n");
      expected += "standard input: typed \x1b[1mbold\x1b[0m\n\n";
      ASSERT_TRUE(terminal.waitShown(expected)) << terminal.seen;
    }
    for (const Shown& c : shownCases) {
      if (tool == "tallyone") {
        sendAll(peer.fd(), c.bytes);
        expected += std::string(c.shown) + "\n";
      } else if (tool == "tallytalk") {
        sendAll(peer.fd(), c.bytes);
        expected += c.shown;
      } else {
        sendDatagram(sender.fd(), port, c.bytes);
        expected += format("%sfrom 127.0.0.1:%d : %s\n", tool == "multicatch" ? "text message " : "",
                           localPort(sender.fd()), c.shown);
      }
      ASSERT_TRUE(terminal.waitShown(expected)) << "for " << c.shown << ", shown: " << terminal.seen;
    }
  }
}

// hostquery's first name comes from the system, set by whoever set the host's name: on a terminal
// it is shown as peers' bytes are. The names on its command line are the user's own, and are
// printed as they were typed, as multicatch prints the lines typed into it.
TEST(OnATerminal, HostqueryShowsTheHostsNameVisiblyAndTheNamesGivenAsTyped) {
  if (!privateNetworkAvailable()) GTEST_SKIP() << "no private network to keep lookups off the real resolver";
  // The part of a name that grows the most when shown: C1 controls, each 2 bytes shown in 7; the
  // record of the host's name is sized for what it shows, far past the room the rest of the line
  // leaves spare.
  std::string controls, shownControls;
  for (int i = 0; i < 20; ++i) {
    controls += "\xc2\x9b";
    shownControls += "M-BM-^[";
  }
  Terminal terminal;
  Launch launch;
  launch.outputDescriptor = terminal.slave;
  launch.privateNetwork = true;  // every name here is unknown, and found so at once
  const char* sanitizerOptions = getenv("ASAN_OPTIONS");
  launch.environment = {
      std::string("LD_PRELOAD=") + HOSTNAME_STUB, "HOSTNAME_STUB=named",
      std::string("HOSTNAME_STUB_NAME=") + shownCases[0].bytes + controls,
      std::string("ASAN_OPTIONS=") + (sanitizerOptions ? sanitizerOptions : "") + ":verify_asan_link_order=0"};
  std::vector<std::string> names;
  std::string expected = "unknown host `" + std::string(shownCases[0].shown) + shownControls + "'\n";
  for (const Shown& c : shownCases) {
    names.push_back(c.bytes);
    expected += format("unknown host `%s'\n", c.bytes);
  }
  names.push_back(controls);
  expected += "unknown host `" + controls + "'\n";
  Tool hostquery("hostquery", names, launch);
  terminal.handOver();
  EXPECT_TRUE(terminal.waitShown(expected)) << terminal.seen;
  EXPECT_EQ(hostquery.waitExit(), 0);
}

TEST(OffATerminal, PeersBytesAreWrittenAsTheyCame) {
  Launch launch;
  launch.outputFile = scratchPath("records");
  Tool catcher("linecatch", {"0"}, launch);
  Socket listener = tcpListener();
  Tool talker("tallytalk", {"127.0.0.1", std::to_string(localPort(listener.fd()))});  // to a pipe
  Socket server = acceptWithin(listener.fd());
  int port = boundPort(catcher, SOCK_DGRAM);
  ASSERT_NE(port, -1);
  Socket sender = udpSocket();
  std::string records, replies;
  for (const Shown& c : shownCases) {
    sendDatagram(sender.fd(), port, c.bytes);
    records += format("from 127.0.0.1:%d : %s\n", localPort(sender.fd()), c.bytes);
    EXPECT_TRUE(waitFileWhileRunning(catcher, launch.outputFile, records)) << readFile(launch.outputFile);
    sendAll(server.fd(), c.bytes);
    replies += c.bytes;
    EXPECT_TRUE(talker.waitOutput([&](const std::string& out) { return out == replies; })) << talker.out();
  }
}

// ---- Closed standard descriptors ----

struct ClosedCase {
  const char* tool;
  int fd;
};

TEST(ClosedDescriptor, IsOpenedOntoDevNullBeforeAnySocket) {
  const ClosedCase cases[] = {
      {"linecatch", 1},  {"linecatch", 2}, {"numcatch", 1},   {"multicatch", 0}, {"multicatch", 1},
      {"multicatch", 2}, {"tallyone", 1},  {"tallyspawn", 1}, {"tallymux", 1},   {"tallymux", 2},
      {"tallytalk", 0},  {"tallytalk", 1}, {"tallytalk", 2},
  };
  for (const ClosedCase& c : cases) {
    std::string tool = c.tool;
    SCOPED_TRACE(tool + " started without descriptor " + std::to_string(c.fd));
    Launch launch;
    launch.closedDescriptors = {c.fd};
    Socket listener = tool == "tallytalk" ? tcpListener() : Socket();
    bool stream = tool.rfind("tally", 0) == 0 && tool != "tallytalk";
    std::vector<std::string> args{"0"};
    if (tool == "multicatch") args.push_back("0");
    if (tool == "tallytalk") args = {"127.0.0.1", std::to_string(localPort(listener.fd()))};
    Tool running(tool, args, launch);
    Socket peer;
    int port = -1;
    if (tool == "tallytalk") {
      peer = acceptWithin(listener.fd());
    } else {
      port = boundPort(running, stream ? SOCK_STREAM : SOCK_DGRAM);
      ASSERT_NE(port, -1) << running.err();
    }
    EXPECT_EQ(descriptorTarget(running.pid(), c.fd), "/dev/null");
    if (tool == "multicatch") {  // a datagram is a datagram, not a line of standard input
      Socket sender = udpSocket();
      sendDatagram(sender.fd(), port, "hello\n");
      std::string record = format("text message from 127.0.0.1:%d : hello\n\n", localPort(sender.fd()));
      if (c.fd != 1) {
        EXPECT_TRUE(running.waitOutput(record)) << running.out();
      }
    }
    EXPECT_TRUE(running.running());
  }
}

TEST(ClosedDescriptor, SenderWithoutStandardInputEndsAtOnce) {
  for (const char* tool : {"linecast", "numcast"}) {
    SCOPED_TRACE(tool);
    Launch launch;
    launch.closedDescriptors = {0};
    Socket receiver = udpSocket();
    Outcome outcome = runTool(tool, {"127.0.0.1", std::to_string(localPort(receiver.fd()))}, {}, launch);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_FALSE(receiveDatagram(receiver.fd(), briefly).has_value());
  }
}

}  // namespace
