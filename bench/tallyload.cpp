// tallyload: load generator for the servers of the byte-count dialog.
//
// Opens client connections to 127.0.0.1:PORT and runs one load on them, checking every reply:
//   pingpong   each client sends a line and waits for its reply before the next one;
//   pipelined  each client keeps --depth lines in flight;
//   churn      each client connects, sends one line, waits for the reply and closes, again and again.
// With --session M a pingpong or pipelined client closes its connection after M lines and
// opens a new one, so that clients of a server that serves one connection at a time take turns.
// The clients first connect a few at a time; each then waits, once its first line is answered,
// until every client is in (or the connect phase is over), and only then does the load begin.
//
// The server answers every chunk its receive got with "%d bytes received\n" and may cut or
// merge the lines as its receives happened to see them, so a line counts as answered once the
// counts received on its connection add up to the bytes sent up to its end. A reply that is not
// of that form, counts that exceed the bytes sent, or (pingpong with lines of at most 256 bytes)
// a count other than the line's length, are wrong replies.
//
// The clients are shared out between a few threads, each with its own epoll loop. The report is
// human text followed by one line "result key=value ..." for scripts; the generator's own CPU
// time is part of it, so that a figure limited by the generator shows as such.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clients.h"
#include "core.h"
#include "options.h"

namespace {

constexpr const char* usage =
    "usage: tallyload --port P [options]\n"
    "  --load pingpong|pipelined|churn   what each client does (pingpong)\n"
    "  --clients N        client connections at once (1)\n"
    "  --threads T        generator threads (min(N, cores/2, 8))\n"
    "  --size B           bytes per line, newline included (16)\n"
    "  --depth K          pipelined: lines in flight per client (8)\n"
    "  --session M        lines per connection before it is closed and opened again (0: never)\n"
    "  --duration S       seconds measured (2), after every client is connected and --warmup\n"
    "  --warmup S         seconds of load before the measurement (0.2)\n"
    "  --count N          instead of a duration: lines in all (connections for churn)\n"
    "  --connect-burst C  connections opened at once while the clients first connect (8)\n"
    "  --timeout S        the whole run ends by then (60)\n"
    "  --label TEXT       copied into the result line\n";

using bench::cpuSeconds;
using bench::Nanos;
using bench::nowNanos;
using bench::percentileMicros;
using bench::secondsToNanos;

enum class Load { pingpong, pipelined, churn };

struct Settings {
  int port = 0;
  Load load = Load::pingpong;
  int clients = 1;
  int threads = 1;
  int size = 16;
  int depth = 1;
  long session = 0;  // lines per connection, 0: the connection stays open
  bool byCount = false;
  long count = 0;
  Nanos duration = 0;
  Nanos warmup = 0;
  int connectBurst = 8;
  Nanos timeout = 0;
  std::string label;
  bool exactCounts = false;  // every reply must count exactly one whole line
};

// What the threads share: the phase of the run and the count budget.
struct Shared {
  explicit Shared(const Settings& s) : settings(s) {}
  const Settings& settings;
  Nanos start = 0;
  Nanos deadline = 0;                 // end of the whole run, whatever happens
  std::atomic<Nanos> windowStart{0};  // 0 until the measured window is known
  std::atomic<int> opening{0};        // connections awaiting their first reply
  std::atomic<int> established{0};    // clients whose first line was answered
  std::atomic<long> budget{0};        // lines (or connections) still to start, count mode
  std::mutex errorLock;
  std::vector<std::string> errorTexts;  // the first few distinct failures, for the report

