// recorddelay: how long a tool's records take to reach a reader of its standard output.
//
// Drives a steady load at 127.0.0.1:PORT and reads the tool's records from its own standard
// input, the read end of the tool's output pipe: bench/run's pipe, or a shell's (tallymux 9000 |
// recorddelay --port 9000, on a port outside the system's range for its own: refused
// connections are tried again until the tool listens). Every chunk or datagram carries a token
// of its own, and its delay is the time from its send (on loopback, its arrival) to the read
// that brought its record:
//   stream  --clients N connections, each sending one token every --interval seconds, their turns
//           spread evenly over the interval; the replies are read and timed too;
//   text    --rate datagrams per second, each one token (for linecatch);
//   int     --rate datagrams per second, each a 4-byte integer, its sequence number (for numcatch).
// A token is "t" and 7 digits, its sequence number, 8 bytes in all: a record of chunks that one
// receive took together holds several whole tokens (a receive takes at most 256 bytes, 32 tokens).
// The stream clients first connect a few at a time, each sending one token and waiting for its
// reply; then the load runs --warmup seconds unmeasured and --duration seconds measured, and the
// reader waits until every token sent has come out, or none has for --settle seconds.
//
// The report is human text followed by one line "result key=value ..." for scripts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clients.h"
#include "core.h"
#include "options.h"

namespace {

constexpr const char* usage =
    "usage: recorddelay --port P [options] < TOOL'S OUTPUT PIPE\n"
    "  --load stream|text|int  TCP clients sending tokens, or text or integer datagrams (stream)\n"
    "  --clients N        stream: connections (255)\n"
    "  --interval S       stream: seconds between two chunks of one client (0.01)\n"
    "  --threads T        stream: sending threads (2)\n"
    "  --rate R           datagrams per second (10000)\n"
    "  --duration S       seconds measured (5), after the clients are in and --warmup\n"
    "  --warmup S         seconds of load before the measurement (0.5)\n"
    "  --settle S         seconds without a new token after which the reader stops (1)\n"
    "  --timeout S        the whole run ends by then (120)\n"
    "  --label TEXT       copied into the result line\n";

using bench::asTimespec;
using bench::Nanos;
using bench::nowNanos;
using bench::percentileMicros;
using bench::secondsToNanos;

constexpr std::size_t tokenSize = 8;
constexpr long tokenLimit = 10'000'000;  // sequence numbers fit 7 digits
// Connections opening at once: the servers' backlog is 10.
constexpr int connectBurst = 8;
// Nanoseconds for every client to get in, and before a refused connection is tried again.
constexpr std::int64_t connectPhaseLimit = 30'000'000'000;
constexpr std::int64_t retryPause = 10'000'000;
// Nanoseconds: the senders wake this often at most, so replies are timed to within it.
constexpr std::int64_t sendTick = 100'000;

[[noreturn]] void fail(const char* call) {
  perror(call);
  exit(1);
}

enum class Load { stream, text, integer };

struct Settings {
  int port = 0;
  Load load = Load::stream;
  int clients = 255;
  Nanos interval = 0;
  int threads = 2;
  double rate = 10000;
  Nanos duration = 0;
  Nanos warmup = 0;
  Nanos settle = 0;
  Nanos timeout = 0;
  std::string label;
};

// What the threads share: the send time of every token (0: not sent) and of its reply's arrival
// (stream), the schedule, and the end.
struct Shared {
  std::unique_ptr<std::atomic<Nanos>[]> sentAt;
  std::unique_ptr<std::atomic<Nanos>[]> repliedAt;
  long capacity = 0;
  std::atomic<long> nextToken{0};
  std::atomic<Nanos> windowStart{0};  // set once the clients are in; the load begins warmup before
  std::atomic<Nanos> windowEnd{0};    // no token is sent from then on
  Nanos loadStart = 0;                // the first chunk of the load is due then (read by the senders only)
  Nanos deadline = 0;

