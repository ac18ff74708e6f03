// Lines of standard input read from a descriptor that a readiness wait watches, in the pieces
// that a line read of lineSize bytes yields.
#pragma once

#include <array>
#include <cstddef>

#include "records.h"

// Lines from a descriptor in the pieces fgets yields with lineSize bytes of room: a line, or 255
// bytes of a longer one. Each read is made once a wait has reported the descriptor ready, so that
// none of them waits.
struct LineReader {
  int fd;
  std::array<char, 4096> pending{};
  std::size_t begin = 0;
  std::size_t end = 0;
  bool ended = false;
};

// One read of whatever the descriptor holds, after every piece of the last read has been taken;
// at its end (or on a failure) the reader has ended.
void fillLines(LineReader& reader);

// Takes the next complete piece (a line, 255 bytes, or the rest at the end) into line.
bool nextPiece(LineReader& reader, char (&line)[textBufferSize]);

// True once the input has ended and every piece of it has been taken.
bool linesExhausted(const LineReader& reader);
