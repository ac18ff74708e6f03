// The pieces records are made of: sizes of texts, texts, numbers, peers as "ADDRESS:PORT", and
// peers' bytes shown visibly on a terminal.
#include "records.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

char* putText(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

std::size_t textLength(const char* bytes, std::size_t nb) { return strnlen(bytes, nb); }

char* putDecimal(char* out, int32_t value) {
  return std::to_chars(out, out + decimalSize, value).ptr;  // the room always holds it
}

char* putAddress(char* out, in_addr addr) {
  // Octets lie in memory in the order they are printed, so no byte swap is needed on any host.
  const auto* octets = reinterpret_cast<const unsigned char*>(&addr.s_addr);  // network order
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *out++ = '.';
    out = putDecimal(out, octets[i]);
  }
  return out;
}

char* putPeer(char* out, const sockaddr_in& addr) {
  out = putAddress(out, addr.sin_addr);
  *out++ = ':';
  // The port is stored in network order: without ntohs, port 80 would print as 20480 on a
  // little-endian host.
  return putDecimal(out, ntohs(addr.sin_port));
}

char* putSenderPrefix(char* out, const sockaddr_in& fromAddr) {
  out = putText(out, "from ");
  out = putPeer(out, fromAddr);
  return putText(out, " : ");
}

// The length of the well-formed UTF-8 character at i, 0 if none starts there; its code point.
static std::size_t characterAt(const unsigned char* text, std::size_t i, std::size_t length, uint32_t& point) {
  unsigned char lead = text[i];
  std::size_t size = lead >= 0xc2 && lead < 0xe0   ? 2
                     : lead >= 0xe0 && lead < 0xf0 ? 3
                     : lead >= 0xf0 && lead < 0xf5 ? 4
                                                   : 0;
  if (size == 0 || i + size > length) return 0;
  point = lead & (0xff >> (size + 1));
  for (std::size_t k = 1; k < size; ++k) {
    if ((text[i + k] & 0xc0) != 0x80) return 0;
    point = point << 6 | (text[i + k] & 0x3f);
  }
  // The shortest form only, and no surrogate or point past U+10FFFF.
  constexpr uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < least[size] || (point >= 0xd800 && point < 0xe000) || point > 0x10ffff) return 0;
  return size;
}

// True for a character above 0x7f that a terminal acts on: a C1 control, which an 8-bit terminal
// reads as ESC and a letter (0x9B: "ESC ["), or a bidirectional embedding, override or isolate,
// which turns the rest of the line around (a name could make its address read as another).
static bool actedOn(uint32_t point) {
  return point < 0xa0 || (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

// True when the text ends, from i, in the first bytes of such a character: they are shown, as
// the bytes that would complete them are not there to judge.
static bool endsInActedOnStart(const unsigned char* text, std::size_t i, std::size_t length) {
  std::size_t rest = length - i;
  return (rest == 1 && (text[i] == 0xc2 || text[i] == 0xe2)) ||
         (rest == 2 && text[i] == 0xe2 && (text[i + 1] == 0x80 || text[i + 1] == 0x81));
}

// Writes a byte as cat -v shows it: ^@ to ^_ and ^? for the C0 controls and DEL, M- and the same
// for the bytes above 0x7f.
static char* putShownByte(char* out, unsigned char byte) {
  if (byte >= 0x80) {
    *out++ = 'M';
    *out++ = '-';
    byte = static_cast<unsigned char>(byte - 0x80);
  }
  if (byte < 0x20 || byte == 0x7f) {
    *out++ = '^';
    *out++ = byte == 0x7f ? '?' : static_cast<char>(byte + '@');
    return out;
  }
  *out++ = static_cast<char>(byte);
  return out;
}

// Writes a byte shown as cat -v shows it, or as it is.
static char* putByte(char* out, unsigned char byte, bool shown) {
  if (shown) return putShownByte(out, byte);
  *out = static_cast<char>(byte);
  return out + 1;
}

char* putPeerText(char* out, const char* text, std::size_t length, bool terminal) {
  if (!terminal) {
    memcpy(out, text, length);
    return out + length;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < length;) {
    unsigned char byte = bytes[i];
    uint32_t point = 0;
    std::size_t size = byte >= 0x80 ? characterAt(bytes, i, length, point) : 1;
    if (size == 0) {  // a byte above 0x7f of no character: a C1 control to an 8-bit terminal, or nothing
      bool shown = byte < 0xa0 || endsInActedOnStart(bytes, i, length);
      out = putByte(out, byte, shown);
      ++i;
      continue;
    }
    bool control = byte < 0x80 ? (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f : actedOn(point);
    for (std::size_t k = 0; k < size; ++k) out = putByte(out, bytes[i + k], control);
    i += size;
  }
  return out;
}
