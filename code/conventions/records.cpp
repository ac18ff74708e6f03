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

char* putPeerText(char* out, const char* text, std::size_t length, bool terminal) {
  if (!terminal) {
    memcpy(out, text, length);
    return out + length;
  }
  for (std::size_t i = 0; i < length; ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Adding '@' (0x40) gives the caret letter: ESC, 0x1b, becomes 0x5b and shows as ^[.
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) {
      *out++ = '^';
      *out++ = byte == 0x7f ? '?' : static_cast<char>(byte + '@');
      continue;
    }
    auto next = i + 1 < length ? static_cast<unsigned char>(text[i + 1]) : 0;
    bool lastByte = i + 1 == length;
    // C2 also starts printable characters: C2 A9 fails the range test, so both bytes are copied
    // unchanged, one per pass.
    if (byte != 0xc2 || !(lastByte || (next >= 0x80 && next < 0xa0))) {
      *out++ = static_cast<char>(byte);
      continue;
    }
    out = putText(out, "M-B");
    if (lastByte) continue;
    out = putText(out, "M-^");
    *out++ = static_cast<char>(next - 0x80 + '@');
    // The second byte is already shown, so the loop must step over it: C2 9B gives M-BM-^[, seven
    // bytes for two, within visibleSize.
    ++i;
  }
  return out;
}
