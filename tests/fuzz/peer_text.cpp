// A peer's bytes as the tools show them: to a file or a pipe unchanged; on a terminal within
// visibleSize, with no control byte left raw (a C0 control but newline and tab, DEL, the UTF-8
// form of a C1 control, C2 80 to C2 9F, or a C2 that ends the text and so may begin one), a text
// without one unchanged, and the same bytes shown the same wherever they stand: a text cut in two
// (not after a C2, which looks at the byte that follows) shows as its two halves, one after the
// other.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "conventions/records.h"
#include "ending.h"

// True for a byte a terminal would act on, or may, at i in a text.
static bool controlAt(std::string_view text, std::size_t i) {
  auto byte = static_cast<unsigned char>(text[i]);
  if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) return true;
  if (byte != 0xc2) return false;
  if (i + 1 == text.size()) return true;
  auto next = static_cast<unsigned char>(text[i + 1]);
  return next >= 0x80 && next < 0xa0;
}

// True when no byte of a text is one a terminal would act on.
static bool controlFree(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (controlAt(text, i)) return false;
  return true;
}

// A text as putPeerText shows it, written into a buffer of exactly visibleSize bytes on the heap
// (a write past it is a finding) that first holds `filler` (what shows must not depend on it).
static std::string shown(std::string_view text, bool terminal, char filler) {
  std::size_t room = visibleSize(text.size());
  std::unique_ptr<char[]> out(new char[room]);
  memset(out.get(), filler, room);
  char* end = putPeerText(out.get(), text.data(), text.size(), terminal);
  require(end >= out.get() && end <= out.get() + room, "putPeerText wrote more than visibleSize");
  return {out.get(), static_cast<std::size_t>(end - out.get())};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  require(shown(text, false, '\0') == text, "a text not on a terminal is changed");
  std::string visible = shown(text, true, '\0');
  require(controlFree(visible), "a control byte reaches the terminal raw");
  require(!controlFree(text) || visible == text, "a text without control bytes is changed on a terminal");
  require(shown(text, true, '\x1b') == visible, "the same bytes give another text");
  if (size < 2) return 0;
  std::size_t cut = 1 + data[0] % (size - 1);  // from the data, so that the fuzzer steers it
  std::string_view head = text.substr(0, cut);
  if (static_cast<unsigned char>(head.back()) == 0xc2) return 0;
  require(shown(head, true, '\0') + shown(text.substr(cut), true, '\0') == visible,
          "a text cut in two does not show as its two halves");
  return 0;
}
