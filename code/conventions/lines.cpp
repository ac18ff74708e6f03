// Lines of standard input read from a descriptor that a readiness wait watches, in the pieces
// that a line read of lineSize bytes yields; and numcast's lines, each read by that line read.
#include "lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

void fillLines(LineReader& reader) {
  if (reader.ended) return;
  // What is left is the start of a line shorter than a piece: moved to the front, it leaves room.
  memmove(reader.pending.data(), reader.pending.data() + reader.begin, reader.end - reader.begin);
  reader.end -= reader.begin;
  reader.begin = 0;
  ssize_t nb;
  do {
    nb = read(reader.fd, reader.pending.data() + reader.end, reader.pending.size() - reader.end);
  } while (nb == -1 && errno == EINTR);
  if (nb <= 0) {
    reader.ended = true;
    return;
  }
  reader.end += static_cast<std::size_t>(nb);
}

bool nextPiece(LineReader& reader, char (&line)[textBufferSize]) {
  std::size_t available = reader.end - reader.begin;
  if (available == 0) return false;
  const char* start = reader.pending.data() + reader.begin;
  std::size_t limit = available < lineSize - 1 ? available : lineSize - 1;
  const void* newline = memchr(start, '\n', limit);
  std::size_t length;
  if (newline != nullptr)
    length = static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
  else if (limit == lineSize - 1 || reader.ended)
    length = limit;  // a full piece, or the last line without its newline
  else
    return false;  // the rest of this line has not arrived yet
  memcpy(line, start, length);
  line[length] = '\0';
  reader.begin += length;
  return true;
}

bool linesExhausted(const LineReader& reader) { return reader.ended && reader.begin == reader.end; }

LineNumber readNumberLine(FILE* input, char (&msg)[textBufferSize], int& value) {
  if (fgets(msg, lineSize, input) == nullptr) return LineNumber::ended;
  return sscanf(msg, "%d", &value) == 1 ? LineNumber::read : LineNumber::none;
}
