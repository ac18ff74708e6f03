// What the load programs share: one clock, percentiles of latencies, CPU time, the loopback
// address, and one reader of the dialog's replies.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bench {

using Nanos = std::int64_t;

// The monotonic clock, as clock_nanosleep takes it, in nanoseconds.
inline Nanos nowNanos() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<Nanos>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

inline Nanos secondsToNanos(double seconds) { return static_cast<Nanos>(seconds * 1e9); }

inline double nanosToSeconds(Nanos nanos) { return static_cast<double>(nanos) * 1e-9; }

// A duration or a time of the monotonic clock as the system's calls take it.
inline timespec asTimespec(Nanos nanos) {
  return timespec{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
}

// CPU seconds of the process (RUSAGE_SELF) or of the calling thread (RUSAGE_THREAD) so far.
inline double cpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The value below which a share of the sorted latencies lies, in microseconds.
inline double percentileMicros(const std::vector<Nanos>& sorted, double share) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[rank]) * 1e-3;
}

// 127.0.0.1:port, the only address the benchmark sends to.
inline sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The count of a reply "%d bytes received\n", or 0 if it is not one: a receive takes at most 256
// bytes and never none, so a count of 0, above 256 or with a leading zero is not the dialog's.
inline int replyCount(const char* reply, std::size_t length) {
  static constexpr char tail[] = " bytes received\n";
  constexpr std::size_t tailLength = sizeof tail - 1;
  if (length < tailLength + 1 || length > tailLength + 3) return 0;
  std::size_t digits = length - tailLength;
  if (memcmp(reply + digits, tail, tailLength) != 0 || reply[0] == '0') return 0;
  int count = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    if (reply[i] < '0' || reply[i] > '9') return 0;
    count = count * 10 + (reply[i] - '0');
  }
  return count <= 256 ? count : 0;
}

// The replies of one connection as its receives bring them, cut anywhere.
struct ReplyReader {
  char partial[32];
  std::size_t length = 0;

  // Takes one byte: 0 while a reply is not whole, its count once it is, -1 if it is not a reply.
  int take(char byte) {
    if (length == sizeof partial) return -1;
    partial[length++] = byte;
    if (byte != '\n') return 0;
    int count = replyCount(partial, length);
    length = 0;
    return count == 0 ? -1 : count;
  }
};

}  // namespace bench
