// Lines of standard input read from a descriptor that a readiness wait watches, in the pieces
// that a line read of lineSize bytes yields; and numcast's lines, each read by that line read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>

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

// What a line of numcast's input gives.
enum class LineNumber {
  ended,  // the input ended, or its read failed
  none,   // a piece without a number
  read,   // a piece whose number "%d" scans
};

// Reads the next piece of the input as fgets gives it with lineSize bytes of room (a line, or
// 255 bytes of a longer one) into msg, and scans its number, as "%d" scans it, into value.
LineNumber readNumberLine(FILE* input, char (&msg)[textBufferSize], int& value);
