// stdioreply: the dialog's answer for a relay that runs a program per connection, with the
// connection on standard input and output. Each read of at most 256 bytes is answered with
// "%d bytes received\n", one write per read, until the input ends. Compiled, so that the
// relay's figures measure its fork and its copying rather than an interpreter's start-up.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr int chunkSize = 256;

// Writes the whole reply; false if standard output failed.
bool writeReply(const char* reply, size_t length) {
  while (length > 0) {
    ssize_t nb = write(STDOUT_FILENO, reply, length);
    if (nb == -1) {
      if (errno == EINTR) continue;
      return false;
    }
    reply += nb;
    length -= static_cast<size_t>(nb);
  }
  return true;
}

}  // namespace

int main() {
  char buffer[chunkSize];
  char reply[32];
  for (;;) {
    ssize_t nb = read(STDIN_FILENO, buffer, chunkSize);
    if (nb == -1 && errno == EINTR) continue;
    if (nb == -1) {
      perror("read");
      return 1;
    }
    if (nb == 0) return 0;
    int length = snprintf(reply, sizeof reply, "%d bytes received\n", static_cast<int>(nb));
    if (!writeReply(reply, static_cast<size_t>(length))) {
      perror("write");
      return 1;
    }
  }
}
