// blaster: sends a fixed number of datagrams at a given rate to 127.0.0.1:PORT and counts the
// records that the receiver writes to its output file, so that both its loss and its rate show.
//
// The datagrams are text lines of --size bytes (a zero-padded sequence number and a newline) or
// 4-byte integers in network byte order. While it sends, a second thread follows the output file
// and counts the records that appear: lines that begin with --record-prefix (every line when it
// is empty), or fixed-size records of --record-size bytes. After the last datagram it waits until
// every record is there or the count has stopped growing for --settle seconds.
//
// The report is human text followed by one line "result key=value ..." for scripts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "options.h"

namespace {

constexpr const char* usage =
    "usage: blaster --port P --output FILE [options]\n"
    "  --count N            datagrams to send (100000)\n"
    "  --rate R             datagrams per second, 0: as fast as it can (0)\n"
    "  --senders N          sending threads, each with its own socket and a share of the rate (1)\n"
    "  --kind text|int      lines of text or 4-byte integers (text)\n"
    "  --size B             bytes per text datagram, newline included (16)\n"
    "  --record-prefix S    a record is a line of the output beginning with S (every line)\n"
    "  --record-size N      a record is N bytes of the output (binary output)\n"
    "  --settle S           seconds without a new record after which counting stops (0.5)\n"
    "  --timeout S          the whole run ends by then (60)\n"
    "  --label TEXT         copied into the result line\n";

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// Counts records in the bytes that a file gains, one piece at a time.
struct RecordCounter {
  std::string prefix;
  long recordSize = 0;
  long count = 0;
  long bytes = 0;
  std::size_t matched = 0;  // bytes of the prefix matched at the start of the current line
  bool mismatched = false;

  void take(const char* data, std::size_t length) {
    bytes += static_cast<long>(length);
    if (recordSize > 0) {
      count = bytes / recordSize;
      return;
    }
    for (std::size_t i = 0; i < length; ++i) {
      char c = data[i];
      if (c == '\n') {
        if (prefix.empty()) ++count;
        matched = 0;
        mismatched = false;
      } else if (!mismatched && matched < prefix.size()) {
        if (c != prefix[matched])
          mismatched = true;
        else if (++matched == prefix.size())
          ++count;
      }
    }
  }
};

// A datagram's bytes for a sequence number.
std::string datagramFor(long sequence, bool integers, int size) {
  if (integers) {
    std::uint32_t value = htonl(static_cast<std::uint32_t>(sequence));
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
  }
  std::string text = std::to_string(sequence);
  if (static_cast<int>(text.size()) < size - 1) text.insert(0, static_cast<std::size_t>(size - 1) - text.size(), '0');
  text.resize(static_cast<std::size_t>(std::max(size - 1, 0)));
  return text + '\n';
}

// A datagram socket connected to the loopback port, so that sends need no address.
int connectedSender(int port) {
  int udpSocket = socket(AF_INET, SOCK_DGRAM, 0);
  if (udpSocket == -1) {
    perror("socket");
    exit(1);
  }
  sockaddr_in toAddr = bench::loopback(port);
  if (connect(udpSocket, reinterpret_cast<sockaddr*>(&toAddr), sizeof toAddr) == -1) {
    perror("connect");
    exit(1);
  }
  return udpSocket;
}

// What one sending thread did.
struct Sent {
  long datagrams = 0;
  long errors = 0;  // refused sends: nothing listened at that moment
};

// Sends the datagrams numbered first, first + stride, ... below count, at rate per second.
Sent sendShare(int port, long first, long stride, long count, double rate, bool integers, int size,
               Clock::time_point start, Clock::time_point deadline, std::atomic<long>& sentSoFar) {
  int udpSocket = connectedSender(port);
  long total = first < count ? (count - first + stride - 1) / stride : 0;
  Sent sent;
  std::vector<std::string> batch;
  std::vector<mmsghdr> messages;
  std::vector<iovec> pieces;
  while (sent.datagrams < total && Clock::now() < deadline) {
    long due = total - sent.datagrams;
    if (rate > 0) {
      due = std::min(due, static_cast<long>(secondsSince(start, Clock::now()) * rate) + 1 - sent.datagrams);
      if (due <= 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(-due + 1.0, 64.0) / rate));
        continue;
      }
    }
    std::size_t nb = static_cast<std::size_t>(std::min(due, 64L));
    batch.resize(nb);
    messages.assign(nb, mmsghdr{});
    pieces.resize(nb);
    for (std::size_t i = 0; i < nb; ++i) {
      batch[i] = datagramFor(first + (sent.datagrams + static_cast<long>(i)) * stride, integers, size);
      pieces[i] = iovec{batch[i].data(), batch[i].size()};
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int nbSent = sendmmsg(udpSocket, messages.data(), static_cast<unsigned>(nb), 0);
    if (nbSent == -1) {
      if (errno != EAGAIN && errno != ENOBUFS && errno != ECONNREFUSED && errno != EINTR) {
        perror("sendmmsg");
        exit(1);
      }
      if (errno == ECONNREFUSED) {  // nothing listened for one of them: it counts as sent and lost
        ++sent.datagrams;
        ++sent.errors;
        sentSoFar.fetch_add(1);
      }
      continue;
    }
    sent.datagrams += nbSent;
    sentSoFar.fetch_add(nbSent);
  }
  close(udpSocket);
  return sent;
}

}  // namespace

