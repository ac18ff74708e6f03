// The lines of standard input, as multicatch and tallytalk read them: whatever the reads bring,
// in whatever stretches, the pieces joined give the input back, none is longer than 255 bytes,
// each newline ends a piece, and a piece ends short of 255 bytes only at a newline or at the end
// of the input. The input comes through a pipe in stretches the fuzzer chooses, each read made,
// as the tools make it, once there is something to read, and every piece taken after each read.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "conventions/lines.h"
#include "ending.h"

// Takes every complete piece the reader holds.
static void takePieces(LineReader& reader, std::vector<std::string>& pieces) {
  // On the heap at its exact size, so that a write past it is a finding.
  std::unique_ptr<char[][textBufferSize]> line(new char[1][textBufferSize]);
  for (;;) {
    std::size_t begin = reader.begin;
    if (!nextPiece(reader, line[0])) return;
    std::size_t length = reader.begin - begin;
    require(length >= 1 && length <= lineSize - 1, "a piece is empty or longer than 255 bytes");
    require(line[0][length] == '\0', "a piece is not followed by its terminating zero");
    pieces.emplace_back(line[0], length);
  }
}

// Checks the pieces against the input they came from.
static void checkPieces(const std::string& input, const std::vector<std::string>& pieces) {
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    std::size_t newline = piece.find('\n');
    require(newline == std::string::npos || newline == piece.size() - 1, "a newline inside a piece, not at its end");
    bool last = i + 1 == pieces.size();
    require(last || newline != std::string::npos || piece.size() == lineSize - 1,
            "a piece ended short of 255 bytes without a newline before the end of the input");
    joined += piece;
  }
  require(joined == input, "the pieces joined are not the input");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 60000) return 0;  // all of it fits in the pipe unread
  int ends[2];
  require(pipe(ends) == 0, "pipe failed");
  LineReader reader{ends[0]};
  FuzzedDataProvider provider(data, size);
  std::string input;
  std::vector<std::string> pieces;
  while (provider.remaining_bytes() > 0) {
    std::string stretch = provider.ConsumeBytesAsString(provider.ConsumeIntegralInRange<std::size_t>(1, 1024));
    if (stretch.empty()) break;
    require(write(ends[1], stretch.data(), stretch.size()) == static_cast<ssize_t>(stretch.size()), "write failed");
    input += stretch;
    fillLines(reader);
    require(!reader.ended, "the reader ended while its input went on");
    takePieces(reader, pieces);
  }
  close(ends[1]);
  while (!linesExhausted(reader)) {
    fillLines(reader);
    takePieces(reader, pieces);
  }
  close(ends[0]);
  checkPieces(input, pieces);
  return 0;
}
