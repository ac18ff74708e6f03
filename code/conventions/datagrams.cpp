// Datagram sockets, and the receive every receiver makes: one datagram, never waiting.
#include "datagrams.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "commandline.h"
#include "waits.h"

// Opens IPv4 UDP sockets, ending the process if a step fails, and takes datagrams from them
// singly. The sockets stay in blocking mode; each receive asks not to wait. Its byte count then
// goes to integerValue with the buffer.
int openDatagramSender() {
  int udpSocket = socket(AF_INET, SOCK_DGRAM, 0);
  if (udpSocket == -1) failCall("socket", errno);
  int on = 1;
  if (setsockopt(udpSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == -1) failCall("setsockopt", errno);
  return udpSocket;
}

int openDatagramReceiver(int portNumber) {
  int udpSocket = socket(AF_INET, SOCK_DGRAM, 0);
  if (udpSocket == -1) failCall("socket", errno);
  sockaddr_in myAddr = wildcardAddr(portNumber);
  if (bind(udpSocket, reinterpret_cast<sockaddr*>(&myAddr), sizeof myAddr) == -1) failCall("bind", errno);
  // Set here rather than by openDatagramSender: a receiver's failures come as socket, bind, setsockopt.
  int on = 1;
  if (setsockopt(udpSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == -1) failCall("setsockopt", errno);
  return udpSocket;
}

ssize_t recvfromWithoutWaiting(Output& output, int udpSocket, char* msg, std::size_t size, sockaddr_in& fromAddr) {
  socklen_t len = sizeof fromAddr;
  ssize_t nb = recvfrom(udpSocket, msg, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&fromAddr), &len);
  // An empty datagram gives 0, so -1 here means only that nothing was queued.
  if (nb == -1 && !wouldBlock(errno)) failWithRecords(output, "recvfrom", errno);
  return nb;
}

// Drop a -1 count before calling: as a size_t it is huge and passes the length check.
int32_t integerValue(Output& output, const char* msg, std::size_t nb) {
  if (nb < sizeof(int32_t)) failWithRecords(output, "4 bytes expected");
  uint32_t value = 0;
  // Copied because msg may be unaligned; bytes past the fourth are ignored. FF FF FF FE gives -2.
  memcpy(&value, msg, sizeof value);
  return static_cast<int32_t>(ntohl(value));
}
