// The pieces records are made of: sizes of texts, texts, numbers, peers as "ADDRESS:PORT", and
// peers' bytes shown visibly on a terminal.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// Largest piece of text one receive delivers (a line read delivers one byte less: lineSize).
constexpr std::size_t textSize = 256;
// A text buffer: room for a full receive of textSize bytes, and for a line piece with its zero.
constexpr std::size_t textBufferSize = textSize + 1;
// Size handed to a line read: at most 255 bytes of text and the terminating zero.
constexpr std::size_t lineSize = 256;

// The bytes of a text literal without its terminating zero: the room its copy takes.
template <std::size_t size>
constexpr std::size_t literalSize(const char (&)[size]) {
  return size - 1;
}

// Copies a text without its terminating zero; gives its end.
char* putText(char* out, const char* text);

// How many of a peer's received bytes are text: those before the first zero byte, all of them if
// none is zero. A peer's text ends there in every record.
std::size_t textLength(const char* bytes, std::size_t nb);

// The longest number putDecimal writes: "-2147483648".
constexpr std::size_t decimalSize = 11;

// Writes a number in decimal, as "%d" prints it, into decimalSize bytes at most; gives its end.
char* putDecimal(char* out, int32_t value);

// The longest dotted quad: "255.255.255.255".
constexpr std::size_t addressSize = 15;

// Writes an IPv4 address as a dotted quad; gives its end.
char* putAddress(char* out, in_addr addr);

// The longest "ADDRESS:PORT": "255.255.255.255:65535".
constexpr std::size_t peerSize = addressSize + 1 + 5;

// Writes a peer as "ADDRESS:PORT", the one rendering of a peer in every record; gives its end.
char* putPeer(char* out, const sockaddr_in& addr);

// The bytes of "from ADDRESS:PORT : " at most.
constexpr std::size_t senderPrefixSize = literalSize("from ") + peerSize + literalSize(" : ");

// Writes "from ADDRESS:PORT : " for a sender, as every record of a datagram names it; gives its end.
char* putSenderPrefix(char* out, const sockaddr_in& fromAddr);

// Copies a peer's text, shown visibly on a terminal as cat -v shows the bytes of what a terminal
// acts on: the C0 controls but newline and tab as ^@ to ^_, DEL as ^?, the UTF-8 form of a C1
// control (C2 80 to C2 9F) as M-BM-^@ to M-BM-^_, a byte 80 to 9F that is no part of a UTF-8
// character (a C1 control to an 8-bit terminal) as M-^@ to M-^_, and the bidirectional
// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069) byte by byte, U+202E
// as M-bM-^@M-.; a text that ends in the first bytes of one of them (C2, E2, E2 80, E2 81) shows
// them so, since the bytes that would complete it are not there to judge. Every other byte,
// and so UTF-8 text, stays as it is. Gives the end.
char* putPeerText(char* out, const char* text, std::size_t length, bool terminal);

// The most bytes putPeerText writes for a text of this length.
constexpr std::size_t visibleSize(std::size_t length) { return 4 * length; }