int main(int argc, char* argv[]) {
  bench::Options options(argc, argv,
                         {"port", "output", "count", "rate", "senders", "kind", "size", "record-prefix", "record-size", "settle",
                          "timeout", "label"},
                         usage);
  if (!options.has("port")) options.refuse("--port");
  if (!options.has("output")) options.refuse("--output");
  int port = static_cast<int>(options.integer("port", 0, 1, 65535));
  std::string output = options.text("output", "");
  long count = options.integer("count", 100000, 1, 1L << 40);
  double rate = options.number("rate", 0, 0, 1e9);
  int senders = static_cast<int>(options.integer("senders", 1, 1, 64));
  std::string kind = options.text("kind", "text");
  if (kind != "text" && kind != "int") options.refuse("--kind");
  bool integers = kind == "int";
  int size = static_cast<int>(options.integer("size", 16, 1, 65507));
  RecordCounter counter;
  counter.prefix = options.text("record-prefix", "");
  counter.recordSize = options.integer("record-size", 0, 0, 1 << 20);
  double settle = options.number("settle", 0.5, 0.01, 3600);
  double timeout = options.number("timeout", 60, 0.1, 36000);
  std::string label = options.text("label", "-");

  int outputFd = open(output.c_str(), O_RDONLY);
  if (outputFd == -1) {
    perror(output.c_str());
    return 1;
  }
  lseek(outputFd, 0, SEEK_END);  // only what the receiver writes from now on counts

  Clock::time_point start = Clock::now();
  Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  std::atomic<bool> sending{true};
  std::atomic<long> sentSoFar{0};
  Clock::time_point lastGrowth = start;
  Clock::time_point sendEnd = start;
  std::thread follower([&] {
    // Follows the output file until the records are all there or stop coming.
    std::vector<char> data(1 << 16);
    for (;;) {
      ssize_t nb = read(outputFd, data.data(), data.size());
      Clock::time_point now = Clock::now();
      if (nb > 0) {
        long before = counter.count;
        counter.take(data.data(), static_cast<std::size_t>(nb));
        if (counter.count > before) lastGrowth = now;
        continue;
      }
      if (now >= deadline) return;
      if (!sending.load()) {
        if (counter.count >= sentSoFar.load()) return;
        if (secondsSince(std::max(lastGrowth, sendEnd), now) >= settle) return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  std::vector<Sent> shares(static_cast<std::size_t>(senders));
  std::vector<std::thread> senderThreads;
  for (int t = 0; t < senders; ++t)
    senderThreads.emplace_back([&, t] {
      shares[static_cast<std::size_t>(t)] =
          sendShare(port, t, senders, count, rate / senders, integers, size, start, deadline, sentSoFar);
    });
  for (std::thread& thread : senderThreads) thread.join();
  long sent = 0;
  long sendErrors = 0;
  for (const Sent& share : shares) {
    sent += share.datagrams;
    sendErrors += share.errors;
  }
  sendEnd = Clock::now();
  sentSoFar.store(sent);
  sending.store(false);
  follower.join();

  double cpu = bench::cpuSeconds(RUSAGE_SELF);
  long received = counter.count;
  double sendSeconds = secondsSince(start, sendEnd);
  double receiveSeconds = secondsSince(start, std::max(lastGrowth, start));
  double sendRate = sendSeconds > 0 ? static_cast<double>(sent) / sendSeconds : 0;
  double receiveRate = receiveSeconds > 0 ? static_cast<double>(received) / receiveSeconds : 0;
  double lossShare = sent > 0 ? static_cast<double>(sent - received) / static_cast<double>(sent) : 0;
  printf("%s datagrams to 127.0.0.1:%d: %ld sent in %.3f s (%.0f/s%s)\n", kind.c_str(), port, sent, sendSeconds,
         sendRate, rate > 0 ? " asked" : ", as fast as it could");
  printf("  %ld records out in %.3f s (%.0f/s), %ld lost (%.2f%%), %ld bytes of output, %ld send errors\n", received,
         receiveSeconds, receiveRate, sent - received, lossShare * 100, counter.bytes, sendErrors);
  printf(
      "result kind=%s size=%d count=%ld rate_asked=%.0f senders=%d sent=%ld send_s=%.4f send_rate=%.1f received=%ld "
      "recv_s=%.4f recv_rate=%.1f lost=%ld loss_pct=%.4f output_bytes=%ld send_errors=%ld cpu_s=%.4f label=%s\n",
      kind.c_str(), integers ? 4 : size, count, rate, senders, sent, sendSeconds, sendRate, received, receiveSeconds,
      receiveRate, sent - received, lossShare * 100, counter.bytes, sendErrors, cpu, label.c_str());
  return 0;
}
