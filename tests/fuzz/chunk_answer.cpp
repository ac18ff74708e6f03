// A chunk of 1 to 256 bytes of any kind, answered as the three servers answer it (answerChunk):
// its record, written out to standard output, is the chunk up to its first zero byte, shown as
// every peer's text is shown (unchanged to a pipe, visibly on a terminal), and a newline; its
// reply is "N bytes received" and a newline with N the chunk's whole size, zero bytes and all,
// the word plural for 1 too, none of it sent yet. Standard output is a pipe the target reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "conventions/output.h"
#include "conventions/records.h"
#include "dialog/dialog.h"
#include "ending.h"

// The read end of the pipe that is standard output, made once: nothing else writes there.
static int recordsPipe() {
  static int readEnd = [] {
    int ends[2];
    require(pipe2(ends, O_NONBLOCK) == 0, "pipe failed");
    require(dup2(ends[1], STDOUT_FILENO) == STDOUT_FILENO, "dup2 failed");
    close(ends[1]);
    return ends[0];
  }();
  return readEnd;
}

// Everything the pipe holds.
static std::string drain(int fd) {
  std::string text;
  char bytes[4096];
  for (ssize_t nb; (nb = read(fd, bytes, sizeof bytes)) > 0;) text.append(bytes, static_cast<std::size_t>(nb));
  return text;
}

// A peer's text as every record shows it, in room to spare.
static std::string shownText(const char* text, std::size_t length, bool terminal) {
  std::unique_ptr<char[]> out(new char[visibleSize(length) + 1]);
  return {out.get(), putPeerText(out.get(), text, length, terminal)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2 || size - 1 > textSize) return 0;
  int readEnd = recordsPipe();
  // The first byte says whether standard output is a terminal; the chunk is the rest.
  bool terminal = (data[0] & 1) != 0;
  auto nb = static_cast<ssize_t>(size - 1);
  // On the heap at its exact size, so that a read past it is a finding; past the chunk, bytes
  // that must not show.
  std::unique_ptr<char[][textBufferSize]> buffer(new char[1][textBufferSize]);
  memset(buffer[0], 'X', textBufferSize);
  memcpy(buffer[0], data + 1, size - 1);
  auto output = std::make_unique<Output>();
  prepareOutput(*output, Stops::left);
  output->terminal = terminal;
  PendingReply reply;
  reply.sent = 7;  // what an earlier reply left: a new one has none of it sent
  answerChunk(*output, buffer[0], nb, reply);
  writeOut(*output);
  std::string record = drain(readEnd);
  std::size_t textBytes = strnlen(buffer[0], size - 1);
  require(record == shownText(buffer[0], textBytes, terminal) + "\n",
          "the record is not the chunk up to its first zero byte, shown as a peer's text, and a newline");
  std::string expected = std::to_string(nb) + " bytes received\n";
  require(reply.length == expected.size() && reply.sent == 0, "the reply's length is not its text's, or some is sent");
  require(std::string(reply.bytes, reply.length) == expected, "the reply is not \"N bytes received\"");
  return 0;
}
