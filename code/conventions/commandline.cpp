// The command line of a tool, the addresses it names, and the one-line failures that end it.
#include "commandline.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void guardStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so this is the lowest free descriptor: fd itself.
    int nullFd = open("/dev/null", O_RDWR);
    if (nullFd == -1) exit(1);  // with no standard stream to say so on
    if (nullFd != fd) {
      dup2(nullFd, fd);
      close(nullFd);
    }
  }
}

std::array<char, failureEndSize> failureEnd(int error) {
  std::array<char, failureEndSize> end;
  std::array<char, errorTextSize> text;
  if (error == 0) {
    snprintf(end.data(), end.size(), "\n");
  } else {
    snprintf(end.data(), end.size(), ": %s\n", strerror_r(error, text.data(), text.size()));
  }
  return end;
}

void failCall(const char* what, int error) {
  fprintf(stderr, "%s%s", what, failureEnd(error).data());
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

std::optional<in_addr_t> firstAddress(const hostent* host) {
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) return std::nullopt;
  in_addr_t ipAddress;
  memcpy(&ipAddress, host->h_addr_list[0], sizeof ipAddress);
  return ipAddress;
}

in_addr_t resolveHost(const char* name) {
  std::optional<in_addr_t> ipAddress = firstAddress(gethostbyname(name));
  if (!ipAddress) {
    fprintf(stderr, "unknown host %s\n", name);
    exit(1);
  }
  return *ipAddress;
}

sockaddr_in wildcardAddr(int portNumber) { return destinationAddr(htonl(INADDR_ANY), portNumber); }

sockaddr_in destinationAddr(in_addr_t ipAddress, int portNumber) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(portNumber));  // only the low 16 bits count
  addr.sin_addr.s_addr = ipAddress;
  return addr;
}