  // True for a token sent within the measured window.
  bool measured(Nanos sentAt) const {
    return sentAt >= windowStart.load(std::memory_order_relaxed) && sentAt < windowEnd.load(std::memory_order_relaxed);
  }
  std::atomic<int> sendersLeft{0};  // threads still sending
  std::atomic<bool> readerDone{false};
};

// A new token's sequence number, its send time noted (now, just before the send) and counted if
// it falls in the window; -1 once the table is full.
long takeToken(Shared& shared, Nanos& sentAt, long& measuredCount) {
  long token = shared.nextToken.fetch_add(1, std::memory_order_relaxed);
  if (token >= shared.capacity) return -1;
  sentAt = nowNanos();
  shared.sentAt[static_cast<std::size_t>(token)].store(sentAt, std::memory_order_relaxed);
  if (shared.measured(sentAt)) ++measuredCount;
  return token;
}

// The 8 bytes of a token.
void formatToken(long token, char (&text)[tokenSize]) {
  text[0] = 't';
  for (std::size_t i = tokenSize - 1; i > 0; --i, token /= 10) text[i] = static_cast<char>('0' + token % 10);
}

// ---- the stream clients -------------------------------------------------------------------

// A client: its connection, and its turn within each interval.
struct Client : bench::Client {
  Nanos offset = 0;
  bool in = false;  // its first token answered
};

// What one sending thread measured.
struct Tally {
  std::vector<Nanos> replyDelays;  // send to reply, chunks sent in the window
  long chunks = 0;                 // sent in the window
  long errors = 0;
  Nanos maxLag = 0;  // how far behind its schedule a send was at worst
  long late = 0;     // sends more than 1 ms behind their schedule
  std::string firstError;
};

// Counts a failure, keeping the first one's text for the report.
void noteError(Tally& tally, const std::string& what) {
  ++tally.errors;
  if (tally.firstError.empty()) tally.firstError = what;
}

// Waits on an epoll set for at most `wait` nanoseconds, finer than a millisecond where the
// system can.
int waitEvents(int epollFd, epoll_event* events, int nb, Nanos wait) {
  timespec limit = asTimespec(std::max<Nanos>(wait, 0));
  int got = epoll_pwait2(epollFd, events, nb, &limit, nullptr);
  if (got == -1 && errno == ENOSYS)
    got = epoll_wait(epollFd, events, nb, static_cast<int>((wait + 999'999) / 1'000'000));
  if (got == -1 && errno != EINTR) fail("epoll_wait");
  return std::max(got, 0);
}

// Sends what the client holds back; false if the connection failed.
bool flushClient(int epollFd, Client& client, std::uint64_t index, Tally& tally) {
  int error = bench::sendQueued(epollFd, client, index);
  if (error != 0) noteError(tally, bench::failureText(error, "send"));
  return error == 0;
}

// Sends a new token on the client's connection; false if the connection failed.
bool sendToken(Shared& shared, int epollFd, Client& client, std::uint64_t index, Tally& tally) {
  Nanos sentAt = 0;
  long token = takeToken(shared, sentAt, tally.chunks);
  if (token < 0) return true;
  char text[tokenSize];
  formatToken(token, text);
  bench::queueChunk(client, text, tokenSize, sentAt, token);
  return flushClient(epollFd, client, index, tally);
}

// Takes the replies waiting on a connection and times the chunks they answer; false if the
// connection failed or a reply was wrong.
bool takeReplies(Shared& shared, Client& client, Tally& tally) {
  int failure = bench::takeReplies(
      client, true, [&](int, Nanos) { client.in = true; },
      [&](const bench::Sent& chunk, Nanos now) {
        shared.repliedAt[static_cast<std::size_t>(chunk.token)].store(now, std::memory_order_relaxed);
        if (shared.measured(chunk.sentAt)) tally.replyDelays.push_back(now - chunk.sentAt);
      });
  if (failure == bench::malformedReply || failure == bench::countsExceedSent)
    noteError(tally, "wrong reply");
  else if (failure != 0)
    noteError(tally, bench::failureText(failure, "recv"));
  return failure == 0;
}

// The local port of a socket.
int localPort(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == -1) return 0;
  return ntohs(addr.sin_port);
}

// Connects every client, a few at a time, each in once its first token is answered; gives the
// number that got in within connectPhaseLimit. A refused connection is tried again a little
// later: a server started just before may not listen yet.
int connectClients(Shared& shared, const Settings& s, std::vector<Client>& clients, Tally& tally) {
  int epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd == -1) fail("epoll_create1");
  std::vector<epoll_event> events(connectBurst);
  std::deque<std::pair<std::size_t, Nanos>> refused;  // clients to try again, and when
  std::size_t next = 0;
  int opening = 0;
  int in = 0;
  Nanos until = std::min(shared.deadline, nowNanos() + connectPhaseLimit);
  // Starts a client's connection, or queues it again if it was refused.
  auto open = [&](std::size_t index) {
    int error = bench::startConnect(epollFd, clients[index], index, s.port);
    if (error == 0)
      ++opening;
    else if (error == ECONNREFUSED)
      refused.emplace_back(index, nowNanos() + retryPause);
    else
      noteError(tally, std::string("connect: ") + strerror(error));
  };
  while ((next < clients.size() || opening > 0 || !refused.empty()) && nowNanos() < until &&
         !shared.readerDone.load()) {  // the reader is done once the tool has ended
    for (std::size_t nb = refused.size(); nb > 0 && opening < connectBurst && refused.front().second <= nowNanos();
         --nb) {
      std::size_t index = refused.front().first;
      refused.pop_front();
      open(index);
    }
    for (; next < clients.size() && opening < connectBurst; ++next) open(next);
    int nb = waitEvents(epollFd, events.data(), connectBurst, 1'000'000);
    for (int i = 0; i < nb; ++i) {
      std::uint64_t index = events[static_cast<std::size_t>(i)].data.u64;
      Client& client = clients[index];
      bool alive = true;
      if (client.sent == 0 && (events[static_cast<std::size_t>(i)].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        // A socket whose own port the system chose as the one asked for connects to itself
        // while nothing listens there, and would keep the tool from binding it: refused too.
        if (error == 0 && localPort(client.fd) == s.port) error = ECONNREFUSED;
        if (error == ECONNREFUSED) {
          close(client.fd);
          client.fd = -1;
          --opening;
          refused.emplace_back(index, nowNanos() + retryPause);
          continue;
        }
        if (error != 0) {
          noteError(tally, std::string("connect: ") + strerror(error));
          alive = false;
        } else {
          alive = sendToken(shared, epollFd, client, index, tally);
        }
      } else if (client.sent > 0) {
        alive = flushClient(epollFd, client, index, tally) && takeReplies(shared, client, tally);
      }
      if (!alive) {
        close(client.fd);
        client.fd = -1;
        --opening;
      } else if (client.in) {
        epoll_ctl(epollFd, EPOLL_CTL_DEL, client.fd, nullptr);
        --opening;
        ++in;
      }
    }
  }
  close(epollFd);
  return in;
}

// The load of one sending thread: its clients' tokens on their schedule, their replies taken.
Tally runClients(Shared& shared, const Settings& s, std::vector<Client*> mine) {
  Tally tally;
  int epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd == -1) fail("epoll_create1");
  for (std::size_t i = 0; i < mine.size(); ++i)
    bench::watch(epollFd, EPOLL_CTL_ADD, *mine[i], i, !mine[i]->out.empty());
  std::vector<epoll_event> events(std::max<std::size_t>(mine.size(), 1));
  std::size_t next = 0;
  Nanos round = shared.loadStart;
  bool sending = !mine.empty();
  if (!sending) shared.sendersLeft.fetch_sub(1);
  while (!shared.readerDone.load(std::memory_order_relaxed) && nowNanos() < shared.deadline) {
    Nanos now = nowNanos();
    while (sending) {
      Nanos due = round + mine[next]->offset;
      if (due >= shared.windowEnd.load(std::memory_order_relaxed)) {
        sending = false;
        shared.sendersLeft.fetch_sub(1);
        break;
      }
      if (due > now) break;
      Client& client = *mine[next];
      if (client.fd != -1) {
        tally.maxLag = std::max(tally.maxLag, now - due);
        if (now - due > 1'000'000) ++tally.late;
        if (!sendToken(shared, epollFd, client, next, tally)) {
          close(client.fd);
          client.fd = -1;
        }
      }
      if (++next == mine.size()) {
        next = 0;
        round += s.interval;
      }
      now = nowNanos();
    }
    Nanos wait = 20'000'000;  // the load is over: only replies to take
    if (sending) {
      // Woken on the tick, not on each reply: a few thousand wake-ups a second rather than one
      // per chunk and one per reply, so that the generator stays far from its cores' limit.
      Nanos due = round + mine[next]->offset;
      timespec at = asTimespec(shared.loadStart + (due - shared.loadStart + sendTick - 1) / sendTick * sendTick);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
      wait = 0;
    }
    int nb = waitEvents(epollFd, events.data(), static_cast<int>(events.size()), wait);
    for (int i = 0; i < nb; ++i) {
      const epoll_event& event = events[static_cast<std::size_t>(i)];
      Client& client = *mine[event.data.u64];
      if (client.fd == -1) continue;
      bool alive = true;
      if ((event.events & EPOLLOUT) != 0) alive = flushClient(epollFd, client, event.data.u64, tally);
      if (alive && (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) alive = takeReplies(shared, client, tally);
      if (!alive) {
        close(client.fd);
        client.fd = -1;
      }
    }
  }
  if (sending) shared.sendersLeft.fetch_sub(1);
  close(epollFd);
  return tally;
}

// ---- the datagrams ------------------------------------------------------------------------

// Sends --rate datagrams per second, each a token, from the start of the load to the window's end.
Tally sendDatagrams(Shared& shared, const Settings& s) {
  Tally tally;
  int udpSocket = socket(AF_INET, SOCK_DGRAM, 0);
  if (udpSocket == -1) fail("socket");
  sockaddr_in toAddr = bench::loopback(s.port);
  if (connect(udpSocket, reinterpret_cast<sockaddr*>(&toAddr), sizeof toAddr) == -1) fail("connect");
  for (long n = 0;; ++n) {
    Nanos due = shared.loadStart + static_cast<Nanos>(static_cast<double>(n) * 1e9 / s.rate);
    if (due >= shared.windowEnd.load(std::memory_order_relaxed) || nowNanos() >= shared.deadline) break;
    timespec at = asTimespec(due);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    Nanos now = nowNanos();
    tally.maxLag = std::max(tally.maxLag, now - due);
    if (now - due > 1'000'000) ++tally.late;
    Nanos sentAt = 0;
    long token = takeToken(shared, sentAt, tally.chunks);
    if (token < 0) break;
    char text[tokenSize];
    formatToken(token, text);
    std::uint32_t value = htonl(static_cast<std::uint32_t>(token));
    ssize_t nb =
        s.load == Load::integer ? send(udpSocket, &value, sizeof value, 0) : send(udpSocket, text, tokenSize, 0);
    // A refusal in the warm-up is a datagram sent before the receiver was bound.
    if (nb == -1 && shared.measured(sentAt)) noteError(tally, std::string("send: ") + strerror(errno));
  }
  shared.sendersLeft.fetch_sub(1);
  close(udpSocket);
  return tally;
}

// ---- the reader ---------------------------------------------------------------------------

// What the reader found in the tool's output.
struct Seen {
  std::vector<Nanos> delays;  // send to record read, tokens sent in the window
  std::vector<Nanos> readAt;  // when each token's record was read, 0 before
  long records = 0;
  long others = 0;      // records that are neither a token's nor a connection's
  long duplicates = 0;  // tokens seen twice
  long unknown = 0;     // tokens never sent
  long reads = 0;       // reads that brought bytes
  long tokens = 0;      // tokens seen, window or not
};

// A token's sequence number from its 8 bytes, or -1 if they are not one.
long parseToken(const char* text) {
  if (text[0] != 't') return -1;
  long token = 0;
  for (std::size_t i = 1; i < tokenSize; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    token = token * 10 + (text[i] - '0');
  }
  return token;
}

// Notes a token whose record was read at `now`.
void noteToken(const Shared& shared, Seen& seen, long token, Nanos now) {
  if (token < 0 || token >= shared.capacity) {
    ++seen.unknown;
    return;
  }
  Nanos sentAt = shared.sentAt[static_cast<std::size_t>(token)].load(std::memory_order_relaxed);
  if (sentAt == 0) {
    ++seen.unknown;
    return;
  }
  Nanos& readAt = seen.readAt[static_cast<std::size_t>(token)];
  if (readAt != 0) {
    ++seen.duplicates;
    return;
  }
  readAt = now;
  ++seen.tokens;
  if (shared.measured(sentAt)) seen.delays.push_back(now - sentAt);
}

// The tokens of one record: a chunk's record is its text, a datagram's "from ADDRESS:PORT : TEXT".
void takeRecord(const Shared& shared, const Settings& s, Seen& seen, const std::string& line, Nanos now) {
  ++seen.records;
  if (s.load == Load::stream) {
    if (line.rfind("new connection from ", 0) == 0 || line == "client disconnected") return;
    if (line.empty() || line.size() % tokenSize != 0) {
      ++seen.others;
      return;
    }
    for (std::size_t at = 0; at < line.size(); at += tokenSize)
      if (parseToken(line.data() + at) < 0) {
        ++seen.others;
        return;
      }
    for (std::size_t at = 0; at < line.size(); at += tokenSize)
      noteToken(shared, seen, parseToken(line.data() + at), now);
    return;
  }
  std::size_t separator = line.find(" : ");
  if (line.rfind("from ", 0) != 0 || separator == std::string::npos) {
    ++seen.others;
    return;
  }
  std::string text = line.substr(separator + 3);
  if (s.load == Load::text) {
    if (text.size() != tokenSize || parseToken(text.data()) < 0) {
      ++seen.others;
      return;
    }
    return noteToken(shared, seen, parseToken(text.data()), now);
  }
  char* end = nullptr;
  long token = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') {
    ++seen.others;
    return;
  }
  noteToken(shared, seen, token, now);
}

// Reads the tool's records until every token sent has come out (once the senders are done), no
// token has come for --settle seconds, or the deadline.
Seen readRecords(Shared& shared, const Settings& s) {
  Seen seen;
  seen.readAt.assign(static_cast<std::size_t>(shared.capacity), 0);
  std::vector<char> data(1 << 16);
  std::string line;
  Nanos lastToken = nowNanos();
  bool open = true;
  while (open) {
    Nanos now = nowNanos();
    if (now >= shared.deadline) break;
    if (shared.sendersLeft.load() == 0) {
      long sent = std::min(shared.nextToken.load(), shared.capacity);
      if (seen.tokens >= sent || now - std::max(lastToken, shared.windowEnd.load()) >= s.settle) break;
    }
    pollfd input{0, POLLIN, 0};
    int ready = poll(&input, 1, 20);
    if (ready == -1 && errno != EINTR) fail("poll");
    if (ready <= 0) continue;
    ssize_t nb = read(0, data.data(), data.size());
    now = nowNanos();
    if (nb == -1 && errno == EINTR) continue;
    if (nb == -1) fail("read");
    if (nb == 0) open = false;  // the tool has ended
    if (nb > 0) ++seen.reads;
    long before = seen.tokens;
    for (ssize_t i = 0; i < nb; ++i) {
      if (data[static_cast<std::size_t>(i)] != '\n') {
        line += data[static_cast<std::size_t>(i)];
        continue;
      }
      takeRecord(shared, s, seen, line, now);
      line.clear();
    }
    if (seen.tokens > before) lastToken = now;
  }
  shared.readerDone.store(true);
  return seen;
}

// ---- the run ------------------------------------------------------------------------------

// The run's settings from the command line; ends the program on a bad option.
Settings readSettings(int argc, char* argv[]) {
  bench::Options options(
      argc, argv,
      {"port", "load", "clients", "interval", "threads", "rate", "duration", "warmup", "settle", "timeout", "label"},
      usage);
  Settings s;
  if (!options.has("port")) options.refuse("--port");
  s.port = static_cast<int>(options.integer("port", 0, 1, 65535));
  std::string load = options.text("load", "stream");
  if (load == "stream")
    s.load = Load::stream;
  else if (load == "text")
    s.load = Load::text;
  else if (load == "int")
    s.load = Load::integer;
  else
    options.refuse("--load");
  s.clients = static_cast<int>(options.integer("clients", 255, 1, 100000));
  s.interval = secondsToNanos(options.number("interval", 0.01, 0.0001, 60));
  s.threads = static_cast<int>(options.integer("threads", 2, 1, 64));
  s.rate = options.number("rate", 10000, 1, 1e7);
  s.duration = secondsToNanos(options.number("duration", 5, 0.01, 3600));
  s.warmup = secondsToNanos(options.number("warmup", 0.5, 0, 3600));
  s.settle = secondsToNanos(options.number("settle", 1, 0.01, 3600));
  s.timeout = secondsToNanos(options.number("timeout", 120, 1, 36000));
  s.label = options.text("label", "-");
  return s;
}

// The load's name as the command line spells it.
const char* loadName(Load load) {
  switch (load) {
    case Load::stream:
      return "stream";
    case Load::text:
      return "text";
    case Load::integer:
      return "int";
  }
  return "?";
}

}  // namespace

int main(int argc, char* argv[]) {
  Settings s = readSettings(argc, argv);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;  // a crowd of clients needs a descriptor each
    setrlimit(RLIMIT_NOFILE, &files);
  }
  bool stream = s.load == Load::stream;
  Nanos loadLength = s.warmup + s.duration;
  double perSecond = stream ? static_cast<double>(s.clients) * 1e9 / static_cast<double>(s.interval) : s.rate;
  Shared shared;
  shared.capacity = static_cast<long>(perSecond * static_cast<double>(loadLength) * 1e-9) + 2L * s.clients + 16;
  if (shared.capacity > tokenLimit) {
    fprintf(stderr, "too many tokens for one run: %ld (at most %ld)\n", shared.capacity, tokenLimit);
    return 1;
  }
  shared.sentAt = std::make_unique<std::atomic<Nanos>[]>(static_cast<std::size_t>(shared.capacity));
  shared.repliedAt = std::make_unique<std::atomic<Nanos>[]>(static_cast<std::size_t>(shared.capacity));
  for (long i = 0; i < shared.capacity; ++i) {
    shared.sentAt[static_cast<std::size_t>(i)].store(0);
    shared.repliedAt[static_cast<std::size_t>(i)].store(0);
  }
  Nanos start = nowNanos();
  shared.deadline = start + s.timeout;
  shared.windowStart = shared.windowEnd = shared.deadline;  // set once the clients are in
  int senders = stream ? std::min(s.threads, s.clients) : 1;
  shared.sendersLeft = senders;