  Nanos windowEnd() const {
    Nanos begin = windowStart.load(std::memory_order_acquire);
    if (begin == 0 || settings.byCount) return std::numeric_limits<Nanos>::max();
    return begin + settings.duration;
  }
  // Opens the measured window once every client has been answered (or could not be).
  void openWindow(Nanos now) {
    Nanos expected = 0;
    windowStart.compare_exchange_strong(expected, now + settings.warmup, std::memory_order_acq_rel);
  }
  void noteError(const std::string& text) {
    std::lock_guard<std::mutex> hold(errorLock);
    if (errorTexts.size() < 5 && std::find(errorTexts.begin(), errorTexts.end(), text) == errorTexts.end())
      errorTexts.push_back(text);
  }
};

// What one thread measured.
struct Tally {
  long roundTrips = 0;   // lines answered inside the window
  long replies = 0;      // replies received inside the window
  long bytes = 0;        // bytes answered inside the window
  long connections = 0;  // connections completed inside the window
  long errors = 0;
  long wrong = 0;
  std::vector<Nanos> latencies;
  double cpu = 0;
  double wall = 0;
};

enum class State { idle, connecting, open };

// A client: its connection and where it stands in the load.
struct Connection : bench::Client {
  State state = State::idle;
  bool countedOpening = false;  // holds a place in Shared::opening
  bool everAnswered = false;    // this client has had a first line answered
  Nanos connectStart = 0;
  Nanos retryAt = 0;  // after a failure: when to open again
  long linesStarted = 0;
};

// One generator thread: its share of the clients and its epoll loop.
class Worker {
 public:
  Worker(Shared& shared, int first, int stride) : shared_(shared), s_(shared.settings) {
    for (int i = first; i < s_.clients; i += stride) conns_.emplace_back();
    line_.assign(static_cast<std::size_t>(s_.size) - 1, 'x');
    for (std::size_t i = 0; i < line_.size(); ++i) line_[i] = static_cast<char>('a' + i % 26);
    line_ += '\n';
  }

  Tally run() {
    Nanos begin = nowNanos();
    double cpuBegin = cpuSeconds(RUSAGE_THREAD);
    epollFd_ = epoll_create1(0);
    if (epollFd_ == -1) {
      perror("epoll_create1");
      exit(1);
    }
    for (std::size_t i = 0; i < conns_.size(); ++i) waiting_.push_back(i);
    events_.resize(std::max<std::size_t>(conns_.size(), 1));
    while (!finished()) {
      openWaiting();
      int nbReady = epoll_wait(epollFd_, events_.data(), static_cast<int>(events_.size()), waitMillis());
      if (nbReady == -1 && errno != EINTR) {
        perror("epoll_wait");
        exit(1);
      }
      for (int i = 0; i < nbReady; ++i) handle(events_[static_cast<std::size_t>(i)]);
      checkConnectPhase();
      releaseHeld();
    }
    for (Connection& conn : conns_)
      if (conn.fd != -1) close(conn.fd);
    close(epollFd_);
    tally_.cpu = cpuSeconds(RUSAGE_THREAD) - cpuBegin;
    tally_.wall = static_cast<double>(nowNanos() - begin) * 1e-9;
    return std::move(tally_);
  }

 private:
  // True once the run is over for this thread.
  bool finished() {
    Nanos now = nowNanos();
    if (now >= shared_.deadline) return true;
    if (!s_.byCount) return now >= shared_.windowEnd();
    if (shared_.budget.load(std::memory_order_relaxed) > 0) return false;
    // A connection still connecting that holds no line has nothing left to do: a serial server
    // may not take it for seconds (its backlog full, the system retrying the connect).
    auto done = [](const Connection& c) {
      return c.state == State::idle || (c.state == State::connecting && c.linesStarted == 0);
    };
    return std::all_of(conns_.begin(), conns_.end(), done) && waiting_.empty();
  }

  // How long a wait may last without missing the end of the window or a connection to open.
  int waitMillis() const {
    if (!waiting_.empty()) return 1;
    Nanos left = std::min(shared_.deadline, shared_.windowEnd()) - nowNanos();
    return static_cast<int>(std::clamp<Nanos>(left / 1000000 + 1, 0, 10));
  }

  bool persistent() const { return s_.load != Load::churn && s_.session == 0; }

