// The pieces records are made of: sizes of texts, texts, numbers, peers as "ADDRESS:PORT", and
// peers' bytes shown visibly on a terminal.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// Largest piece of text one receive or one line read delivers.
constexpr std::size_t textSize = 256;
// A text buffer: a full receive of textSize bytes plus its terminating zero.
constexpr std::size_t textBufferSize = textSize + 1;
// Size handed to a line read: at most 255 bytes of text and the terminating zero.
constexpr std::size_t lineSize = 256;

// Copies a text without its terminating zero; gives its end.
char* putText(char* out, const char* text);

// Writes a peer as "ADDRESS:PORT"; gives its end.
char* putPeer(char* out, const sockaddr_in& addr);

// The longest "ADDRESS:PORT".
constexpr std::size_t peerSize = 21;

// Writes "from ADDRESS:PORT : " for a sender, as the receivers' records begin; gives its end.
// Done by hand because a receiver under a flood writes one such record per datagram.
char* putSenderPrefix(char* out, const sockaddr_in& fromAddr);

// Writes a number in decimal, as "%d" prints it; gives its end.
char* putDecimal(char* out, int64_t value);

// Copies a peer's text, shown visibly on a terminal: the C0 controls but newline and tab as ^@
// to ^_, DEL as ^?, and the UTF-8 form of a C1 control (C2 80 to C2 9F) as cat -v shows those two
// bytes (M-BM-^@ to M-BM-^_); a C2 that ends the text is shown as M-B, since the byte that would
// complete it is not there to judge. Every other byte stays as it is. Gives the end.
char* putPeerText(char* out, const char* text, std::size_t length, bool terminal);

// The most bytes putPeerText writes for a text of this length.
constexpr std::size_t visibleSize(std::size_t length) { return 4 * length; }
