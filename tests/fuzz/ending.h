// A call that may end the process, run inside a fuzz target: an exit it makes comes back here
// with its status, and what it says on standard error meanwhile is kept, not shown.
#pragma once

#include <csetjmp>
#include <string>

// What a call did: whether it ended the process, with which status, and what it said.
struct Ending {
  bool ended = false;
  int status = 0;
  std::string said;
};

// Where an exit goes back to while a call runs: armed by runToEnd, used by the wrapped exit.
struct EndTrap {
  std::jmp_buf back;
  volatile int status;  // set after setjmp, read after the jump back
};

// Arms the trap for the calls that follow (null: an exit ends the process, as it would anyway).
void armEndTrap(EndTrap* trap);

// Standard error (descriptor 2, whichever way a call writes to it) replaced by a pipe; what it
// took once given back.
void captureStandardError();
std::string releaseStandardError();

// Runs call(); an exit it makes comes back as an Ending. The call's own frames hold nothing that
// needs destroying when an exit jumps over them (the tools' failure paths are so).
template <typename Call>
Ending runToEnd(Call call) {
  Ending ending;
  EndTrap trap{};
  captureStandardError();
  armEndTrap(&trap);
  if (setjmp(trap.back) == 0) {
    call();
  } else {
    ending.ended = true;
    ending.status = trap.status;
  }
  armEndTrap(nullptr);
  ending.said = releaseStandardError();
  return ending;
}

// Ends the fuzz target as a finding, with a line saying what went wrong, unless `holds`.
void require(bool holds, const char* what);
