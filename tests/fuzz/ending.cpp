// The wrapped exit of the fuzz targets, and standard error kept in memory while a call runs.
#include "ending.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The trap an exit jumps to, if one is armed: one per process, since exit is.
EndTrap*& armedTrap() {
  static EndTrap* trap = nullptr;
  return trap;
}

// The descriptor of the real standard error while a pipe stands in for it, and the pipe's end to
// read. What a call says goes to descriptor 2 whichever way it writes it (stdio or write).
struct Captured {
  int real = -1;
  int readEnd = -1;
};

Captured& captured() {
  static Captured state;
  return state;
}

}  // namespace

extern "C" [[noreturn]] void __real_exit(int status);

// Every call of exit in a fuzz target comes here (the linker's --wrap=exit): back to the armed
// trap, or on to the real exit.
extern "C" [[noreturn]] void __wrap_exit(int status) {
  EndTrap* trap = armedTrap();
  if (trap == nullptr) __real_exit(status);
  trap->status = status;
  std::longjmp(trap->back, 1);
}

void armEndTrap(EndTrap* trap) { armedTrap() = trap; }

void captureStandardError() {
  Captured& state = captured();
  int ends[2];
  require(pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0, "pipe2 failed");
  fflush(stderr);
  state.real = dup(STDERR_FILENO);
  state.readEnd = ends[0];
  dup2(ends[1], STDERR_FILENO);
  close(ends[1]);
}

std::string releaseStandardError() {
  Captured& state = captured();
  fflush(stderr);
  dup2(state.real, STDERR_FILENO);
  close(state.real);
  std::string text;
  char piece[4096];
  for (ssize_t nb; (nb = read(state.readEnd, piece, sizeof piece)) > 0;) text.append(piece, static_cast<std::size_t>(nb));
  close(state.readEnd);
  return text;
}

void require(bool holds, const char* what) {
  if (holds) return;
  fprintf(stderr, "finding: %s\n", what);
  abort();
}
