// Test harness: runs the built tools as real processes and talks to them over loopback.
#include "harness.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace harness {

namespace {

// A tool that ends before it has read its input must not take the test down with it: a write to
// it then fails with EPIPE instead of killing the test program.
const bool brokenPipesIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Notes each test that skips, with the reason it gives, in the build tree: CTest keeps that
// reason in its log only, and the run's own output ends with these notes (tests/skipped.cmake).
class SkipNotes : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const ::testing::TestResult* result = info.result();
    if (!result->Skipped()) return;
    std::string reason;
    for (int part = 0; part < result->total_part_count(); ++part)
      if (result->GetTestPartResult(part).skipped()) reason += result->GetTestPartResult(part).message();
    for (char& c : reason)
      if (c == '\n') c = ' ';
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    std::string line = std::string(info.test_suite_name()) + "." + info.name() + ": " +
                       (reason.empty() ? "no reason given" : reason) + "\n";
    int fd = open(SKIP_NOTES, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);  // one write: whole lines
    if (fd == -1) return;  // a note lost leaves the test's own verdict as it is
    [[maybe_unused]] bool noted = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
  }
};

const bool skipsNoted = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipNotes);
  return true;
}();

// The watchdog: a test that is still running shortly before CTest would end it says what it is
// waiting for, ends the tools it started and fails, rather than being reported as only "Timeout".
// It is a thread of its own, asleep until the running test's time is up, so that it may format
// its line and read what the test's threads note, under a lock, as any thread does.
struct WatchdogState {
  std::mutex guard;
  std::condition_variable changed;
  std::optional<Clock::time_point> due;  // when the running test's time is up; none between tests
  bool started = false;
  std::string testName;
  Clock::time_point testSince{};
  std::string waitingAt;  // where the wait the test is in (or was in last) began
  bool inWait = false;
  Clock::time_point waitSince{};
  std::set<pid_t> tools;  // the tools started and not yet reaped: their pids are still theirs
};

// The one watchdog, never destroyed: its thread may still wait on it while the program ends.
WatchdogState& watchdog() {
  static auto* state = new WatchdogState;
  return *state;
}

// How long a test may run before the watchdog ends it: TEST_WATCHDOG_SECONDS, which CMake sets
// somewhat below each test's CTest timeout.
std::chrono::seconds watchdogSeconds() {
  const char* given = getenv("TEST_WATCHDOG_SECONDS");
  long seconds = given ? strtol(given, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 100);
}

long secondsSince(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count());
}

// The watchdog's thread: sleeps until a test's time is up, then says where it was, ends the tools
// it started that are still its own (the lock held, so that none is reaped meanwhile) and ends
// the test program.
[[noreturn]] void watchdogRuns(WatchdogState& state) {
  std::unique_lock lock(state.guard);
  while (!state.due || Clock::now() < *state.due) {
    if (state.due)
      state.changed.wait_until(lock, *state.due);
    else
      state.changed.wait(lock);
  }
  std::string line = "\n[watchdog] " + state.testName + " has run " + std::to_string(secondsSince(state.testSince)) +
                     " s, near its time limit; " +
                     (state.inWait ? "it has been waiting at " : "its last wait was at ") +
                     (state.waitingAt.empty() ? "(no wait of the harness)" : state.waitingAt) +
                     (state.inWait ? " since " : ", which ended ") + std::to_string(secondsSince(state.waitSince)) +
                     " s ago; its tools are ended and it fails\n";
  [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
  for (pid_t pid : state.tools) kill(pid, SIGKILL);
  _exit(1);
}

class Watchdog : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    WatchdogState& state = watchdog();
    std::lock_guard lock(state.guard);
    state.testName = std::string(info.test_suite_name()) + "." + info.name();
    state.testSince = Clock::now();
    state.waitingAt.clear();
    state.inWait = false;
    state.due = state.testSince + watchdogSeconds();
    if (!state.started) std::thread(watchdogRuns, std::ref(state)).detach();
    state.started = true;
    state.changed.notify_one();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    WatchdogState& state = watchdog();
    std::lock_guard lock(state.guard);
    state.due.reset();
    state.changed.notify_one();
  }
};

const bool watchdogInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

// Notes a tool that started, for the watchdog to end.
void noteTool(pid_t pid) {
  WatchdogState& state = watchdog();
  std::lock_guard lock(state.guard);
  state.tools.insert(pid);
}