  Seen seen;
  std::thread reader([&] { seen = readRecords(shared, s); });
  double cpuBefore = bench::cpuSeconds(RUSAGE_SELF);
  std::vector<Client> clients(stream ? static_cast<std::size_t>(s.clients) : 0);
  Tally connecting;
  int in = stream ? connectClients(shared, s, clients, connecting) : 0;
  shared.loadStart = nowNanos() + 1'000'000;
  shared.windowStart = shared.loadStart + s.warmup;
  shared.windowEnd = shared.loadStart + s.warmup + s.duration;
  std::vector<Tally> tallies(static_cast<std::size_t>(senders));
  std::vector<std::thread> threads;
  for (int t = 0; t < senders; ++t) {
    if (!stream) {
      threads.emplace_back([&, t] { tallies[static_cast<std::size_t>(t)] = sendDatagrams(shared, s); });
      continue;
    }
    std::vector<Client*> mine;
    for (std::size_t i = static_cast<std::size_t>(t); i < clients.size(); i += static_cast<std::size_t>(senders)) {
      clients[i].offset = static_cast<Nanos>(static_cast<double>(s.interval) * static_cast<double>(i) / s.clients);
      if (clients[i].fd != -1) mine.push_back(&clients[i]);
    }
    threads.emplace_back([&, t, mine] { tallies[static_cast<std::size_t>(t)] = runClients(shared, s, mine); });
  }
  for (std::thread& thread : threads) thread.join();
  reader.join();
  double cpu = bench::cpuSeconds(RUSAGE_SELF) - cpuBefore;
  for (Client& client : clients)
    if (client.fd != -1) close(client.fd);

