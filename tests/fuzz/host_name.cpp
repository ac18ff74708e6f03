// The names hostquery shows, from its command line or the host's name, any bytes but zero: the
// record of a name is "`NAME' --> ADDRESS" for a name the resolver knows and "unknown host
// `NAME'" for one it does not, the name as given, or shown as putPeerText shows it for the host's
// name on a terminal, whatever its length; the record, sized for the form it shows, holds it (a
// write past it is a finding). hostquery's showIpAddress is its own, so its source is compiled in here, and the
// resolver is a stand-in: no name is looked up anywhere.
#include <netdb.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "ending.h"

#define main hostqueryMain  // the tool's own main is not this program's
#include "hostquery.cpp"
#undef main

// The resolver's stand-in: a name of an odd length is known, at an address on loopback its
// length spells; any other is unknown.
extern "C" hostent* gethostbyname(const char* name) {
  static in_addr_t address;
  static char* addresses[2] = {reinterpret_cast<char*>(&address), nullptr};
  static hostent host{};
  std::size_t length = strlen(name);
  if (length % 2 == 0) return nullptr;
  address = htonl(INADDR_LOOPBACK | static_cast<in_addr_t>(length & 0xffffff));
  host.h_addrtype = AF_INET;
  host.h_length = sizeof address;
  host.h_addr_list = addresses;
  return &host;
}

// A name as putPeerText shows it, in room to spare.
static std::string visibleName(const std::string& name, bool terminal) {
  std::unique_ptr<char[]> out(new char[visibleSize(name.size()) + 1]);
  return {out.get(), putPeerText(out.get(), name.data(), name.size(), terminal)};
}

// The dotted quad of the stand-in's address for a name of this length.
static std::string standInAddress(std::size_t length) {
  return "127." + std::to_string(length >> 16 & 0xff) + "." + std::to_string(length >> 8 & 0xff) + "." +
         std::to_string(length & 0xff);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says whether the output is a terminal and whether the name is the host's own;
  // the name ends at its first zero byte.
  bool terminal = (data[0] & 1) != 0;
  bool fromOutside = (data[0] & 2) != 0;
  const auto* text = reinterpret_cast<const char*>(data + 1);
  std::string name(text, strnlen(text, size - 1));
  if (visibleSize(name.size()) + 64 > RecordBatch::capacity) return 0;  // one record in the buffer, nothing written
  auto output = std::make_unique<Output>();
  output->terminal = terminal;
  showIpAddress(*output, name.c_str(), fromOutside);
  require(output->batch.nbRecords == 1, "a name did not make exactly one record");
  std::string record(output->batch.bytes.data(), output->batch.used);
  std::string shown = visibleName(name, terminal && fromOutside);
  std::string expected = name.size() % 2 == 1 ? "`" + shown + "' --> " + standInAddress(name.size()) + "\n"
                                              : "unknown host `" + shown + "'\n";
  require(record == expected, "the record of a name is not \"`NAME' --> ADDRESS\" or \"unknown host `NAME'\"");
  return 0;
}