  // Opens the connections waiting for their turn; while the clients first connect, only a
  // few at once, so that the server's backlog is not flooded.
  void openWaiting() {
    Nanos now = nowNanos();
    std::vector<std::size_t> turn;
    turn.swap(waiting_);  // a connection that fails at once queues itself again
    for (std::size_t index : turn) {
      Connection& conn = conns_[index];
      bool mayOpen = conn.retryAt <= now && mayStartLine();
      if (mayOpen && persistent() && !conn.everAnswered) {
        if (shared_.opening.fetch_add(1) >= s_.connectBurst) {
          shared_.opening.fetch_sub(1);
          mayOpen = false;
        } else {
          conn.countedOpening = true;
        }
      }
      if (mayOpen)
        open(index);
      else if (mayStartLine() || !s_.byCount)
        waiting_.push_back(index);
    }
  }

  // Whether the run still wants new lines (and, for churn, new connections).
  bool mayStartLine() const {
    if (s_.byCount) return shared_.budget.load(std::memory_order_relaxed) > 0;
    return nowNanos() < shared_.windowEnd();
  }

  // Takes one line (or connection) from what the run still allows.
  bool takeBudget() {
    if (!s_.byCount) return nowNanos() < shared_.windowEnd();
    if (shared_.budget.fetch_sub(1) > 0) return true;
    shared_.budget.fetch_add(1);
    return false;
  }

  // Starts a client's connection (a churn client pays for its one line here).
  void open(std::size_t index) {
    Connection& conn = conns_[index];
    if (s_.load == Load::churn && !takeBudget()) return release(conn);
    conn.connectStart = nowNanos();
    conn.state = State::connecting;
    conn.linesStarted = 0;
    int error = bench::startConnect(epollFd_, conn, index, s_.port);
    if (error != 0) return fail(index, bench::failureText(error, "connect"));
    if (s_.load == Load::churn) conn.linesStarted = 1;  // the connection's one line is already paid for
  }

  // Gives back the place a connection held among those first connecting.
  void release(Connection& conn) {
    if (conn.countedOpening) shared_.opening.fetch_sub(1);
    conn.countedOpening = false;
  }

