// numcast's input: each piece a line read of 256 bytes gives (a line, or 255 bytes of a longer
// one) is scanned with "%d" on its own, and sends the value its digits spell, or nothing when no
// value converts. numcast makes the read and the scan itself, in its main; this target makes the
// same calls on the same pieces, so that the rule the tool's page gives (12abc sends 12, a line
// of letters nothing, a long line one number per piece) is held to what the C library does.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "conventions/records.h"
#include "ending.h"
#include "scan_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // an empty memory stream is refused by some C libraries
  std::string input(reinterpret_cast<const char*>(data), size);
  FILE* lines = fmemopen(input.data(), input.size(), "r");
  require(lines != nullptr, "fmemopen failed");
  char msg[textBufferSize];
  while (fgets(msg, lineSize, lines) != nullptr) {
    int value = 0;
    bool sent = sscanf(msg, "%d", &value) == 1;
    // The scan sees the piece up to its first zero byte, as the tool's does.
    Scan expected = scanDecimal(std::string_view(msg, strlen(msg)));
    require(sent == expected.converts, "a piece is sent exactly when one value converts");
    require(!sent || !expected.fits || value == expected.value, "the value sent is not the one the digits spell");
  }
  fclose(lines);
  return 0;
}
