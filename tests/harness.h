// Test harness: runs the built tools as real processes and talks to them over loopback.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harness {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;
constexpr Duration patience{10000};  // how long a test waits for something that should happen
constexpr Duration briefly{300};     // how long a test waits for something that should not happen
constexpr Duration promptly{3000};   // how long a test waits for something that should happen at once
constexpr Duration startPatience{30000};  // how long a started tool may take to run its program

// The absolute path of a built tool; a name that is an absolute path already stays as it is, so
// that a Tool can also run another program.
std::string toolPath(const std::string& name);

// How a started tool's standard streams are connected.
struct Launch {
  std::string argv0;             // argv[0] as invoked; empty means the tool's name
  bool pipeInput = true;         // false: standard input is /dev/null
  std::string outputFile;        // non-empty: standard output goes to this file
  int extraDescriptors = 0;      // descriptors from 3 up left open in the tool when it starts
  std::vector<std::string> environment;  // NAME=VALUE entries added to the tool's environment
  int descriptorLimit = 0;            // non-zero: the tool's soft limit on open descriptors
  int descriptorHardLimit = 0;        // non-zero: its hard limit, which the tool cannot raise
  bool privateNetwork = false;  // the tool runs in a network of its own with no interface up, so
                                // that a lookup of an unknown name reaches no real resolver
  int outputDescriptor = -1;          // non-negative: standard output is this descriptor of the test
  int errorDescriptor = -1;           // non-negative: standard error is this descriptor of the test
  bool errorsWithOutput = false;      // standard error goes where standard output goes, so that the
                                      // order of records and diagnostics shows in out()
  std::vector<int> closedDescriptors;  // standard descriptors (0 to 2) the tool starts without
};

// True where a tool can be started in a private network (root, or unprivileged user namespaces).
bool privateNetworkAvailable();

// Where a wait is called from: as a default argument, the caller's file and line (the watchdog
// says where a test hangs).
struct CallSite {
  const char* file = __builtin_FILE();
  unsigned line = __builtin_LINE();
};

