// Command line, addresses, datagram sockets and failure reporting shared by every tool.
#include "conventions.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void failCall(const char* label) {
  perror(label);
  exit(1);
}

void checkArgCount(int argc, char* argv[], int expectedCount, const char* usage) {
  if (argc == expectedCount) return;
  fprintf(stderr, usage, argv[0] ? argv[0] : "");
  exit(1);
}

int parsePortNumber(const char* text) {
  int portNumber = 0;
  if (sscanf(text, "%d", &portNumber) != 1) {
    fprintf(stderr, "invalid port %s\n", text);
    exit(1);
  }
  return portNumber;
}

std::optional<in_addr_t> lookUpHost(const char* name) {
  const hostent* host = gethostbyname(name);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) return std::nullopt;
  in_addr_t ipAddress;
  memcpy(&ipAddress, host->h_addr_list[0], sizeof ipAddress);
  return ipAddress;
}

in_addr_t resolveHost(const char* name) {
  std::optional<in_addr_t> ipAddress = lookUpHost(name);
  if (!ipAddress) {
    fprintf(stderr, "unknown host %s\n", name);
    exit(1);
  }
  return *ipAddress;
}

PeerText showPeer(const sockaddr_in& addr) {
  return PeerText{inet_ntoa(addr.sin_addr), static_cast<int>(ntohs(addr.sin_port))};
}

sockaddr_in wildcardAddr(int portNumber) {
  return destinationAddr(htonl(INADDR_ANY), portNumber);
}

sockaddr_in destinationAddr(in_addr_t ipAddress, int portNumber) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(portNumber));  // only the low 16 bits count
  addr.sin_addr.s_addr = ipAddress;
  return addr;
}

// Turns on the broadcast option, or ends the process.
static void allowBroadcast(int udpSocket) {
  int on = 1;
  if (setsockopt(udpSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == -1) failCall("setsockopt");
}

int openDatagramSender() {
  int udpSocket = socket(AF_INET, SOCK_DGRAM, 0);
  if (udpSocket == -1) failCall("socket");
  allowBroadcast(udpSocket);
  return udpSocket;
}

int openDatagramReceiver(int portNumber) {
  int udpSocket = socket(AF_INET, SOCK_DGRAM, 0);
  if (udpSocket == -1) failCall("socket");
  sockaddr_in myAddr = wildcardAddr(portNumber);
  if (bind(udpSocket, reinterpret_cast<sockaddr*>(&myAddr), sizeof myAddr) == -1) failCall("bind");
  allowBroadcast(udpSocket);
  return udpSocket;
}

ssize_t receiveDatagram(Waits& waits, int udpSocket, void* data, std::size_t size, sockaddr_in& fromAddr) {
  // While datagrams are queued, records stay gathered in the output; before the receiver
  // sleeps, everything it printed is written out so that nothing waits with it.
  return blockingCall(waits, udpSocket, POLLIN, [&] {
    socklen_t len = sizeof fromAddr;
    return recvfrom(udpSocket, data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&fromAddr), &len);
  });
}

std::size_t receiveText(Waits& waits, int udpSocket, char (&msg)[textBufferSize], sockaddr_in& fromAddr) {
  ssize_t nb = receiveDatagram(waits, udpSocket, msg, textSize, fromAddr);
  if (nb == -1) failWithRecords(waits.output, "recvfrom");
  msg[nb] = '\0';
  return static_cast<std::size_t>(nb);
}

void checkIntegerLength(Output& output, std::size_t length) {
  if (length < sizeof(int32_t)) endWithRecords(output, "4 bytes expected\n");
}

int32_t receiveInteger(Waits& waits, int udpSocket, sockaddr_in& fromAddr) {
  uint32_t value = 0;
  ssize_t nb = receiveDatagram(waits, udpSocket, &value, sizeof value, fromAddr);
  if (nb == -1) failWithRecords(waits.output, "recvfrom");
  checkIntegerLength(waits.output, static_cast<std::size_t>(nb));
  return static_cast<int32_t>(ntohl(value));
}