// Reaps a tool once it has ended (waiting for its end if `wait`), its raw status; nothing if it is
// still running. The watchdog forgets it first: until it is reaped its pid is still its own.
std::optional<int> reapTool(pid_t pid, bool wait) {
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (wait ? 0 : WNOHANG);
  while (waitid(P_PID, static_cast<id_t>(pid), &info, flags) == -1)
    if (errno != EINTR) return std::nullopt;
  if (info.si_pid != pid) return std::nullopt;  // still running
  {
    WatchdogState& state = watchdog();
    std::lock_guard lock(state.guard);
    state.tools.erase(pid);
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  return raw;
}

std::string currentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "harness";
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

int toMillis(Clock::time_point until) {
  auto left = std::chrono::duration_cast<Duration>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

void makePipe(int ends[2]) {
  if (pipe2(ends, O_CLOEXEC) == -1) throw std::runtime_error("pipe2");
}

// Appends what a descriptor holds without blocking; closes it at its end.
void drain(int& fd, std::string& into) {
  char chunk[65536];
  for (;;) {
    ssize_t nb = read(fd, chunk, sizeof chunk);
    if (nb > 0) {
      into.append(chunk, static_cast<std::size_t>(nb));
      continue;
    }
    if (nb == 0 || (errno != EAGAIN && errno != EINTR)) {
      close(fd);
      fd = -1;
    }
    return;
  }
}

// One socket as /proc/net/tcp or /proc/net/udp lists it.
struct ProcSocket {
  int localPort, remotePort;
  std::string state;      // two hex digits: 0A listening, 08 the peer has closed its side
  unsigned long unsent;   // bytes sent and not yet acknowledged (or not yet sent)
  unsigned long unread;   // bytes received and not yet read
  int timer;              // the timer running: 0 none, 1 retransmission, 2 keepalive, 4 window probe
  long timerTicks;        // its time left, in clock ticks
  unsigned long inode;    // the socket's inode, as a process's descriptor for it names it
};

// Checks a table of sockets (/proc/net/tcp, or /proc/PID/net/tcp for another network namespace)
// for a socket that fits the predicate.
bool procListsSocketIn(const std::string& path, const std::function<bool(const ProcSocket&)>& fits) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  auto port = [](const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); };
  auto after = [](const std::string& pair) { return std::stoul(pair.substr(pair.find(':') + 1), nullptr, 16); };
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local.find(':') == std::string::npos || queues.find(':') == std::string::npos ||
        timer.find(':') == std::string::npos)
      continue;
    ProcSocket entry{port(local), port(remote), state, std::stoul(queues, nullptr, 16), after(queues),
                     std::stoi(timer, nullptr, 16), static_cast<long>(after(timer)), inode};
    if (fits(entry)) return true;
  }
  return false;
}

// Checks /proc/net/NAME for a socket that fits the predicate.
bool procListsSocket(const char* table, const std::function<bool(const ProcSocket&)>& fits) {
  return procListsSocketIn(std::string("/proc/net/") + table, fits);
}

// Checks /proc/net/NAME for a socket bound to the port, optionally in one state.
bool procListsPort(const char* table, int port, const char* state) {
  return procListsSocket(table, [&](const ProcSocket& entry) {
    return entry.localPort == port && (state == nullptr || entry.state == state);
  });
}

// The inodes of a process's sockets, in the order of its descriptors.
std::vector<unsigned long> socketInodes(pid_t pid) {
  std::vector<std::pair<int, unsigned long>> sockets;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    unsigned long inode = 0;
    if (!error && sscanf(target.c_str(), "socket:[%lu]", &inode) == 1)
      sockets.emplace_back(std::stoi(entry.path().filename().string()), inode);
  }
  std::sort(sockets.begin(), sockets.end());
  std::vector<unsigned long> inodes;
  for (const auto& [fd, inode] : sockets) inodes.push_back(inode);
  return inodes;
}

// The ports a process has bound (datagram) or listens on (stream), in the order of its
// descriptors, up to its first socket that the system's tables do not show (yet) as bound or
// connected; read in its own network namespace, which may not be the test's. A read of a table
// while other sockets come and go may miss a line, and a socket missed must not make the next
// one count as the first.
std::vector<int> portsBoundBy(pid_t pid, int type) {
  std::string tables = "/proc/" + std::to_string(pid) + "/net/";
  std::map<unsigned long, int> portOf;  // the wanted sockets, by inode
  std::map<unsigned long, bool> shown;  // every socket the tables show bound or connected
  for (const char* table : {"tcp", "udp"}) {
    bool wanted = (type == SOCK_STREAM) == (std::string(table) == "tcp");
    procListsSocketIn(tables + table, [&](const ProcSocket& entry) {
      if (entry.localPort == 0) return false;
      shown[entry.inode] = true;
      if (wanted && (type != SOCK_STREAM || entry.state == "0A")) portOf[entry.inode] = entry.localPort;
      return false;
    });
  }
  std::vector<int> ports;
  for (unsigned long inode : socketInodes(pid)) {
    if (!shown.count(inode)) break;
    if (auto found = portOf.find(inode); found != portOf.end()) ports.push_back(found->second);
  }
  return ports;
}

