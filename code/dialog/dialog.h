// The listening endpoint and the byte-count dialog that the three stream servers share.
#pragma once

#include "conventions/conventions.h"

// A stream socket listening on every local interface on the port, or ends the process.
int openListenSocket(int portNumber);

// Waits for the next connection (every record is flushed first) and announces it; -1 when an
// accept failure that leaves the server usable was reported instead. Other failures end the process.
int acceptConnection(int listenSocket);

// As acceptConnection, for a listening socket the readiness wait has just reported, so it
// flushes nothing; a connection whose descriptor select could not watch is closed at once.
int acceptSelectableConnection(int listenSocket);

// One receive of the dialog and its reply; false once the connection has ended and is closed.
bool serveChunk(int dialogSocket, char (&buffer)[textBufferSize]);

// Serves a connection chunk by chunk until it ends.
void serveDialog(int dialogSocket, char (&buffer)[textBufferSize]);