// One running tool; ended by its pid when the object goes away.
class Tool {
 public:
  Tool(const std::string& name, const std::vector<std::string>& args, const Launch& launch = {});
  ~Tool();
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  void write(std::string_view text);
  void closeInput();
  // Reads output until the predicate holds on standard output or the deadline passes.
  // (Each wait names, by default, the line that calls it: the watchdog says where a test hangs.)
  bool waitOutput(const std::function<bool(const std::string&)>& done, Duration deadline = patience,
                  CallSite where = {});
  bool waitOutput(std::string_view needle, Duration deadline = patience,
                  CallSite where = {});
  bool waitError(const std::function<bool(const std::string&)>& done, Duration deadline = patience,
                 CallSite where = {});
  bool waitError(std::string_view needle, Duration deadline = patience,
                 CallSite where = {});
  // The exit status (128 + signal number for a signal), or nothing if still running at the deadline.
  std::optional<int> waitExit(Duration deadline = patience, CallSite where = {});
  bool running();
  void signal(int sig);
  // Sends SIGTERM and waits for the end.
  std::optional<int> stop(Duration deadline = patience);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  void pump(Duration wait);
  // Reads output until the predicate holds on one of the collected streams or the deadline passes.
  bool waitStream(const std::string& text, const std::function<bool(const std::string&)>& done, Duration deadline,
                  const CallSite& where);
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1, errors_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// What /proc says about a running process: its state letter and the CPU time it has used.
struct ProcessStat {
  char state;
  long cpuTicks;  // user and system time, in clock ticks
};
std::optional<ProcessStat> processStat(pid_t pid);
// The CPU time, in clock ticks, a process uses over a span (a measurement, not a synchronisation);
// nothing if it has gone. An idle tool uses next to none; one that spins, most of the span.
std::optional<long> cpuTicksOver(pid_t pid, Duration span);
// Waits until every thread of a process is in a state (for example 'T' once it is stopped: a
// stop reaches each thread in its own time, and the process's own state is only its main thread's).
bool waitProcessState(pid_t pid, char state, Duration deadline = patience,
                      CallSite where = {});
// Waits until every thread of a process sleeps (state S), blocked in a call, on two looks in a
// row: a stop (SIGSTOP) then lands in the middle of the call, which must carry on once continued.
bool waitAllThreadsBlocked(pid_t pid, Duration deadline = patience, CallSite where = {});
// Waits until a condition holds, polling it, or the deadline passes.
bool waitCondition(const std::function<bool()>& done, Duration deadline = patience,
                   CallSite where = {});
// Says on standard output what a long wait waits for, when it begins and then every 10 s while
// it lasts ("[wait] WHAT: 20 s so far"), so that a run is never silent for long.
struct WaitNotice {
  explicit WaitNotice(std::string what);
  void tick();  // called while waiting: the next line once 10 s have passed since the last
  std::string what;
  Clock::time_point since, told;
};
// Waits for up to a deadline in slices of at most a second, with a WaitNotice: `waitSlice` waits
// up to the time it is given and says whether what the test waits for has come.
bool waitSaying(const std::string& what, Duration deadline, const std::function<bool(Duration)>& waitSlice);
// A number from /proc/PID/status (for example "Threads", or "VmSize" in kB), or -1.
long processStatus(pid_t pid, const std::string& field);
// Where a process's descriptor leads, as /proc shows it (for example "/dev/null"), or "".
std::string descriptorTarget(pid_t pid, int fd);
// A copy, in this process, of a running process's descriptor, or -1 where the test may not take
// one (it needs the right to trace the process: root).
int copyOfDescriptor(pid_t pid, int fd);
// A copy of a running process's end of the connection from a client port (found by its peer among
// the process's descriptors), or -1 where there is none or the test may not take one.
int copyOfConnection(pid_t pid, int clientPort);
// Waits until a process's main thread waits in a poll or a select, blocked there.
bool waitUntilWaiting(pid_t pid, Duration deadline = patience);
// The lowest descriptor number a process has free (so, with no holes, how many it holds), read
// once its main thread waits.
int lowestFreeDescriptor(pid_t pid);
// Sets a running process's soft limit on open descriptors.
void limitDescriptors(pid_t pid, int limit);
// Lowers a running process's limit on its address space (soft and hard), in bytes.
void limitAddressSpace(pid_t pid, unsigned long long bytes);

// Runs a tool to its end with the given standard input; the tool is killed at the deadline.
struct Outcome {
  std::optional<int> status;
  std::string out, err;
};
Outcome runTool(const std::string& name, const std::vector<std::string>& args, std::string_view input = {},
                const Launch& launch = {}, Duration deadline = patience);

// A socket closed when the object goes away.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  int fd() const { return fd_; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  void reset();

 private:
  int fd_;
};

// The port a running tool has bound, as the system shows it: its nth socket of a type
// (SOCK_STREAM listening, SOCK_DGRAM bound), counted in the order of its descriptors; waited for
// until the deadline (as long as a tool may take to start: a sanitized one among many starting at
// once on two cores took over 10 s), or -1 if the tool has none by then or has ended. A tool started on port 0
// gets a port from the system that no other program can take before it binds, so tests start
// tools on port 0 and ask this for the port.
int boundPort(Tool& tool, int type, int nth = 0, Duration deadline = startPatience,
              CallSite where = {});

