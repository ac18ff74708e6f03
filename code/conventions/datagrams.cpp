// Datagram sockets and their receives: one datagram at a time for a tool that waits in select,
// many at a time for a receiver that waits on its one socket (it keeps up with a flood so).
#include "datagrams.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "commandline.h"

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

// recvfrom of a datagram that select has reported, never waiting itself (select may report a
// socket that has nothing after all): -1 with errno EAGAIN then; any other failure ends the process.
static ssize_t receiveReported(Output& output, int udpSocket, void* data, std::size_t size, sockaddr_in& fromAddr) {
  socklen_t len = sizeof fromAddr;
  ssize_t nb = recvfrom(udpSocket, data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&fromAddr), &len);
  if (nb == -1 && !wouldBlock(errno)) failWithRecords(output, "recvfrom");
  return nb;
}

bool receiveText(Output& output, int udpSocket, char (&msg)[textBufferSize], sockaddr_in& fromAddr) {
  ssize_t nb = receiveReported(output, udpSocket, msg, textSize, fromAddr);
  if (nb == -1) return false;
  msg[nb] = '\0';
  return true;
}

void checkIntegerLength(Output& output, std::size_t length) {
  if (length < sizeof(int32_t)) endWithRecords(output, "4 bytes expected\n");
}

std::optional<int32_t> receiveInteger(Output& output, int udpSocket, sockaddr_in& fromAddr) {
  uint32_t value = 0;
  ssize_t nb = receiveReported(output, udpSocket, &value, sizeof value, fromAddr);
  if (nb == -1) return std::nullopt;
  checkIntegerLength(output, static_cast<std::size_t>(nb));
  return static_cast<int32_t>(ntohl(value));
}

void prepareBatch(DatagramBatch& batch, std::size_t size) {
  for (int i = 0; i < DatagramBatch::capacity; ++i) {
    batch.pieces[i] = iovec{batch.data[i].data(), size};
    batch.headers[i].msg_hdr.msg_name = &batch.fromAddrs[i];
    batch.headers[i].msg_hdr.msg_namelen = sizeof batch.fromAddrs[i];
    batch.headers[i].msg_hdr.msg_iov = &batch.pieces[i];
    batch.headers[i].msg_hdr.msg_iovlen = 1;
  }
}

int receiveBatch(Waits& waits, int udpSocket, DatagramBatch& batch) {
  beforeCall(waits);
  for (;;) {
    int nb = recvmmsg(udpSocket, batch.headers.data(), DatagramBatch::capacity, MSG_DONTWAIT, nullptr);
    if (nb == -1 && wouldBlock(errno)) {
      writeOutAndWait(waits, udpSocket, POLLIN);
      continue;
    }
    if (nb == -1) failWithRecords(waits.output, "recvfrom");  // the receivers' documented label
    // The receive overwrote the sender lengths of the entries it filled: ready for the next one.
    for (int i = 0; i < nb; ++i) batch.headers[i].msg_hdr.msg_namelen = sizeof batch.fromAddrs[i];
    return nb;
  }
}

Datagram datagramAt(const DatagramBatch& batch, int i) {
  return Datagram{batch.data[i].data(), batch.headers[i].msg_len, batch.fromAddrs[i]};
}