  // One readiness event: a connect that completed or failed, room to send, or replies.
  void handle(const epoll_event& event) {
    std::size_t index = event.data.u64;
    Connection& conn = conns_[index];
    if (conn.state == State::connecting) {
      if (!(event.events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int error = bench::connectError(conn);
      if (error != 0) return fail(index, bench::failureText(error, "connect"));
      conn.state = State::open;
      if (s_.load != Load::churn) return startLines(index);
      bench::queueChunk(conn, line_.data(), line_.size(), conn.connectStart, 0);
      flush(index);
      return;
    }
    if (conn.state != State::open) return;
    if (event.events & EPOLLOUT) {
      if (!flush(index)) return;
    }
    if (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) receive(index);
  }

  // Queues as many new lines as the load allows on an open connection, then sends them.
  void startLines(std::size_t index) {
    Connection& conn = conns_[index];
    Nanos now = nowNanos();
    while (static_cast<int>(conn.inFlight.size()) < s_.depth && (s_.session == 0 || conn.linesStarted < s_.session) &&
           takeBudget()) {
      bench::queueChunk(conn, line_.data(), line_.size(), now, 0);
      ++conn.linesStarted;
    }
    if (conn.inFlight.empty()) return endConnection(index);
    flush(index);
  }

  // Sends what is queued; false if the connection failed.
  bool flush(std::size_t index) {
    int error = bench::sendQueued(epollFd_, conns_[index], index);
    if (error != 0) fail(index, bench::failureText(error, "send"));
    return error == 0;
  }

  // Takes what the server sent, checks every reply, and lets the client go on.
  void receive(std::size_t index) {
    Connection& conn = conns_[index];
    Nanos seen = -1;  // the time of the receive, and whether it falls in the window
    bool inWindow = false;
    auto counting = [&](Nanos now) {
      if (now != seen) {
        Nanos windowStart = shared_.windowStart.load(std::memory_order_acquire);
        inWindow = s_.byCount || (windowStart != 0 && now >= windowStart && now < shared_.windowEnd());
        seen = now;
      }
      return inWindow;
    };
    int failure = bench::takeReplies(
        conn, false,
        [&](int count, Nanos now) {
          if (s_.exactCounts && count != s_.size) {
            ++tally_.wrong;
            shared_.noteError("count " + std::to_string(count) + " for a line of " + std::to_string(s_.size));
          }
          if (counting(now)) {
            ++tally_.replies;
            tally_.bytes += count;
          }
        },
        [&](const bench::Sent& line, Nanos now) { lineAnswered(conn, line, now, counting(now)); });
    if (failure == bench::malformedReply || failure == bench::countsExceedSent)
      return wrongReply(index, bench::failureText(failure, "recv").c_str());
    if (failure != 0) return fail(index, bench::failureText(failure, "recv"));
    if (s_.load == Load::churn) {
      if (conn.inFlight.empty()) endConnection(index);
    } else if (holdsBack(conn)) {
      held_.push_back(index);
    } else {
      startLines(index);
    }
  }

  // True for a client answered once that waits for the others before it goes on: while the
  // clients first connect, the server meets only their first lines, not the load of those
  // already in, so that a crowd of thousands gets in within the connect phase.
  bool holdsBack(const Connection& conn) const {
    return persistent() && !s_.byCount && conn.everAnswered && conn.inFlight.empty() &&
           shared_.windowStart.load(std::memory_order_acquire) == 0;
  }

  // Lets the clients held back go on once the window is set.
  void releaseHeld() {
    if (held_.empty() || shared_.windowStart.load(std::memory_order_acquire) == 0) return;
    std::vector<std::size_t> going;
    going.swap(held_);
    for (std::size_t index : going)
      if (conns_[index].state == State::open) startLines(index);
  }

  // A line whose bytes are all counted: its round trip, and the client's first answer.
  void lineAnswered(Connection& conn, const bench::Sent& line, Nanos now, bool inWindow) {
    if (inWindow) {
      ++tally_.roundTrips;
      tally_.latencies.push_back(now - line.sentAt);
    }
    if (conn.everAnswered) return;
    conn.everAnswered = true;
    if (persistent()) {
      release(conn);
      if (shared_.established.fetch_add(1) + 1 == s_.clients) shared_.openWindow(now);
    }
  }

  // Closes a connection whose lines are all answered, and lets the client go on.
  void endConnection(std::size_t index) {
    Connection& conn = conns_[index];
    if (conn.answered != conn.sent) return wrongReply(index, "counts do not add up to the bytes sent");
    Nanos now = nowNanos();
    Nanos windowStart = shared_.windowStart.load(std::memory_order_acquire);
    bool inWindow = s_.byCount || (windowStart != 0 && now >= windowStart && now < shared_.windowEnd());
    if (inWindow && conn.linesStarted > 0) ++tally_.connections;
    shut(conn);
    if (mayStartLine()) waiting_.push_back(index);
  }

  // Closes the connection's socket and frees its place.
  void shut(Connection& conn) {
    if (conn.fd != -1) close(conn.fd);
    conn.fd = -1;
    conn.state = State::idle;
    conn.wantsWrite = false;
    release(conn);
  }

  // A reply that breaks the dialog: counted, and the connection abandoned.
  void wrongReply(std::size_t index, const char* what) {
    ++tally_.wrong;
    shared_.noteError(what);
    drop(index);
  }

  // A failed connection (refused, reset, closed early): counted, and the connection abandoned.
  void fail(std::size_t index, const std::string& what) {
    ++tally_.errors;
    shared_.noteError(what);
    drop(index);
  }

  // Abandons a connection after a failure; the client opens a new one a little later.
  void drop(std::size_t index) {
    Connection& conn = conns_[index];
    shut(conn);
    if (s_.byCount) {
      // the lines in flight are lost with the connection; count mode does not wait for them
      conn.inFlight.clear();
    }
    conn.retryAt = nowNanos() + 10'000'000;
    if (mayStartLine()) waiting_.push_back(index);
  }

  // Opens the window anyway if the clients could not all connect in a reasonable time.
  void checkConnectPhase() {
    if (s_.byCount || shared_.windowStart.load(std::memory_order_relaxed) != 0) return;
    Nanos now = nowNanos();
    if (now - shared_.start > std::min<Nanos>(secondsToNanos(10), (shared_.deadline - shared_.start) / 3))
      shared_.openWindow(now);
  }

  Shared& shared_;
  const Settings& s_;
  std::vector<Connection> conns_;
  std::vector<std::size_t> waiting_;  // connections to be opened
  std::vector<std::size_t> held_;     // answered once, waiting for the others to be in
  std::vector<epoll_event> events_;
  std::string line_;
  int epollFd_ = -1;
  Tally tally_;
};

// The run's settings from the command line; ends the program on a bad option.
Settings readSettings(int argc, char* argv[]) {
  bench::Options options(argc, argv,
                         {"port", "load", "clients", "threads", "size", "depth", "session", "duration", "warmup",
                          "count", "connect-burst", "timeout", "label"},
                         usage);
  Settings s;
  if (!options.has("port")) options.refuse("--port");
  s.port = static_cast<int>(options.integer("port", 0, 1, 65535));
  std::string load = options.text("load", "pingpong");
  if (load == "pingpong")
    s.load = Load::pingpong;
  else if (load == "pipelined")
    s.load = Load::pipelined;
  else if (load == "churn")
    s.load = Load::churn;
  else
    options.refuse("--load");
  s.clients = static_cast<int>(options.integer("clients", 1, 1, 100000));
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Half the cores: the other half is the server's.
  s.threads = static_cast<int>(options.integer("threads", std::min({s.clients, std::max(1, cores / 2), 8}), 1, 256));
  s.threads = std::min(s.threads, s.clients);
  s.size = static_cast<int>(options.integer("size", 16, 1, 1 << 20));
  s.depth = s.load == Load::pipelined ? static_cast<int>(options.integer("depth", 8, 1, 100000)) : 1;
  s.session = s.load == Load::churn ? 1 : options.integer("session", 0, 0, 1L << 40);
  s.byCount = options.has("count");
  s.count = options.integer("count", 0, 1, 1L << 40);
  s.duration = secondsToNanos(options.number("duration", 2, 0.001, 3600));
  s.warmup = secondsToNanos(options.number("warmup", 0.2, 0, 3600));
  s.connectBurst = static_cast<int>(options.integer("connect-burst", 8, 1, 100000));
  s.timeout = secondsToNanos(options.number("timeout", 60, 0.1, 36000));
  s.label = options.text("label", "");
  s.exactCounts = s.load != Load::pipelined && s.size <= 256;
  return s;
}

// The load's name as the command line spells it.
const char* loadName(Load load) {
  switch (load) {
    case Load::pingpong:
      return "pingpong";
    case Load::pipelined:
      return "pipelined";
    case Load::churn:
      return "churn";
  }
  return "?";
}

}  // namespace

int main(int argc, char* argv[]) {
  Settings s = readSettings(argc, argv);
  Shared shared(s);
  shared.start = nowNanos();
  shared.deadline = shared.start + s.timeout;
  shared.budget = s.byCount ? s.count : 0;
  if (s.byCount)
    shared.windowStart = shared.start;  // a count is measured from the first connection
  else if (s.load == Load::churn || s.session > 0)
    shared.openWindow(shared.start);  // clients that take turns are not all connected at once

  double processCpuBefore = cpuSeconds(RUSAGE_SELF);
  std::vector<Worker> workers;
  workers.reserve(static_cast<std::size_t>(s.threads));
  for (int t = 0; t < s.threads; ++t) workers.emplace_back(shared, t, s.threads);
  std::vector<Tally> tallies(workers.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < workers.size(); ++t)
    threads.emplace_back([&workers, &tallies, t] { tallies[t] = workers[t].run(); });
  for (std::thread& thread : threads) thread.join();
  Nanos end = nowNanos();
  double processCpu = cpuSeconds(RUSAGE_SELF) - processCpuBefore;

  Tally total;
  double busiest = 0;
  for (Tally& tally : tallies) {
    total.roundTrips += tally.roundTrips;
    total.replies += tally.replies;
    total.bytes += tally.bytes;
    total.connections += tally.connections;
    total.errors += tally.errors;
    total.wrong += tally.wrong;
    total.latencies.insert(total.latencies.end(), tally.latencies.begin(), tally.latencies.end());
    if (tally.wall > 0) busiest = std::max(busiest, tally.cpu / tally.wall);
  }
  std::sort(total.latencies.begin(), total.latencies.end());
  Nanos windowStart = shared.windowStart.load();
  double window = static_cast<double>((s.byCount ? end : std::min(end, windowStart + s.duration)) - windowStart) * 1e-9;
  bool incomplete = end >= shared.deadline || (s.byCount && shared.budget.load() > 0);
  bool allAtOnce = !s.byCount && s.load != Load::churn && s.session == 0;
  int notConnected = allAtOnce ? s.clients - shared.established.load() : 0;
  double wall = static_cast<double>(end - shared.start) * 1e-9;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  double rtPerSecond = window > 0 ? static_cast<double>(total.roundTrips) / window : 0;
  double connsPerSecond = window > 0 ? static_cast<double>(total.connections) / window : 0;

  printf("%s against 127.0.0.1:%d: %d clients on %d threads, lines of %d bytes", loadName(s.load), s.port, s.clients,
         s.threads, s.size);
  if (s.depth > 1) printf(", %d in flight", s.depth);
  if (s.session > 0 && s.load != Load::churn) printf(", %ld per connection", s.session);
  printf("\n  %.0f round trips/s (%ld in %.3f s), %ld replies", rtPerSecond, total.roundTrips, window, total.replies);
  if (total.connections > 0) printf(", %.0f connections/s", connsPerSecond);
  printf("\n  latency median %.1f us, 99th percentile %.1f us, max %.1f us\n", percentileMicros(total.latencies, 0.5),
         percentileMicros(total.latencies, 0.99), percentileMicros(total.latencies, 1.0));
  printf("  %ld errors, %ld wrong replies%s", total.errors, total.wrong, incomplete ? ", run cut at its timeout" : "");
  if (notConnected > 0) printf(", %d clients never answered", notConnected);
  printf("\n  generator CPU %.2f s over %.2f s on %d threads (busiest thread %.0f%%, %u cores here)\n", processCpu,
         wall, s.threads, busiest * 100, cores);
  for (const std::string& text : shared.errorTexts) printf("  failure: %s\n", text.c_str());
  printf(
      "result load=%s clients=%d threads=%d size=%d depth=%d session=%ld window_s=%.4f round_trips=%ld "
      "rt_per_s=%.1f replies=%ld bytes=%ld connections=%ld conns_per_s=%.1f p50_us=%.2f p99_us=%.2f max_us=%.2f "
      "errors=%ld wrong=%ld not_connected=%d incomplete=%d cpu_s=%.4f wall_s=%.4f cpu_share=%.4f "
      "busiest_thread=%.4f cores=%u label=%s\n",
      loadName(s.load), s.clients, s.threads, s.size, s.depth, s.session, window, total.roundTrips, rtPerSecond,
      total.replies, total.bytes, total.connections, connsPerSecond, percentileMicros(total.latencies, 0.5),
      percentileMicros(total.latencies, 0.99), percentileMicros(total.latencies, 1.0), total.errors, total.wrong,
      notConnected, incomplete ? 1 : 0, processCpu, wall, processCpu / (wall * s.threads), busiest, cores,
      s.label.empty() ? "-" : s.label.c_str());
  return total.errors == 0 && total.wrong == 0 && !incomplete && notConnected == 0 ? 0 : 2;
}