// Marks, for the watchdog, the outermost wait the test is in: what it is and where it began.
struct WaitMark {
  WaitMark(const char* what, const CallSite& where) {
    std::string_view file = where.file;
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    WatchdogState& state = watchdog();
    std::lock_guard lock(state.guard);
    outermost = !state.inWait;
    if (!outermost) return;
    state.waitingAt = std::string(file) + ":" + std::to_string(where.line) + " (" + what + ")";
    state.waitSince = Clock::now();
    state.inWait = true;
  }
  ~WaitMark() {
    if (!outermost) return;
    WatchdogState& state = watchdog();
    std::lock_guard lock(state.guard);
    state.inWait = false;
    state.waitSince = Clock::now();
  }
  WaitMark(const WaitMark&) = delete;
  WaitMark& operator=(const WaitMark&) = delete;
  bool outermost = false;
};

bool waitUntil(const std::function<bool()>& done, Duration deadline,
               const CallSite& where = {}) {
  WaitMark mark("a wait", where);
  auto until = Clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // polling interval, not a synchronisation
  }
}

// Raises the soft limit on open descriptors to at least a count, as far as the hard limit allows.
void allowDescriptors(int count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == -1 || limit.rlim_cur >= static_cast<rlim_t>(count)) return;
  limit.rlim_cur = std::min(limit.rlim_max, static_cast<rlim_t>(count));
  setrlimit(RLIMIT_NOFILE, &limit);
}

// In a child about to start a tool: sets a soft limit, unless it is 0, and lowers the hard
// limit to a value unless that is 0.
void lowerLimit(__rlimit_resource_t resource, unsigned long long soft, unsigned long long hard = 0) {
  rlimit limit{};
  if (soft == 0 && hard == 0) return;
  if (getrlimit(resource, &limit) == -1) _exit(126);
  if (hard != 0) limit.rlim_max = static_cast<rlim_t>(hard);
  if (soft != 0) limit.rlim_cur = static_cast<rlim_t>(soft);
  if (limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
  if (setrlimit(resource, &limit) == -1) _exit(126);
}

// In a child about to start a tool: a network namespace of its own, through a user namespace
// where the process may not make one by itself. False where neither is allowed.
bool enterPrivateNetwork() {
  return unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
}

}  // namespace