// A port the kernel reports free for the protocol (SOCK_DGRAM or SOCK_STREAM) right now. Another
// program can take it before a tool binds it: a test that chooses a port itself (a port spelled
// on the command line, the same port twice) retries with tryWithFreshPorts.
int freePort(int type);
// How many times a test that chose its ports tries again with new ones when a port was taken.
constexpr int portAttempts = 5;
// True when a tool has ended (waited for until the deadline) because a port it was to bind was
// taken: status 1 and "bind: Address already in use".
bool endedOnTakenPort(Tool& tool, Duration deadline = patience);
// Runs an attempt that chooses its own ports, again while it returns false (a port it chose was
// taken before its tool could bind it), at most portAttempts times; false if every attempt met a
// taken port. The attempt does its checks itself, on the last ports it chose.
bool tryWithFreshPorts(const std::function<bool()>& attempt);
// Starts a tool on ports of a type chosen by the test: `args` makes its command line from `count`
// free ports (new ones at each attempt); waits until the tool has bound all of them, and starts
// it again on new ports when it ends on a taken one (portAttempts in all). The tool and its
// ports; no tool if no attempt bound them.
struct Started {
  std::unique_ptr<Tool> tool;
  std::vector<int> ports;
};
Started startOnFreePorts(const std::string& name, int type, int count,
                         const std::function<std::vector<std::string>(const std::vector<int>&)>& args,
                         const Launch& launch = {});
// Waits until something binds a datagram port, or listens on a stream port (for programs other
// than a Tool, or a tool in another network namespace).
bool waitUdpBound(int port, Duration deadline = patience);
bool waitTcpListening(int port, Duration deadline = patience);
// Waits until nothing holds a port of a type (a datagram port bound, a stream port listening).
bool waitPortFree(int type, int port, Duration deadline = patience);
// The local port a socket is bound to.
int localPort(int fd);
// A loopback address record.
sockaddr_in loopback(int port, const char* address = "127.0.0.1");

// A datagram socket bound to the wildcard address on the port (0: any).
Socket udpSocket(int port = 0);
void sendDatagram(int fd, int port, std::string_view bytes, const char* address = "127.0.0.1");
std::optional<std::string> receiveDatagram(int fd, Duration deadline = patience, sockaddr_in* from = nullptr);

// Runs a sending tool on an input against a fresh test socket: the datagrams it sent there.
std::vector<std::string> datagramsSentBy(const std::string& tool, std::string_view input,
                                         const char* destination = "127.0.0.1");
// The 4 bytes of an integer datagram: the value in network byte order.
std::string integerDatagram(int32_t value);

