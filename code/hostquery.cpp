// hostquery: prints the IPv4 address the resolver gives for the local host and for each name given.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>

#include "conventions/conventions.h"

// Prints on one line the first IPv4 address of a name, or that the resolver does not know it.
static void showIpAddress(const char* name) {
  std::optional<in_addr_t> ipAddress = lookUpHost(name);
  if (!ipAddress) {
    printf("unknown host `%s'\n", name);
    return;
  }
  in_addr addr{};
  addr.s_addr = *ipAddress;
  printf("`%s' --> %s\n", name, inet_ntoa(addr));
}

int main(int argc, char* argv[]) {
  char hostName[256] = {};
  if (gethostname(hostName, sizeof hostName) == -1) {
    printf("local host name unavailable\n");  // what the buffer holds then is nothing to look up
  } else {
    hostName[sizeof hostName - 1] = '\0';  // a name cut at the buffer's end need not be terminated
    showIpAddress(hostName);
  }
  for (int i = 1; i < argc; ++i) showIpAddress(argv[i]);
  return 0;
}