bool privateNetworkAvailable() {
  static const bool available = [] {
    pid_t pid = fork();
    if (pid == 0) _exit(enterPrivateNetwork() ? 0 : 1);
    int status = 0;
    return pid != -1 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

std::string toolPath(const std::string& name) {
  if (!name.empty() && name.front() == '/') return name;  // another program, such as ip
  return std::string(TOOL_DIR) + "/" + name;
}

Tool::Tool(const std::string& name, const std::vector<std::string>& args, const Launch& launch) {
  int in[2], out[2], err[2];
  makePipe(in);
  makePipe(out);
  makePipe(err);
  std::string path = toolPath(name);
  std::vector<std::string> words;
  words.push_back(launch.argv0.empty() ? name : launch.argv0);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int outputFd = -1;
  if (!launch.outputFile.empty()) {
    outputFd = open(launch.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outputFd == -1) throw std::runtime_error("open " + launch.outputFile);
  }
  int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);
  // Closed in the child with every descriptor of the test's: until then a look at what the tool
  // holds (boundPort) would find the test's sockets.
  int started[2];
  makePipe(started);
  pid_ = fork();
  if (pid_ > 0) noteTool(pid_);
  if (pid_ == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // the test ignores it; the tool gets the default a shell gives it
    dup2(launch.pipeInput ? in[0] : nullFd, 0);
    dup2(outputFd != -1 ? outputFd : launch.outputDescriptor != -1 ? launch.outputDescriptor : out[1], 1);
    dup2(launch.errorsWithOutput ? 1 : launch.errorDescriptor != -1 ? launch.errorDescriptor : err[1], 2);
    for (int fd : launch.closedDescriptors) close(fd);
    for (const auto& entry : launch.environment) putenv(const_cast<char*>(entry.c_str()));
    allowDescriptors(launch.extraDescriptors + 16);
    close_range(3, ~0U, 0);  // the tool gets its three standard streams and nothing the test holds
    for (int i = 0; i < launch.extraDescriptors; ++i)  // so these are exactly 3, 4, ...
      if (open("/dev/null", O_RDONLY) == -1) _exit(125);
    lowerLimit(RLIMIT_NOFILE, static_cast<unsigned long long>(launch.descriptorLimit),
               static_cast<unsigned long long>(launch.descriptorHardLimit));
    if (launch.privateNetwork && !enterPrivateNetwork()) _exit(124);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(started[1]);
  // The child closes its end when it runs the tool (or fails to): bounded, so that a child that
  // never gets there is a failure that says so rather than a test that hangs.
  bool ran = pid_ == -1 || waitUntil([&] {
    pollfd closed{started[0], POLLIN, 0};
    return poll(&closed, 1, 100) == 1;
  }, startPatience);
  close(started[0]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(nullFd);
  if (outputFd != -1) close(outputFd);
  if (pid_ == -1) throw std::runtime_error("fork");
  if (!ran) {
    kill(pid_, SIGKILL);
    reapTool(pid_, true);
    for (int fd : {in[1], out[0], err[0]}) close(fd);
    throw std::runtime_error(format("%s: its process did not start within %lld s", name.c_str(),
                                    static_cast<long long>(startPatience.count() / 1000)));
  }
  input_ = in[1];
  output_ = out[0];
  errors_ = err[0];
  fcntl(output_, F_SETFL, O_NONBLOCK);
  fcntl(errors_, F_SETFL, O_NONBLOCK);
  if (!launch.pipeInput) closeInput();
}

Tool::~Tool() {
  if (!status_) {
    kill(pid_, SIGKILL);
    reapTool(pid_, true);
  }
  closeInput();
  if (output_ != -1) close(output_);
  if (errors_ != -1) close(errors_);
}

void Tool::write(std::string_view text) {
  while (!text.empty() && input_ != -1) {
    ssize_t nb = ::write(input_, text.data(), text.size());
    if (nb == -1) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {  // the tool has ended or closed its input: what it did is for the test to check
        closeInput();
        return;
      }
      throw std::runtime_error("write to the tool's standard input");
    }
    text.remove_prefix(static_cast<std::size_t>(nb));
  }
}

void Tool::closeInput() {
  if (input_ != -1) close(input_);
  input_ = -1;
}

void Tool::pump(Duration wait) {
  pollfd fds[2];
  nfds_t n = 0;
  if (output_ != -1) fds[n++] = {output_, POLLIN, 0};
  if (errors_ != -1) fds[n++] = {errors_, POLLIN, 0};
  if (n == 0) {
    std::this_thread::sleep_for(std::min(wait, Duration(2)));
    return;
  }
  poll(fds, n, static_cast<int>(wait.count()));
  if (output_ != -1) drain(output_, out_);
  if (errors_ != -1) drain(errors_, err_);
}

bool Tool::waitStream(const std::string& text, const std::function<bool(const std::string&)>& done,
                      Duration deadline, const CallSite& where) {
  WaitMark mark("an output", where);
  auto until = Clock::now() + deadline;
  for (;;) {
    if (done(text)) return true;
    if (Clock::now() >= until) return false;
    pump(Duration(std::min(toMillis(until), 20)));
  }
}

bool Tool::waitOutput(const std::function<bool(const std::string&)>& done, Duration deadline,
                      CallSite where) {
  return waitStream(out_, done, deadline, where);
}

bool Tool::waitOutput(std::string_view needle, Duration deadline, CallSite where) {
  return waitOutput([&](const std::string& text) { return text.find(needle) != std::string::npos; }, deadline,
                    where);
}

bool Tool::waitError(const std::function<bool(const std::string&)>& done, Duration deadline,
                     CallSite where) {
  return waitStream(err_, done, deadline, where);
}

bool Tool::waitError(std::string_view needle, Duration deadline, CallSite where) {
  return waitError([&](const std::string& text) { return text.find(needle) != std::string::npos; }, deadline,
                   where);
}

std::optional<int> Tool::waitExit(Duration deadline, CallSite where) {
  WaitMark mark("the tool's end", where);
  auto until = Clock::now() + deadline;
  while (!status_) {
    if (std::optional<int> raw = reapTool(pid_, false)) {
      status_ = WIFEXITED(*raw) ? WEXITSTATUS(*raw) : 128 + WTERMSIG(*raw);
      break;
    }
    if (Clock::now() >= until) return std::nullopt;
    pump(Duration(std::min(toMillis(until), 5)));
  }
  // The tool is gone; collect what is left in the pipes (bounded, in case a child kept them).
  auto drainUntil = Clock::now() + Duration(2000);
  while ((output_ != -1 || errors_ != -1) && Clock::now() < drainUntil) pump(Duration(20));
  return status_;
}

bool Tool::running() {
  if (status_) return false;
  return !waitExit(Duration(0)).has_value();
}

void Tool::signal(int sig) {
  if (!status_) kill(pid_, sig);
}

std::optional<int> Tool::stop(Duration deadline) {
  signal(SIGTERM);
  return waitExit(deadline);
}

std::optional<ProcessStat> processStat(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto nameEnd = stat.rfind(')');  // the command name may hold blanks and parentheses
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(nameEnd + 1));
  ProcessStat result{};
  std::string skipped;
  fields >> result.state;
  for (int field = 4; field <= 13; ++field) fields >> skipped;
  long userTicks = 0, systemTicks = 0;
  if (!(fields >> userTicks >> systemTicks)) return std::nullopt;
  result.cpuTicks = userTicks + systemTicks;
  return result;
}

std::optional<long> cpuTicksOver(pid_t pid, Duration span) {
  auto before = processStat(pid);
  std::this_thread::sleep_for(span);
  auto after = processStat(pid);
  if (!before || !after) return std::nullopt;
  return after->cpuTicks - before->cpuTicks;
}

// True when every thread of a process is in a state (the letter after the name in
// /proc/PID/task/TID/stat).
static bool allThreadsIn(pid_t pid, char state) {
  std::error_code error;
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string stat = readFile(task.path().string() + "/stat");
    auto nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size() || stat[nameEnd + 2] != state) return false;
    ++threads;
  }
  return !error && threads > 0;
}

