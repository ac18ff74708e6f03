// A peer's bytes as the tools show them: to a file or a pipe unchanged; on a terminal within
// visibleSize, with nothing left raw that a terminal acts on (a C0 control but newline and tab,
// DEL, a C1 control in its UTF-8 form or as a byte 80 to 9F outside any UTF-8 character, a
// bidirectional embedding, override or isolate, or the first bytes of one of these that end the
// text), a text without such a thing unchanged, and the same bytes shown the same wherever they
// stand: a text cut in two before an ASCII byte (not after the first bytes of such a thing,
// which look at the bytes that follow) shows as its two halves, one after the other.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "conventions/records.h"
#include "ending.h"

// The size of the UTF-8 character at i (its shortest form, no surrogate, nothing past
// U+10FFFF), 0 for a byte of none; its code point.
static std::size_t character(std::string_view text, std::size_t i, uint32_t& point) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t size = byte(i) < 0x80   ? 1
                     : byte(i) < 0xc2 ? 0
                     : byte(i) < 0xe0 ? 2
                     : byte(i) < 0xf0 ? 3
                     : byte(i) < 0xf5 ? 4
                                      : 0;
  if (size == 0 || i + size > text.size()) return 0;
  point = size == 1 ? byte(i) : byte(i) & (0x7fU >> size);
  for (std::size_t k = i + 1; k < i + size; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xbf) return 0;
    point = point * 64 + (byte(k) - 0x80);
  }
  bool shortest = size < 3 || point >= (size == 3 ? 0x800U : 0x10000U);
  if (!shortest || (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff) return 0;
  return size;
}

// True for a code point a terminal acts on.
static bool controlPoint(uint32_t point) {
  return (point < 0x20 && point != '\n' && point != '\t') || (point >= 0x7f && point <= 0x9f) ||
         (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

// True when the text's last bytes, from i, begin a character a terminal acts on.
static bool controlStartAtEnd(std::string_view text, std::size_t i) {
  std::string_view rest = text.substr(i);
  return rest == "\xc2" || rest == "\xe2" || rest == "\xe2\x80" || rest == "\xe2\x81";
}

// True when nothing in a text is what a terminal would act on.
static bool controlFree(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    uint32_t point = 0;
    std::size_t size = character(text, i, point);
    auto byte = static_cast<unsigned char>(text[i]);
    if (size == 0 && ((byte >= 0x80 && byte <= 0x9f) || controlStartAtEnd(text, i))) return false;
    if (size > 0 && controlPoint(point)) return false;
    i += size > 0 ? size : 1;
  }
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
  if (static_cast<unsigned char>(text[cut]) >= 0x80) return 0;  // the second half starts a character
  for (std::size_t i = cut >= 2 ? cut - 2 : 0; i < cut; ++i)
    if (controlStartAtEnd(head, i)) return 0;
  require(shown(head, true, '\0') + shown(text.substr(cut), true, '\0') == visible,
          "a text cut in two does not show as its two halves");
  return 0;
}
