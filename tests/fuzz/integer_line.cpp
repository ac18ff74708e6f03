// numcast's input, read as the tool reads it (readNumberLine): each piece is a line, or 255
// bytes of a longer one, or the rest at the end, taken whole into the buffer with its
// terminating zero; a piece sends the value its digits spell (12abc sends 12), or nothing when
// no value converts (a line of letters), the scan seeing the piece up to its first zero byte;
// the input's end ends the reading, after its last piece. The pieces and the values are the
// model's own (scan_rule.h), held to what the tool's code makes of the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "conventions/lines.h"
#include "ending.h"
#include "scan_rule.h"

// The pieces a line read of lineSize bytes makes of the input.
static std::vector<std::string_view> piecesOf(std::string_view input) {
  std::vector<std::string_view> pieces;
  while (!input.empty()) {
    std::size_t newline = input.find('\n');
    std::size_t length = std::min(newline == std::string_view::npos ? input.size() : newline + 1, lineSize - 1);
    pieces.push_back(input.substr(0, length));
    input.remove_prefix(length);
  }
  return pieces;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // an empty memory stream is refused by some C libraries
  std::string input(reinterpret_cast<const char*>(data), size);
  FILE* lines = fmemopen(input.data(), input.size(), "r");
  require(lines != nullptr, "fmemopen failed");
  // On the heap at its exact size, so that a write past it is a finding.
  std::unique_ptr<char[][textBufferSize]> msg(new char[1][textBufferSize]);
  for (std::string_view piece : piecesOf(input)) {
    int value = 0;
    LineNumber got = readNumberLine(lines, msg[0], value);
    require(got != LineNumber::ended, "the reading ended before the input's last piece");
    require(memcmp(msg[0], piece.data(), piece.size()) == 0 && msg[0][piece.size()] == '\0',
            "the buffer does not hold the piece and its terminating zero");
    Scan expected = scanDecimal(piece.substr(0, strnlen(piece.data(), piece.size())));
    require((got == LineNumber::read) == expected.converts, "a piece is sent exactly when one value converts");
    require(got == LineNumber::none || !expected.fits || value == expected.value,
            "the value sent is not the one the digits spell");
  }
  int value = 0;
  require(readNumberLine(lines, msg[0], value) == LineNumber::ended, "the reading went on past the input's end");
  fclose(lines);
  return 0;
}