bool waitProcessState(pid_t pid, char state, Duration deadline, CallSite where) {
  return waitUntil([&] { return allThreadsIn(pid, state); }, deadline, where);
}

bool waitAllThreadsBlocked(pid_t pid, Duration deadline, CallSite where) {
  int looks = 0;
  return waitUntil([&] {
    looks = allThreadsIn(pid, 'S') ? looks + 1 : 0;
    return looks >= 2;
  }, deadline, where);
}

bool waitCondition(const std::function<bool()>& done, Duration deadline, CallSite where) {
  return waitUntil(done, deadline, where);  // marked "a wait" for the watchdog
}

WaitNotice::WaitNotice(std::string what) : what(std::move(what)), since(Clock::now()), told(since) {
  printf("[wait] %s\n", this->what.c_str());
  fflush(stdout);
}

void WaitNotice::tick() {
  auto now = Clock::now();
  if (now - told < Duration(10000)) return;
  told = now;
  printf("[wait] %s: %lld s so far\n", what.c_str(),
         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count()));
  fflush(stdout);
}

bool waitSaying(const std::string& what, Duration deadline, const std::function<bool(Duration)>& waitSlice) {
  WaitNotice notice(what);
  auto until = Clock::now() + deadline;
  for (;;) {
    if (waitSlice(std::min(Duration(toMillis(until)), Duration(1000)))) return true;
    if (Clock::now() >= until) return false;
    notice.tick();
  }
}

long processStatus(pid_t pid, const std::string& field) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

std::string descriptorTarget(pid_t pid, int fd) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? std::string() : target.string();
}

int copyOfDescriptor(pid_t pid, int fd) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd == -1) return -1;
  int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  close(pidfd);
  return copy;
}

int copyOfConnection(pid_t pid, int clientPort) {
  for (int fd = 3; fd < 1024; ++fd) {
    int copy = copyOfDescriptor(pid, fd);
    if (copy == -1) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && ntohs(peer.sin_port) == clientPort) return copy;
    close(copy);
  }
  return -1;
}

// True when a process's main thread waits in a poll or a select: it has done what it does
// before it waits, such as reading files of /proc to size itself.
static bool mainThreadWaits(pid_t pid) {
  std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  if (!(call >> number)) return false;
  for (long waiting : {SYS_ppoll, SYS_poll, SYS_pselect6, SYS_select, SYS_epoll_wait, SYS_epoll_pwait})
    if (number == waiting) return true;
  return false;
}

bool waitUntilWaiting(pid_t pid, Duration deadline) {
  return waitUntil([&] { return mainThreadWaits(pid); }, deadline);
}

int lowestFreeDescriptor(pid_t pid) {
  // Descriptors a process opens for a moment while it starts up would be counted as held.
  waitUntilWaiting(pid);
  std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  int fd = 0;
  while (std::filesystem::exists(std::filesystem::symlink_status(dir + std::to_string(fd)))) ++fd;
  return fd;
}

void limitDescriptors(pid_t pid, int limit) {
  rlimit descriptors{};
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &descriptors) == -1) throw std::runtime_error("prlimit");
  descriptors.rlim_cur = static_cast<rlim_t>(limit);
  descriptors.rlim_max = std::max(descriptors.rlim_max, descriptors.rlim_cur);  // raising it needs root
  if (prlimit(pid, RLIMIT_NOFILE, &descriptors, nullptr) == -1)
    throw std::runtime_error(std::string("prlimit: ") + strerror(errno));
}

