// Datagram sockets and their receives: one datagram at a time for a tool that waits in select,
// many at a time for a receiver that waits on its one socket (it keeps up with a flood so).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "output.h"
#include "records.h"

// An unbound datagram socket allowed to send to broadcast addresses.
int openDatagramSender();

// A datagram socket bound to every local interface on the port, broadcast allowed.
int openDatagramReceiver(int portNumber);

// Receives a text datagram that a readiness wait has reported, at most textSize bytes of it into
// msg, ended by a zero; false if there was none after all (select may report a socket so). Ends
// the process if the receive fails.
bool receiveText(Output& output, int udpSocket, char (&msg)[textBufferSize], sockaddr_in& fromAddr);

// Ends the process after "4 bytes expected" (the records made written out first) unless a
// datagram of this length holds a whole integer.
void checkIntegerLength(Output& output, std::size_t length);

// Receives an integer datagram that a readiness wait has reported and yields its value in host
// byte order; nothing if there was none after all. Ends the process if the receive fails, or after
// "4 bytes expected" if fewer than 4 bytes arrived.
std::optional<int32_t> receiveInteger(Output& output, int udpSocket, sockaddr_in& fromAddr);

// Datagrams taken from a socket many at a time and handed out one by one, so that a receiver
// under a flood spends one system call on a whole queue rather than one per datagram.
struct DatagramBatch {
  static constexpr int capacity = 64;
  std::array<std::array<char, textBufferSize>, capacity> data{};
  std::array<sockaddr_in, capacity> fromAddrs{};
  std::array<iovec, capacity> pieces{};
  std::array<mmsghdr, capacity> headers{};
};

// One datagram of a batch: its first bytes and its sender.
struct Datagram {
  const char* data;
  std::size_t length;
  const sockaddr_in& fromAddr;
};

// Points every entry of a batch at its buffer and sender, each receive taking at most size bytes
// (up to textSize) of a datagram. Once, before the first receiveBatch.
void prepareBatch(DatagramBatch& batch, std::size_t size);

// Receives what is queued on the socket, up to a batch, waiting for at least one datagram (every
// record written out first) only when nothing is: how many came. Ends the process if the receive
// fails.
int receiveBatch(Waits& waits, int udpSocket, DatagramBatch& batch);

// One datagram of the last receiveBatch.
Datagram datagramAt(const DatagramBatch& batch, int i);