  Tally total = connecting;
  for (Tally& tally : tallies) {
    total.chunks += tally.chunks;
    total.errors += tally.errors;
    total.late += tally.late;
    total.maxLag = std::max(total.maxLag, tally.maxLag);
    total.replyDelays.insert(total.replyDelays.end(), tally.replyDelays.begin(), tally.replyDelays.end());
    if (total.firstError.empty()) total.firstError = tally.firstError;
  }
  // A chunk's record and its reply are made one after the other, so the time from the reply's
  // arrival to the record's read is the record's wait in the tool's buffer (and the pipe), apart
  // from the server's own pace.
  std::vector<Nanos> afterReply;
  for (long token = 0; token < std::min(shared.nextToken.load(), shared.capacity); ++token) {
    auto at = static_cast<std::size_t>(token);
    Nanos repliedAt = shared.repliedAt[at].load();
    if (seen.readAt[at] != 0 && repliedAt != 0 && shared.measured(shared.sentAt[at].load()))
      afterReply.push_back(seen.readAt[at] - repliedAt);
  }
  std::sort(afterReply.begin(), afterReply.end());
  std::sort(seen.delays.begin(), seen.delays.end());
  std::sort(total.replyDelays.begin(), total.replyDelays.end());
  long missing = total.chunks - static_cast<long>(seen.delays.size());
  double window = static_cast<double>(s.duration) * 1e-9;
  printf("%s load at 127.0.0.1:%d: ", loadName(s.load), s.port);
  if (stream)
    printf("%d clients (%d in), one chunk each per %.1f ms", s.clients, in, static_cast<double>(s.interval) * 1e-6);
  else
    printf("%.0f datagrams/s", s.rate);
  printf(", %.0f per second\n", perSecond);
  printf(
      "  %ld sent in %.2f s measured, %zu records seen, %ld missing; %ld other records, %ld duplicates, %ld unknown\n",
      total.chunks, window, seen.delays.size(), missing, seen.others, seen.duplicates, seen.unknown);
  printf("  record delay median %.2f ms, 99th percentile %.2f ms, max %.2f ms; %ld reads of the pipe\n",
         percentileMicros(seen.delays, 0.5) * 1e-3, percentileMicros(seen.delays, 0.99) * 1e-3,
         percentileMicros(seen.delays, 1.0) * 1e-3, seen.reads);
  if (stream) {
    printf("  reply delay median %.3f ms, 99th percentile %.3f ms, max %.3f ms\n",
           percentileMicros(total.replyDelays, 0.5) * 1e-3, percentileMicros(total.replyDelays, 0.99) * 1e-3,
           percentileMicros(total.replyDelays, 1.0) * 1e-3);
    printf("  record read after its reply came: median %.3f ms, 99th percentile %.3f ms, max %.3f ms\n",
           percentileMicros(afterReply, 0.5) * 1e-3, percentileMicros(afterReply, 0.99) * 1e-3,
           percentileMicros(afterReply, 1.0) * 1e-3);
  }
  printf("  %ld errors; sends behind schedule: %ld by more than 1 ms, %.2f ms at most; generator CPU %.2f s\n",
         total.errors, total.late, static_cast<double>(total.maxLag) * 1e-6, cpu);
  if (!total.firstError.empty()) printf("  failure: %s\n", total.firstError.c_str());
  printf(
      "result load=%s clients=%d in=%d interval_ms=%.3f rate=%.0f per_s=%.0f window_s=%.3f sent=%ld seen=%zu "
      "missing=%ld others=%ld duplicates=%ld unknown=%ld reads=%ld p50_us=%.1f p99_us=%.1f max_us=%.1f "
      "reply_p50_us=%.1f reply_p99_us=%.1f reply_max_us=%.1f after_reply_p50_us=%.1f after_reply_p99_us=%.1f "
      "after_reply_max_us=%.1f errors=%ld late=%ld max_lag_us=%.1f cpu_s=%.3f label=%s\n",
      loadName(s.load), stream ? s.clients : 0, in, static_cast<double>(s.interval) * 1e-6, stream ? 0 : s.rate,
      perSecond, window, total.chunks, seen.delays.size(), missing, seen.others, seen.duplicates, seen.unknown,
      seen.reads, percentileMicros(seen.delays, 0.5), percentileMicros(seen.delays, 0.99),
      percentileMicros(seen.delays, 1.0), percentileMicros(total.replyDelays, 0.5),
      percentileMicros(total.replyDelays, 0.99), percentileMicros(total.replyDelays, 1.0),
      percentileMicros(afterReply, 0.5), percentileMicros(afterReply, 0.99), percentileMicros(afterReply, 1.0),
      total.errors, total.late, static_cast<double>(total.maxLag) * 1e-3, cpu, s.label.c_str());
  bool complete = total.errors == 0 && (!stream || (in == s.clients && missing == 0)) && seen.others == 0;
  return complete ? 0 : 2;
}