// A stream socket listening on the wildcard address on the port (0: any).
Socket tcpListener(int port = 0);
// A stream socket connected to a loopback port.
Socket tcpConnect(int port, const char* address = "127.0.0.1");
// Connects a stream socket to a loopback port, failing (an exception that says so) when the
// handshake has not completed by the deadline.
void connectWithin(int fd, int port, const char* address = "127.0.0.1", Duration deadline = patience);
// A connection accepted on a listening socket, or an empty Socket at the deadline.
Socket acceptWithin(int listenerFd, Duration deadline = patience);
// Closes a connection with a reset instead of an orderly close.
void resetConnection(Socket& connection);
// Waits until the server's end of a loopback connection (from clientPort to serverPort) holds
// unread data or the end of the stream, so that the server will find it ready.
bool waitDelivered(int serverPort, int clientPort, Duration deadline = patience);
// The timer the system runs on the server's end of a loopback connection, as /proc/net/tcp shows
// it: its kind (0 none, 1 retransmission, 2 keepalive, 4 window probe) and its time left.
struct ConnectionTimer {
  int kind;
  Duration left;
};
std::optional<ConnectionTimer> connectionTimer(int serverPort, int clientPort);
// The bytes the server's end of a connection holds that its client has not taken (sent and
// unacknowledged, or not sent yet), as a table of sockets shows it (the test's own network
// namespace by default, /proc/PID/net/tcp for the namespace of another process); 0 also when there
// is no such connection.
unsigned long bytesAwaitingClient(int serverPort, int clientPort, const std::string& table = "/proc/net/tcp");
// When a client's system last took bytes of the server's (they reach it when its window opens, not
// at each read of its program): what the server can see of a client's progress.
struct ClientIntake {
  int fd;
  uint64_t received = 0;
  int times = 0;  // how often the count grew
  // The look that last saw the count grow, and the one before it: the bytes came in between, and
  // however late a starved test looked, not before `takenAfter`.
  Clock::time_point lastTaken = Clock::now();
  Clock::time_point takenAfter = lastTaken;
  Clock::time_point lastLook = lastTaken;
  // Looks at the client's count of bytes received, and notes when it grew.
  void look();
  // Watches the count for a while, or until the predicate holds.
  bool watchUntil(const std::function<bool()>& done, Duration deadline);
};
// A client that floods without reading until the server takes no more of it because its replies
// wait for the client: how much it sent, and when the last of it went.
struct Flood {
  Socket connection;
  ClientIntake intake{-1};  // looked at whenever a send stalls: the server may wait for the client
                            // long before the flood ends, its own buffer still taking it
  long sent = 0;
  Clock::time_point lastSent;
  bool heldBack = false;
};
// Floods a server from a connected socket, for a minute at most, until it is held back: the
// client's sends stall and the server's end, in the table of sockets given (as for
// bytesAwaitingClient), holds bytes for the client.
Flood floodUntilHeldBack(Socket connection, int serverPort, const std::string& table = "/proc/net/tcp");
// A client that has flooded until held back, then reads its replies slowly, a piece at a time.
struct SlowReading {
  Flood flood;
  ClientIntake intake;
  int intakesBefore = 0;
  long taken = 0;
  bool closed = false;
  explicit SlowReading(Flood flooded);
  // Reads a piece every pause for a while, saying so, and on until its system has taken more
  // `wantedIntakes` times (a starved machine may bring fewer in that while), at most `longest`;
  // stops early if the connection ends.
  void readFor(Duration length, std::size_t piece, Duration pause, WaitNotice& notice,
               const std::function<bool()>& ended, int wantedIntakes = 0, Duration longest = Duration(0));
  int intakes() const { return intake.times - intakesBefore; }
};
// True while the server's end of a connection is established, as a table of sockets shows it (as
// for bytesAwaitingClient): once the server has closed it, it is gone or closing.
bool connectionEstablished(int serverPort, int clientPort, const std::string& table = "/proc/net/tcp");
// Waits until a process's network namespace holds an established connection on a local port
// with every byte it sent acknowledged by the peer.
bool waitAllAcknowledged(pid_t pid, int localPort, Duration deadline = patience);
void sendAll(int fd, std::string_view bytes);
// Receives until the predicate holds on what arrived, the peer closes, or the deadline passes.
std::string receiveUntil(int fd, const std::function<bool(const std::string&)>& done, Duration deadline = patience);
// Receives until the peer closes or the deadline passes, whichever comes first: what came only
// (a check that the connection ended uses receiveUntilClosed, which says whether it did).
std::string receiveToEnd(int fd, Duration deadline = patience);
// What a connection brought until its peer ended it or a deadline passed, and whether the end came.
struct Received {
  std::string bytes;
  bool closed = false;  // the peer ended the stream: an orderly close, or a reset (then `reset`)
  bool reset = false;
};
Received receiveUntilClosed(int fd, Duration deadline = patience);
// Printed by a check of a Received: what came, and how it ended.
std::ostream& operator<<(std::ostream& out, const Received& received);

// How many times a text occurs.
std::size_t countOf(const std::string& text, std::string_view needle);
// A printf-style format filled with a string and/or numbers.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A pipe for a tool's standard output that the test reads slowly (4 KiB every 10 ms, a pause of
// 1.5 s now and then) or not at all, and to its end once the tool has ended. The tool writes to
// ends[1].
struct SlowPipe {
  int ends[2] = {-1, -1};
  std::string held;
  std::atomic<bool> done{false};
  std::thread reader;
  explicit SlowPipe(bool slow = true);
  ~SlowPipe();
  SlowPipe(const SlowPipe&) = delete;
  SlowPipe& operator=(const SlowPipe&) = delete;
  // What the pipe held in all, once the tool has ended.
  const std::string& drain();
};

// A file's content.
std::string readFile(const std::string& path);
// Waits until a file holds exactly a text; gives up as soon as the tool writing it has ended.
bool waitFileWhileRunning(Tool& tool, const std::string& path, const std::string& expected,
                          Duration deadline = patience);
// A fresh path in the test's scratch directory.
std::string scratchPath(const std::string& name);

}  // namespace harness
