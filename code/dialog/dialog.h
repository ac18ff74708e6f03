// The listening endpoint and the byte-count dialog that the three stream servers share.
#pragma once

#include <atomic>

#include "conventions/conventions.h"

// The threads of a thread-per-connection server, counted so that standard output is flushed
// only when it has to be: when the last thread still busy is about to wait and no input is on
// its way to any of them (a thread woken for it is as good as busy). Records stay batched while
// the process works, and none is left in the buffer once every thread waits.
struct BusyThreads {
  std::atomic<int> nbBusy;  // threads not waiting for input
  int watchSet;             // readiness set of the listening socket and every connection
};

// The count of a server's threads, the main thread busy, its listening socket watched.
BusyThreads countThreads(int listenSocket);

// Adds a socket (a new connection, or the listening socket again) to those the count watches.
void watchConnection(BusyThreads& busy, int dialogSocket);

// Takes a socket out of those the count watches, while nobody would take its input.
void unwatchSocket(BusyThreads& busy, int fd);

// Before a wait: counts the thread out, and flushes standard output unless another thread is
// still busy or input is on its way. Without a count (nullptr) the one thread flushes.
void beginWait(BusyThreads* busy);

// After a wait: counts the thread back in.
void endWait(BusyThreads* busy);

// A stream socket listening on every local interface on the port, or ends the process.
int openListenSocket(int portNumber);

// Waits for the next connection (every record is flushed first, see beginWait) and announces it;
// -1 when an accept failure that leaves the server usable was reported instead. Other failures
// end the process.
int acceptConnection(int listenSocket, BusyThreads* busy = nullptr);

// As acceptConnection, for a listening socket the readiness wait has just reported, so it
// flushes nothing; a connection whose descriptor select could not watch is closed at once.
int acceptSelectableConnection(int listenSocket);

// One receive of the dialog and its reply; false once the connection has ended and is closed.
// Standard output is flushed before a receive that has to wait (see beginWait).
bool serveChunk(int dialogSocket, char (&buffer)[textBufferSize], BusyThreads* busy = nullptr);

// Serves a connection chunk by chunk until it ends.
void serveDialog(int dialogSocket, char (&buffer)[textBufferSize], BusyThreads* busy = nullptr);