void limitAddressSpace(pid_t pid, unsigned long long bytes) {
  rlimit space{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  if (prlimit(pid, RLIMIT_AS, &space, nullptr) == -1) throw std::runtime_error("prlimit");
}

Outcome runTool(const std::string& name, const std::vector<std::string>& args, std::string_view input,
                const Launch& launch, Duration deadline) {
  Tool tool(name, args, launch);
  if (launch.pipeInput) {
    tool.write(input);
    tool.closeInput();
  }
  Outcome outcome;
  outcome.status = tool.waitExit(deadline);
  outcome.out = tool.out();
  outcome.err = tool.err();
  return outcome;
}

Socket::~Socket() { reset(); }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Socket::reset() {
  if (fd_ != -1) close(fd_);
  fd_ = -1;
}

int freePort(int type) {
  Socket probe(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(probe.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) throw std::runtime_error("bind");
  return localPort(probe.fd());
}

int boundPort(Tool& tool, int type, int nth, Duration deadline, CallSite where) {
  WaitMark mark("a bound port", where);
  int port = -1;
  waitUntil([&] {
    std::vector<int> ports = portsBoundBy(tool.pid(), type);
    if (static_cast<int>(ports.size()) > nth) port = ports[static_cast<std::size_t>(nth)];
    return port != -1 || !tool.running();
  }, deadline);
  return port;
}

bool endedOnTakenPort(Tool& tool, Duration deadline) {
  return tool.waitExit(deadline) == 1 && tool.err() == "bind: Address already in use\n";
}

bool tryWithFreshPorts(const std::function<bool()>& attempt) {
  for (int tried = 0; tried < portAttempts; ++tried)
    if (attempt()) return true;
  ADD_FAILURE() << "every one of " << portAttempts << " attempts found a port it chose taken";
  return false;
}

Started startOnFreePorts(const std::string& name, int type, int count,
                         const std::function<std::vector<std::string>(const std::vector<int>&)>& args,
                         const Launch& launch) {
  Started started;
  bool bound = false;
  tryWithFreshPorts([&] {
    started.ports.clear();
    for (int drawn = 0; static_cast<int>(started.ports.size()) < count && drawn < 100; ++drawn)
      if (int port = freePort(type); std::find(started.ports.begin(), started.ports.end(), port) == started.ports.end())
        started.ports.push_back(port);
    started.tool = std::make_unique<Tool>(name, args(started.ports), launch);
    auto allBound = [&] {
      std::vector<int> ports = portsBoundBy(started.tool->pid(), type);
      for (int port : started.ports)
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) return false;
      return true;
    };
    waitUntil([&] { return allBound() || !started.tool->running(); }, patience);
    bound = allBound() && started.tool->running();
    return bound || !endedOnTakenPort(*started.tool, Duration(0));
  });
  if (!bound) {
    ADD_FAILURE() << name << " did not bind the ports it was given: " << (started.tool ? started.tool->err() : "");
    started.tool.reset();
  }
  return started;
}

bool waitPortFree(int type, int port, Duration deadline) {
  bool stream = type == SOCK_STREAM;
  return waitUntil([&] { return !procListsPort(stream ? "tcp" : "udp", port, stream ? "0A" : nullptr); }, deadline);
}

bool waitUdpBound(int port, Duration deadline) {
  return waitUntil([&] { return procListsPort("udp", port, nullptr); }, deadline);
}

bool waitTcpListening(int port, Duration deadline) {
  return waitUntil([&] { return procListsPort("tcp", port, "0A"); }, deadline);
}

int localPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

sockaddr_in loopback(int port, const char* address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &addr.sin_addr);
  return addr;
}

Socket udpSocket(int port) {
  Socket udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int on = 1;
  setsockopt(udp.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in addr = loopback(port, "0.0.0.0");
  if (bind(udp.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) throw std::runtime_error("bind udp");
  return udp;
}

void sendDatagram(int fd, int port, std::string_view bytes, const char* address) {
  sockaddr_in to = loopback(port, address);
  if (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == -1)
    throw std::runtime_error(std::string("sendto: ") + strerror(errno));
}

std::optional<std::string> receiveDatagram(int fd, Duration deadline, sockaddr_in* from) {
  pollfd ready{fd, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(deadline.count())) != 1) return std::nullopt;
  std::string data(65536, '\0');
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ssize_t nb = recvfrom(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
  if (nb < 0) return std::nullopt;
  if (from) *from = peer;
  data.resize(static_cast<std::size_t>(nb));
  return data;
}

std::vector<std::string> datagramsSentBy(const std::string& tool, std::string_view input, const char* destination) {
  Socket receiver = udpSocket();
  Outcome outcome = runTool(tool, {destination, std::to_string(localPort(receiver.fd()))}, input);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  std::vector<std::string> datagrams;
  while (auto datagram = receiveDatagram(receiver.fd(), briefly)) datagrams.push_back(*datagram);
  return datagrams;
}

std::string integerDatagram(int32_t value) {
  uint32_t wire = htonl(static_cast<uint32_t>(value));
  return std::string(reinterpret_cast<const char*>(&wire), sizeof wire);
}

Socket tcpListener(int port) {
  Socket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = loopback(port, "0.0.0.0");
  if (bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1 || listen(listener.fd(), 64) == -1)
    throw std::runtime_error("listen tcp");
  return listener;
}

void connectWithin(int fd, int port, const char* address, Duration deadline) {
  // A blocking connect whose handshake is lost retries it for two minutes, past any test's
  // deadline: this one waits for it no longer than the deadline, then blocks as before.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in addr = loopback(port, address);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
    if (errno != EINPROGRESS) throw std::runtime_error(std::string("connect: ") + strerror(errno));
    pollfd done{fd, POLLOUT, 0};
    if (poll(&done, 1, static_cast<int>(deadline.count())) != 1)
      throw std::runtime_error(format("connect to %s:%d: no answer within %lld ms", address, port,
                                      static_cast<long long>(deadline.count())));
    int error = 0;
    socklen_t len = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) throw std::runtime_error(std::string("connect: ") + strerror(error));
  }
  fcntl(fd, F_SETFL, flags);
}

