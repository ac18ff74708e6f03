// The listening endpoint and the byte-count dialog that the three stream servers share.
#pragma once

#include "conventions/conventions.h"

// A stream socket listening on every local interface on the port, or ends the process. It never
// blocks: accept waits under the rule of every blocking call.
int openListenSocket(int portNumber);

// Waits for the next connection (every record written out first, if it has to wait) and
// announces it; -1 when an accept failure that leaves the server usable was reported instead.
// Other failures end the process.
int acceptConnection(Waits& waits, int listenSocket);

// As acceptConnection, for a listening socket the readiness wait has just reported; a
// connection whose descriptor select could not watch is closed at once.
int acceptSelectableConnection(Waits& waits, int listenSocket);

// One receive of the dialog and its reply; false once the connection has ended and is closed.
bool serveChunk(Waits& waits, int dialogSocket, char (&buffer)[textBufferSize]);

// Serves a connection chunk by chunk until it ends.
void serveDialog(Waits& waits, int dialogSocket, char (&buffer)[textBufferSize]);
