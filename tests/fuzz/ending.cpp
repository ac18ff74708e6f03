// The wrapped exit of the fuzz targets, and standard error kept in memory while a call runs.
#include "ending.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The trap an exit jumps to, if one is armed: one per process, since exit is.
EndTrap*& armedTrap() {
  static EndTrap* trap = nullptr;
  return trap;
}

// The standard error that the captured one stands in for, and the captured one's buffer.
struct Captured {
  FILE* real = nullptr;
  char* text = nullptr;
  std::size_t length = 0;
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
  FILE* memory = open_memstream(&state.text, &state.length);
  require(memory != nullptr, "open_memstream failed");
  state.real = stderr;
  stderr = memory;
}

std::string releaseStandardError() {
  Captured& state = captured();
  fclose(stderr);
  stderr = state.real;
  std::string text(state.text, state.length);
  free(state.text);
  state.text = nullptr;
  return text;
}

void require(bool holds, const char* what) {
  if (holds) return;
  fprintf(stderr, "finding: %s\n", what);
  abort();
}