Socket tcpConnect(int port, const char* address) {
  Socket client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  connectWithin(client.fd(), port, address);
  return client;
}

Socket acceptWithin(int listenerFd, Duration deadline) {
  pollfd ready{listenerFd, POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(deadline.count())) != 1) return Socket();
  return Socket(accept4(listenerFd, nullptr, nullptr, SOCK_CLOEXEC));
}

void resetConnection(Socket& connection) {
  linger abort{1, 0};
  setsockopt(connection.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  connection.reset();
}

// The server's end of a connection (from clientPort to serverPort), as a table of sockets lists it.
static std::optional<ProcSocket> serverEndOf(int serverPort, int clientPort, const std::string& table = "/proc/net/tcp") {
  std::optional<ProcSocket> found;
  procListsSocketIn(table, [&](const ProcSocket& entry) {
    if (entry.localPort != serverPort || entry.remotePort != clientPort) return false;
    found = entry;
    return true;
  });
  return found;
}

bool waitDelivered(int serverPort, int clientPort, Duration deadline) {
  return waitUntil([&] {
    std::optional<ProcSocket> end = serverEndOf(serverPort, clientPort);
    return end && (end->unread > 0 || end->state == "08");
  }, deadline);
}

std::optional<ConnectionTimer> connectionTimer(int serverPort, int clientPort) {
  std::optional<ProcSocket> end = serverEndOf(serverPort, clientPort);
  if (!end) return std::nullopt;
  return ConnectionTimer{end->timer, Duration(end->timerTicks * 1000 / sysconf(_SC_CLK_TCK))};
}

unsigned long bytesAwaitingClient(int serverPort, int clientPort, const std::string& table) {
  std::optional<ProcSocket> end = serverEndOf(serverPort, clientPort, table);
  return end ? end->unsent : 0;
}

void ClientIntake::look() {
  auto before = lastLook;
  lastLook = Clock::now();
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == -1 || info.tcpi_bytes_received == received) return;
  received = info.tcpi_bytes_received;
  takenAfter = before;
  lastTaken = lastLook;
  ++times;
}

bool ClientIntake::watchUntil(const std::function<bool()>& done, Duration deadline) {
  return waitCondition(
      [&] {
        look();
        return done();
      },
      deadline);
}

bool connectionEstablished(int serverPort, int clientPort, const std::string& table) {
  std::optional<ProcSocket> end = serverEndOf(serverPort, clientPort, table);
  return end && end->state == "01";
}

