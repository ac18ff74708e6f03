// hostquery: prints the IPv4 address the resolver gives for the local host and for each name given.
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "conventions/commandline.h"
#include "conventions/output.h"
#include "conventions/records.h"

// Looks a name up and adds on one line its first IPv4 address, or that the resolver does not
// know it. A name from outside the command line (the host's own) is shown visibly on a
// terminal, as a peer's text is: a host name set to escape sequences must not drive the user's
// terminal. A name the user typed is theirs, and is printed as given. A name has no length
// limit, so its record is sized to it.
static void showIpAddress(Output& output, const char* name, bool fromOutside) {
  std::optional<in_addr_t> ipAddress = firstAddress(gethostbyname(name));
  std::size_t nameLength = strlen(name);
  bool visibly = fromOutside && output.terminal;
  std::vector<char> record(literalSize("unknown host `") + (visibly ? visibleSize(nameLength) : nameLength) +
                           literalSize("' --> ") + addressSize + 1);
  char* end = putText(record.data(), ipAddress ? "`" : "unknown host `");
  end = putPeerText(end, name, nameLength, visibly);
  if (ipAddress) {
    in_addr addr{};
    addr.s_addr = *ipAddress;
    end = putText(end, "' --> ");
    end = putAddress(end, addr);
  } else {
    end = putText(end, "'");
  }
  *end++ = '\n';
  putRecord(output, record.data(), end);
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
    hostName[sizeof hostName - 1] = '\0';   // a name cut at the buffer's end need not be terminated
    showIpAddress(output, hostName, true);  // gethostbyname
  }
  for (int i = 1; i < argc; ++i) showIpAddress(output, argv[i], false);  // gethostbyname
  // write: a failed one ends it with status 1 instead
  writeOut(output);
  return 0;
}
