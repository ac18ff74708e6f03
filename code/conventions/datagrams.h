// Datagram sockets, and the receive every receiver makes: one datagram, never waiting.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "output.h"

// An unbound datagram socket allowed to send to broadcast addresses.
int openDatagramSender();

// A datagram socket bound to every local interface on the port, broadcast allowed.
int openDatagramReceiver(int portNumber);

// recvfrom of one datagram, at most size bytes of it, never waiting: the number of bytes, or -1
// when none is waiting (a loop then waits for one; select may also report a socket that has
// nothing after all). Any other failure ends the process after "recvfrom: ERROR".
ssize_t recvfromWithoutWaiting(Output& output, int udpSocket, char* msg, std::size_t size, sockaddr_in& fromAddr);

// The value that an integer datagram of nb bytes spells, from network to host byte order. One of
// fewer than 4 bytes ends the process after "4 bytes expected", the records made written out first.
int32_t integerValue(Output& output, const char* msg, std::size_t nb);