Flood floodUntilHeldBack(Socket connection, int serverPort, const std::string& table) {
  Flood flood;
  flood.connection = std::move(connection);
  if (flood.connection.fd() == -1) return flood;
  flood.intake.fd = flood.connection.fd();
  const std::string line = std::string(199, 'f') + "\n";
  int clientPort = localPort(flood.connection.fd());
  for (auto until = Clock::now() + Duration(60000); Clock::now() < until;) {
    ssize_t nb = send(flood.connection.fd(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (nb > 0) {
      flood.sent += nb;
      flood.lastSent = Clock::now();
      continue;
    }
    if (nb == -1 && errno != EAGAIN) break;
    flood.intake.look();
    pollfd writable{flood.connection.fd(), POLLOUT, 0};
    // A server that is merely slow (a loaded machine, a sanitizer) also takes nothing for a while,
    // with every reply already in the client's buffer: it is not held back by this client.
    if (poll(&writable, 1, 500) == 0 && bytesAwaitingClient(serverPort, clientPort, table) > 0) {
      flood.heldBack = true;
      break;
    }
  }
  return flood;
}

SlowReading::SlowReading(Flood flooded) : flood(std::move(flooded)), intake(flood.intake) {
  intake.look();
  intakesBefore = intake.times;
}

void SlowReading::readFor(Duration length, std::size_t piece, Duration pause, WaitNotice& notice,
                          const std::function<bool()>& ended, int wantedIntakes, Duration longest) {
  std::vector<char> chunk(piece);
  auto start = Clock::now();
  auto goOn = [&] {
    auto sinceStart = Clock::now() - start;
    return sinceStart < length || (intakes() < wantedIntakes && sinceStart < longest);
  };
  while (goOn() && !closed && !ended()) {
    intake.watchUntil(
        [&] {
          notice.tick();
          return ended();
        },
        pause);
    ssize_t nb = recv(flood.connection.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (nb > 0) taken += nb;
    closed = nb == 0 || (nb == -1 && errno != EAGAIN);
  }
}

bool waitAllAcknowledged(pid_t pid, int localPort, Duration deadline) {
  return waitUntil([&] {
    return procListsSocketIn("/proc/" + std::to_string(pid) + "/net/tcp", [&](const ProcSocket& entry) {
      return entry.localPort == localPort && entry.state == "01" && entry.unsent == 0;
    });
  }, deadline);
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t nb = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (nb == -1) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(nb));
  }
}

std::string receiveUntil(int fd, const std::function<bool(const std::string&)>& done, Duration deadline) {
  auto until = Clock::now() + deadline;
  std::string got;
  char chunk[65536];
  while (!done(got)) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, toMillis(until)) != 1) break;
    ssize_t nb = recv(fd, chunk, sizeof chunk, 0);
    if (nb <= 0) break;
    got.append(chunk, static_cast<std::size_t>(nb));
  }
  return got;
}

std::string receiveToEnd(int fd, Duration deadline) {
  return receiveUntilClosed(fd, deadline).bytes;
}

Received receiveUntilClosed(int fd, Duration deadline) {
  auto until = Clock::now() + deadline;
  Received received;
  char chunk[65536];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    int polled = poll(&ready, 1, toMillis(until));
    if (polled == -1 && errno == EINTR) continue;
    if (polled != 1) return received;  // the deadline: the connection is still open
    ssize_t nb = recv(fd, chunk, sizeof chunk, 0);
    if (nb > 0) {
      received.bytes.append(chunk, static_cast<std::size_t>(nb));
      continue;
    }
    if (nb == -1 && (errno == EINTR || errno == EAGAIN)) continue;
    received.closed = true;
    received.reset = nb == -1 && errno == ECONNRESET;
    return received;
  }
}

std::ostream& operator<<(std::ostream& out, const Received& received) {
  return out << ::testing::PrintToString(received.bytes)
             << (received.reset ? " then a reset" : received.closed ? " then the end" : " and no end by the deadline");
}

std::size_t countOf(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char* text = nullptr;
  int nb = vasprintf(&text, fmt, args);
  va_end(args);
  if (nb < 0) throw std::runtime_error("vasprintf");
  std::string result(text, static_cast<std::size_t>(nb));
  free(text);
  return result;
}

SlowPipe::SlowPipe(bool slow) {
  if (pipe2(ends, O_CLOEXEC) == -1) throw std::runtime_error("pipe2");
  if (!slow) return;
  reader = std::thread([this] {
    char piece[4096];
    for (int reads = 1; !done; ++reads) {
      poll(nullptr, 0, reads % 100 == 0 ? 1500 : 10);  // the reader's pace, not a synchronisation
      pollfd readable{ends[0], POLLIN, 0};
      ssize_t nb = poll(&readable, 1, 0) == 1 ? read(ends[0], piece, sizeof piece) : 0;
      if (nb > 0) held.append(piece, static_cast<std::size_t>(nb));
    }
  });
}

SlowPipe::~SlowPipe() {
  drain();
  close(ends[0]);
}

const std::string& SlowPipe::drain() {
  done = true;
  if (reader.joinable()) reader.join();
  if (ends[1] != -1) close(ends[1]);
  ends[1] = -1;
  char piece[65536];
  for (ssize_t nb; (nb = read(ends[0], piece, sizeof piece)) > 0;) held.append(piece, static_cast<std::size_t>(nb));
  return held;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

bool waitFileWhileRunning(Tool& tool, const std::string& path, const std::string& expected, Duration deadline) {
  return waitUntil([&] { return readFile(path) == expected || !tool.running(); }, deadline) &&
         readFile(path) == expected;
}

std::string scratchPath(const std::string& name) {
  std::string dir = std::string(SCRATCH_DIR) + "/" + currentTestName();
  std::filesystem::create_directories(dir);
  return dir + "/" + name;
}

}  // namespace harness