// Points every entry of a batch at its buffer and sender, the first time; later only the sender
// lengths that the last receive overwrote are set back.
static void prepareBatch(DatagramBatch& batch, std::size_t size) {
  for (int i = 0; i < (batch.prepared ? batch.count : DatagramBatch::capacity); ++i)
    batch.headers[i].msg_hdr.msg_namelen = sizeof batch.fromAddrs[i];
  if (batch.prepared) return;
  for (int i = 0; i < DatagramBatch::capacity; ++i) {
    batch.pieces[i] = iovec{batch.data[i].data(), size};
    batch.headers[i].msg_hdr.msg_name = &batch.fromAddrs[i];
    batch.headers[i].msg_hdr.msg_iov = &batch.pieces[i];
    batch.headers[i].msg_hdr.msg_iovlen = 1;
  }
  batch.prepared = true;
}

// Fills an empty batch with what is queued; only when nothing is, the records are written out
// before the wait for at least one datagram.
static void refillBatch(Waits& waits, int udpSocket, DatagramBatch& batch, std::size_t size) {
  prepareBatch(batch, size);
  int nb = blockingCall(waits, udpSocket, POLLIN, [&] {
    return recvmmsg(udpSocket, batch.headers.data(), DatagramBatch::capacity, MSG_DONTWAIT, nullptr);
  });
  if (nb == -1) failWithRecords(waits.output, "recvfrom");  // the receivers' documented label
  batch.count = nb;
  batch.next = 0;
}

Datagram nextDatagram(Waits& waits, int udpSocket, DatagramBatch& batch, std::size_t size) {
  while (batch.next == batch.count) refillBatch(waits, udpSocket, batch, size);
  int i = batch.next++;
  return Datagram{batch.data[i].data(), batch.headers[i].msg_len, batch.fromAddrs[i]};
}

char* putText(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

char* putDecimal(char* out, int64_t value) {
  if (value < 0) *out++ = '-';
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char digits[20];
  int nbDigits = 0;
  do {
    digits[nbDigits++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (nbDigits > 0) *out++ = digits[--nbDigits];
  return out;
}

char* putPeer(char* out, const sockaddr_in& addr) {
  const auto* octets = reinterpret_cast<const unsigned char*>(&addr.sin_addr.s_addr);  // network order
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *out++ = '.';
    out = putDecimal(out, octets[i]);
  }
  *out++ = ':';
  return putDecimal(out, ntohs(addr.sin_port));
}

char* putSenderPrefix(char* out, const sockaddr_in& fromAddr) {
  out = putPeer(putText(out, "from "), fromAddr);
  return putText(out, " : ");
}

bool fitsReadinessSet(int fd) { return fd >= 0 && fd < FD_SETSIZE; }

void requireWatchable(int fd) {
  if (fitsReadinessSet(fd)) return;
  fprintf(stderr, "select: descriptor %d is not below FD_SETSIZE (%d)\n", fd, FD_SETSIZE);
  exit(1);
}

bool fillLines(LineReader& reader) {
  if (reader.ended) return false;
  if (reader.begin > 0) {  // keep the partial line at the front, so there is always room
    memmove(reader.pending.data(), reader.pending.data() + reader.begin, reader.end - reader.begin);
    reader.end -= reader.begin;
    reader.begin = 0;
  }
  if (reader.end == reader.pending.size()) return true;  // full: take pieces out before reading more
  ssize_t nb;
  do {
    nb = read(reader.fd, reader.pending.data() + reader.end, reader.pending.size() - reader.end);
  } while (nb == -1 && errno == EINTR);
  if (nb <= 0) {
    reader.ended = true;
    return false;
  }
  reader.end += static_cast<std::size_t>(nb);
  return true;
}

bool nextPiece(LineReader& reader, char (&line)[textBufferSize]) {
  std::size_t available = reader.end - reader.begin;
  if (available == 0) return false;
  const char* start = reader.pending.data() + reader.begin;
  std::size_t limit = available < lineSize - 1 ? available : lineSize - 1;
  const void* newline = memchr(start, '\n', limit);
  std::size_t length;
  if (newline != nullptr)
    length = static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
  else if (limit == lineSize - 1 || reader.ended)
    length = limit;  // a full piece, or the last line without its newline
  else
    return false;  // the rest of this line has not arrived yet
  memcpy(line, start, length);
  line[length] = '\0';
  reader.begin += length;
  return true;
}

bool linesExhausted(const LineReader& reader) { return reader.ended && reader.begin == reader.end; }
