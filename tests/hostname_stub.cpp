// Preloaded into hostquery to stand in for the system's gethostname and show how the tool copes
// with a local name it cannot fully get. HOSTNAME_STUB says how the call behaves:
//   "fails"    fills the whole buffer with 'x', no terminating zero, and fails (name too long);
//   "cut"      fills the whole buffer with 'x', no terminating zero, and succeeds;
//   "named"    gives the name in HOSTNAME_STUB_NAME, as a host name set to anything would be.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" int gethostname(char* name, size_t len) {
  const char* mode = getenv("HOSTNAME_STUB");
  const char* given = getenv("HOSTNAME_STUB_NAME");
  if (mode != nullptr && strcmp(mode, "named") == 0 && given != nullptr && strlen(given) < len) {
    strcpy(name, given);
    return 0;
  }
  memset(name, 'x', len);
  if (mode != nullptr && strcmp(mode, "fails") == 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return 0;
}

// The checked entry point a fortified build may call instead.
extern "C" int __gethostname_chk(char* name, size_t len, size_t) { return gethostname(name, len); }
