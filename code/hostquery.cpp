// hostquery: prints the IPv4 address the resolver gives for the local host and for each name given.
#include <unistd.h>

#include <array>
#include <string>

#include "conventions/commandline.h"
#include "conventions/output.h"
#include "conventions/records.h"

// Adds on one line the first IPv4 address of a name, or that the resolver does not know it.
static void showIpAddress(Output& output, const char* name) {
  std::optional<in_addr_t> ipAddress = lookUpHost(name);
  std::string record;
  if (!ipAddress) {
    record = std::string("unknown host `") + name + "'\n";
  } else {
    in_addr addr{};
    addr.s_addr = *ipAddress;
    std::array<char, addressSize> shown;
    char* end = putAddress(shown.data(), addr);
    record = std::string("`") + name + "' --> ";
    record.append(shown.data(), end);
    record += "\n";
  }
  putRecord(output, record.data(), record.data() + record.size());
}

int main(int argc, char* argv[]) {
  guardStandardDescriptors();
  Output output;
  prepareOutput(output, Stops::left);
  // Room for the longest name a resolver looks up (255 bytes) and its zero; a longer one is cut.
  char hostName[256] = {};
  if (gethostname(hostName, sizeof hostName) == -1) {
    const char record[] = "local host name unavailable\n";  // what the buffer holds then is nothing to look up
    putRecord(output, record, record + literalSize(record));
  } else {
    hostName[sizeof hostName - 1] = '\0';  // a name cut at the buffer's end need not be terminated
    showIpAddress(output, hostName);
  }
  for (int i = 1; i < argc; ++i) showIpAddress(output, argv[i]);
  writeOut(output);  // a failed write ends it with status 1 instead
  return 0;
}
