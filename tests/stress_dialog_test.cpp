// A random dialog with each server: a seeded population of clients that send chunks of random
// sizes and bytes (zero and control bytes among them), pipeline or wait for each reply, read
// slowly or not at all for a while, half-close, reset or vanish at random points. An oracle that
// knows every byte each client sent checks what the clients got and what the server printed:
// per connection the replies count exactly the bytes the server received before the client's
// end; every record is its connection's, at its place in that connection's sequence (its chunk
// up to the first zero byte), those past what the replies counted being what the rest of that
// connection's stream can give; every "client disconnected" comes after its connection's last
// record; the server never ends, and an honest client beside them keeps its round trip.
// STRESS_SEED repeats a population; STRESS_DIALOG_SECONDS sets how long it runs.
//
// The records do not name their connection, so the bytes do: each client's bytes, zero bytes
// aside, all carry its mark in their low five bits, and only one client at a time sends zero
// bytes (whose records may be empty). A mark, and the zero bytes, pass to a new client only
// once the server can print nothing more for the one that had them: at once when that one read
// every reply (each record is made before its reply), else once the output holds a "client
// disconnected" for every client that has ended. Nor does "client disconnected" name its
// connection: beside the concurrent servers the clients end (close, reset or half-close) one at a
// time, each once the output holds the end of every connection that ended before, so that the
// nth of those lines is the nth client's to end; the serial server's are tied by their place.
// (Which client has which mark, and who sends zero bytes, follow the timing, not the seed.)
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "stress.h"

using namespace harness;
using namespace stress;

namespace {

using std::chrono::milliseconds;

// How a client ends its dialog.
enum class Ending {
  closeAnswered,   // closes once every byte it sent is answered
  resetAnswered,   // resets once every byte it sent is answered
  halfClose,       // shuts its sending side once all is sent, then reads to the server's end
  resetAnywhere,   // resets after some of its chunks, replies maybe still on their way
  vanishAnywhere,  // closes after some of its chunks without reading what is on its way
  count,
};
constexpr const char* endingNames[] = {"close", "reset", "half-close", "reset anywhere", "vanish anywhere"};

// What a client of the population does, drawn from its own seed.
struct Plan {
  std::vector<std::string> chunks;
  bool pipelined = false;             // sends its chunks one after another, not waiting for their replies
  bool smallBuffers = false;          // its system holds little, so that the server's replies wait for it
  int thinkMs = 0;                    // between two chunks
  int readPiece = 0;                  // bytes taken by a read; 0: all there is
  int readEveryMs = 0;                // between two reads
  int deafFromMs = 0, deafForMs = 0;  // a stretch, from its start, in which it reads nothing
  Ending ending = Ending::closeAnswered;
  std::size_t endAfterChunks = 0;  // the endings anywhere: after this many chunks, and endDelayMs
  int endDelayMs = 0;
};

// A byte of a chunk: any but the newline, which would make a record of two lines in the output;
// zero bytes, control bytes and the two-byte C1 controls are drawn often.
void appendRandomByte(std::string& chunk, std::mt19937& random) {
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  int kind = pick(0, 99);
  if (kind < 10) {
    chunk += '\0';
  } else if (kind < 30) {
    int byte = pick(1, 31);
    chunk += static_cast<char>(byte == '\n' ? '\t' : byte);
  } else if (kind < 33) {
    chunk += '\x7f';
  } else if (kind < 38) {
    chunk += '\xc2';
    chunk += static_cast<char>(pick(0x80, 0x9f));
  } else if (kind < 50) {
    chunk += static_cast<char>(pick(0x80, 0xff));
  } else {
    chunk += static_cast<char>(pick(0x20, 0x7e));
  }
}

// The plan of client number index of a population. The serial server serves one client at a
// time, its others waiting: there, nobody stays deaf or slow for long.
Plan drawPlan(unsigned seed, int index, bool serial) {
  std::seed_seq seeds{seed, static_cast<unsigned>(index)};
  std::mt19937 random(seeds);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  Plan plan;
  bool bulk = pick(0, 24) == 0;  // a client that sends far more than its system holds of replies
  int nbChunks = bulk ? pick(50, 200) : pick(0, 12);
  for (int i = 0; i < nbChunks; ++i) {
    int size = bulk ? pick(256, 2000) : pick(0, 3) == 0 ? pick(257, 1500) : pick(1, 256);
    std::string chunk;
    while (static_cast<int>(chunk.size()) < size) appendRandomByte(chunk, random);
    plan.chunks.push_back(chunk);
  }
  plan.pipelined = bulk || pick(0, 1) == 0;
  plan.smallBuffers = bulk || pick(0, 3) == 0;
  plan.thinkMs = pick(0, 2) == 0 ? 0 : pick(1, 30);
  if (pick(0, 3) == 0) {
    plan.readPiece = bulk ? pick(256, 4096) : pick(16, 64);  // a bulk client's replies come by the thousand
    plan.readEveryMs = pick(1, serial ? 5 : 40);
  }
  if (pick(0, 3) == 0) {
    plan.deafFromMs = pick(0, 200);
    plan.deafForMs = pick(50, serial ? 400 : 1500);
  }
  plan.ending = static_cast<Ending>(pick(0, static_cast<int>(Ending::count) - 1));
  plan.endAfterChunks = static_cast<std::size_t>(pick(0, nbChunks));
  plan.endDelayMs = pick(0, 2) == 0 ? 0 : pick(1, 50);
  return plan;
}

// One client of the population, as it goes.
struct Client {
  int index = 0;
  Plan plan;
  Socket connection;
  int port = 0;
  Clock::time_point start, nextSendAt, nextReadAt, endAt = Clock::time_point::max();
  std::string sent;  // every byte its system took, in order
  std::size_t chunk = 0, offset = 0;
  std::string replies;
  std::size_t parsed = 0;
  std::vector<std::size_t> counts;  // of each whole reply
  std::size_t answered = 0;         // the bytes they count
  bool shut = false, ended = false;
  bool sendHeldBack = false;  // its last send found no room: it waits for some
  bool exact = false;         // ended having read every reply: the oracle knows every cut of its stream
  std::string fault;          // the first thing that went wrong, as the oracle sees it
  int mark = 0;               // the low five bits of every byte it sends but zero bytes
  // The output's lines before its end (its close, reset or half-close): none is its "client
  // disconnected", which comes only once its end has reached the server.
  std::size_t linesBeforeEnd = 0;
  bool zeros = false;  // it is the one client that sends zero bytes
};

// The low five bits that tie a byte to its client's connection: so many marks.
constexpr int nbMarks = 32;
constexpr unsigned markBits = nbMarks - 1;

// A byte of a plan as a client with this mark sends it, of the same kind (a C0 control stays
// one, a byte above 0x7f stays one): its low five bits made the mark. A zero byte stays zero for
// the client that sends them; for the others, and where the mark would make a zero byte or a
// newline, the byte 32 higher.
char markedByte(char byte, int mark, bool zeros) {
  auto value = static_cast<unsigned>(static_cast<unsigned char>(byte));
  if (value == 0 && zeros) return '\0';
  value = (value & ~markBits) | static_cast<unsigned>(mark);
  if (value == 0 || value == '\n') value += nbMarks;
  return static_cast<char>(value);
}

// The mark of a record's bytes; -1 for a record without bytes, -2 for bytes of several marks
// (none of the population's: the honest client's lines are such).
int markOf(const std::string& record) {
  if (record.empty()) return -1;
  int mark = static_cast<unsigned char>(record[0]) & static_cast<int>(markBits);
  for (char byte : record)
    if ((static_cast<unsigned char>(byte) & markBits) != static_cast<unsigned>(mark)) return -2;
  return mark;
}

// Who may have records still to come in the server's output: the marks and the zero bytes are
// handed out only while no connection that had them may still print one.
struct Marks {
  std::deque<int> free;   // the one free longest first
  std::vector<int> held;  // of clients that have ended, whose connections may still print records
  bool zerosFree = true, zerosHeld = false;
};

Marks everyMark() {
  Marks marks;
  for (int mark = 0; mark < nbMarks; ++mark) marks.free.push_back(mark);
  return marks;
}

// Gives a new client a free mark, and the zero bytes if they are free: its chunks are marked.
void giveMark(Marks& marks, Client& client) {
  client.mark = marks.free.front();
  marks.free.pop_front();
  client.zeros = marks.zerosFree;
  marks.zerosFree = false;
  for (std::string& chunk : client.plan.chunks)
    for (char& byte : chunk) byte = markedByte(byte, client.mark, client.zeros);
}

// A client has ended: what it had is free at once if it read every reply (its records were all
// made before them), else held until the server has ended every connection that ended.
void takeMarkBack(Marks& marks, const Client& client) {
  if (client.exact) {
    marks.free.push_back(client.mark);
    marks.zerosFree = marks.zerosFree || client.zeros;
    return;
  }
  marks.held.push_back(client.mark);
  marks.zerosHeld = marks.zerosHeld || client.zeros;
}

// Every connection that ended has its "client disconnected" in the output: nothing it had is held.
void freeHeldMarks(Marks& marks) {
  marks.free.insert(marks.free.end(), marks.held.begin(), marks.held.end());
  marks.held.clear();
  marks.zerosFree = marks.zerosFree || marks.zerosHeld;
  marks.zerosHeld = false;
}

// The server's output as far as the test has read it, read as it grows: its whole lines, and
// how many of them are "client disconnected".
struct OutputSeen {
  std::string path;
  std::streamoff read = 0;
  std::string partial;  // the start of a line not whole yet
  std::size_t lines = 0;
  std::size_t disconnections = 0;
};

void readOn(OutputSeen& seen) {
  std::ifstream file(seen.path, std::ios::binary);
  file.seekg(seen.read);
  std::string text = seen.partial + std::string(std::istreambuf_iterator<char>(file), {});
  seen.read += static_cast<std::streamoff>(text.size() - seen.partial.size());
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    ++seen.lines;
    seen.disconnections += text.compare(at, end - at, "client disconnected") == 0;
  }
  seen.partial = text.substr(at);
}

// Bytes as a failure shows them: printable ASCII as it is, every other byte as \xHH.
std::string visible(const std::string& bytes) {
  std::string shown;
  for (char byte : bytes) {
    auto value = static_cast<unsigned char>(byte);
    shown += value >= 0x20 && value < 0x7f && value != '\\' ? std::string(1, byte) : format("\\x%02x", value);
  }
  return shown;
}

// A record as a failure names it: its first bytes, visible, and its length.
std::string briefly(const std::string& record) {
  if (record.size() <= 24) return "\"" + visible(record) + "\"";
  return format("\"%s...\" (%zu bytes)", visible(record.substr(0, 24)).c_str(), record.size());
}

std::string describe(const Client& client) {
  const Plan& plan = client.plan;
  bool anywhere = plan.ending >= Ending::resetAnywhere;
  return format("client %d (port %d; %zu chunks, %zu bytes sent%s%s%s%s, ends by %s%s)", client.index, client.port,
                plan.chunks.size(), client.sent.size(), plan.pipelined ? ", pipelined" : "",
                plan.smallBuffers ? ", small buffers" : "", plan.readPiece ? ", reads slowly" : "",
                plan.deafForMs ? ", deaf a while" : "", endingNames[static_cast<int>(plan.ending)],
                anywhere ? format(" after %zu chunks", plan.endAfterChunks).c_str() : "");
}

void noteFault(Client& client, const std::string& what) {
  if (client.fault.empty()) client.fault = what;
}

// Takes the whole replies out of what arrived: each "N bytes received\n", N from 1 to 256 without
// leading zeros, counting no byte that was not sent yet.
void parseReplies(Client& client) {
  for (;;) {
    auto end = client.replies.find('\n', client.parsed);
    if (end == std::string::npos) return;
    std::string reply = client.replies.substr(client.parsed, end + 1 - client.parsed);
    client.parsed = end + 1;
    std::size_t nb = 0;
    auto digits = reply.find(' ');
    if (digits != std::string::npos && digits >= 1 && digits <= 3 && reply[0] != '0')
      nb = std::strtoul(reply.c_str(), nullptr, 10);
    if (nb < 1 || nb > 256 || replyFor(nb) != reply)
      return noteFault(client, "malformed reply \"" + visible(reply) + "\"");
    client.counts.push_back(nb);
    client.answered += nb;
    if (client.answered > client.sent.size())
      return noteFault(client, format("replies count %zu bytes of %zu sent", client.answered, client.sent.size()));
  }
}

// True when a call failed only because it would have had to wait.
bool wouldBlockError(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool allAnswered(const Client& client) { return client.answered == client.sent.size(); }
bool allSent(const Client& client) { return client.chunk == client.plan.chunks.size(); }

// Ends the connection, by a reset or a close, and notes whether every reply had been read.
void endConnection(Client& client, bool reset) {
  if (reset) resetConnection(client.connection);
  client.connection.reset();
  client.ended = true;
  client.exact = allAnswered(client) && client.parsed == client.replies.size();
}

// True when the plan lets the client read now: not in its deaf stretch, nor between two slow reads.
bool readsNow(const Client& client, Clock::time_point now) {
  auto since = now - client.start;
  const Plan& plan = client.plan;
  bool deaf = since >= milliseconds(plan.deafFromMs) && since < milliseconds(plan.deafFromMs + plan.deafForMs);
  return !deaf && now >= client.nextReadAt;
}

// Reads what has come, as the plan allows now.
void readSome(Client& client, Clock::time_point now) {
  const Plan& plan = client.plan;
  if (!readsNow(client, now)) return;
  char bytes[4096];
  std::size_t piece = plan.readPiece > 0 ? static_cast<std::size_t>(plan.readPiece) : sizeof bytes;
  for (;;) {
    ssize_t nb = recv(client.connection.fd(), bytes, piece, MSG_DONTWAIT);
    if (nb > 0) {
      client.replies.append(bytes, static_cast<std::size_t>(nb));
      parseReplies(client);
      if (plan.readPiece > 0) {
        client.nextReadAt = now + milliseconds(plan.readEveryMs);
        return;
      }
      continue;
    }
    if (nb == -1 && wouldBlockError(errno)) return;
    if (nb == 0 && client.shut) {  // the server's end, after every reply of a half-closed client
      if (!allAnswered(client))
        noteFault(client, format("the server ended the connection with %zu of %zu bytes answered", client.answered,
                                 client.sent.size()));
      endConnection(client, false);
      return;
    }
    noteFault(client, nb == 0 ? format("the server ended the connection (%zu of %zu bytes answered)", client.answered,
                                       client.sent.size())
                              : format("recv: %s", strerror(errno)));
    endConnection(client, false);
    return;
  }
}

// Sends what the plan says is due now.
void sendSome(Client& client, Clock::time_point now) {
  const Plan& plan = client.plan;
  while (!allSent(client) && now >= client.nextSendAt) {
    if (!plan.pipelined && client.offset == 0 && !allAnswered(client)) return;  // waits for the replies
    if (client.plan.ending >= Ending::resetAnywhere && client.chunk >= plan.endAfterChunks) return;
    const std::string& chunk = plan.chunks[client.chunk];
    ssize_t nb = send(client.connection.fd(), chunk.data() + client.offset, chunk.size() - client.offset,
                      MSG_DONTWAIT | MSG_NOSIGNAL);
    client.sendHeldBack = nb == -1 && wouldBlockError(errno);
    if (client.sendHeldBack) return;
    if (nb == -1) {
      noteFault(client, format("send: %s", strerror(errno)));
      endConnection(client, false);
      return;
    }
    client.sent.append(chunk, client.offset, static_cast<std::size_t>(nb));
    client.offset += static_cast<std::size_t>(nb);
    if (client.offset < chunk.size()) continue;
    client.offset = 0;
    ++client.chunk;
    client.nextSendAt = now + milliseconds(plan.thinkMs);
  }
}

// Ends the dialog once the plan's ending is due.
void endIfDue(Client& client, Clock::time_point now) {
  const Plan& plan = client.plan;
  switch (plan.ending) {
    case Ending::closeAnswered:
    case Ending::resetAnswered:
      if (allSent(client) && allAnswered(client)) endConnection(client, plan.ending == Ending::resetAnswered);
      return;
    case Ending::halfClose:
      if (allSent(client) && !client.shut) {
        shutdown(client.connection.fd(), SHUT_WR);
        client.shut = true;
      }
      return;
    case Ending::resetAnywhere:
    case Ending::vanishAnywhere:
      if (client.chunk < plan.endAfterChunks) return;
      if (client.endAt == Clock::time_point::max()) client.endAt = now + milliseconds(plan.endDelayMs);
      if (now >= client.endAt) endConnection(client, plan.ending == Ending::resetAnywhere);
      return;
    case Ending::count:
      return;
  }
}

// One turn of a client: its reads, its sends, its end if it may end now; the time of its next
// timed step.
Clock::time_point step(Client& client, Clock::time_point now, bool mayEnd) {
  readSome(client, now);
  if (!client.ended) sendSome(client, now);
  if (!client.ended && mayEnd) endIfDue(client, now);
  // Only the times still to come: what is due already waits for its socket.
  Clock::time_point next = Clock::time_point::max();
  auto deafEnd = client.start + milliseconds(client.plan.deafFromMs + client.plan.deafForMs);
  for (auto at : {allSent(client) ? next : client.nextSendAt, client.nextReadAt, client.endAt, deafEnd})
    if (at > now) next = std::min(next, at);
  return next;
}

// A client beside the population that makes a round trip every 50 ms.
struct Honest {
  Socket connection;
  int trips = 0;
  std::string line, got;
  Clock::time_point sentAt, nextAt;
  bool waiting = false;
  std::vector<double> micros;
  std::string fault;
};

void stepHonest(Honest& honest, Clock::time_point now) {
  if (!honest.fault.empty()) return;
  if (!honest.waiting) {
    if (now < honest.nextAt) return;
    honest.line = format("honest round trip %d", honest.trips);
    sendAll(honest.connection.fd(), honest.line);
    honest.got.clear();
    honest.sentAt = now;
    honest.waiting = true;
  }
  char bytes[64];
  ssize_t nb;
  while ((nb = recv(honest.connection.fd(), bytes, sizeof bytes, MSG_DONTWAIT)) > 0)
    honest.got.append(bytes, static_cast<std::size_t>(nb));
  if (nb == 0 || (nb == -1 && !wouldBlockError(errno)))
    honest.fault = "the server ended the honest client's connection";
  if (honest.got.find('\n') == std::string::npos) {
    if (now - honest.sentAt > milliseconds(5000))
      honest.fault = format("round trip %d not answered in 5 s", honest.trips);
    return;
  }
  if (honest.got != replyFor(honest.line.size()))
    honest.fault = format("round trip %d answered \"%s\"", honest.trips, honest.got.c_str());
  honest.micros.push_back(std::chrono::duration<double, std::micro>(now - honest.sentAt).count());
  ++honest.trips;
  honest.waiting = false;
  honest.nextAt = now + milliseconds(50);
}

// The records the server makes of a stream cut as the replies counted it: each piece up to its
// first zero byte.
std::vector<std::string> recordsOf(const std::string& stream, const std::vector<std::size_t>& counts) {
  std::vector<std::string> records;
  std::size_t at = 0;
  for (std::size_t nb : counts) {
    std::string piece = stream.substr(at, nb);
    records.push_back(piece.substr(0, piece.find('\0')));
    at += nb;
  }
  return records;
}

// True when records can be what the server made of a stream's first bytes, cut in pieces of 1
// to 256 bytes however its receives fell: each record is its piece up to the first zero byte.
bool recordsFitStream(const std::vector<std::string>& records, const std::string& stream) {
  std::set<std::size_t> reachable{0};
  for (const std::string& record : records) {
    std::set<std::size_t> next;
    for (std::size_t at : reachable) {
      if (record.size() > 256 || stream.compare(at, record.size(), record) != 0 || at + record.size() > stream.size())
        continue;
      std::size_t end = at + record.size();
      if (!record.empty()) next.insert(end);  // the piece ended there
      if (end < stream.size() && stream[end] == '\0')
        for (std::size_t nb = record.size() + 1; nb <= 256 && at + nb <= stream.size(); ++nb) next.insert(at + nb);
    }
    reachable.swap(next);
    if (reachable.empty()) return false;
  }
  return true;
}

// The server's output in lines: the announcements, the ends and the records between.
struct Output {
  std::vector<std::string> lines;
  std::map<int, std::vector<std::size_t>> announced;  // by client port: the lines announcing it
  std::size_t disconnections = 0;
  bool wholeLines = true;
};

constexpr std::string_view announcement = "new connection from 127.0.0.1:";

Output readOutput(const std::string& text) {
  Output output;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) {
      output.wholeLines = false;
      break;
    }
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind(announcement, 0) == 0)
      output.announced[std::atoi(line.c_str() + announcement.size())].push_back(output.lines.size());
    if (line == "client disconnected") ++output.disconnections;
    output.lines.push_back(line);
  }
  return output;
}

// The serial server's output, a connection at a time: each client's lines, from its
// announcement to its end, are exactly its records, or, after a reset or a vanishing, its known
// records and then what the rest of its stream can have given.
void checkSerialOutput(const Output& output, std::vector<Client>& clients) {
  std::map<int, std::deque<Client*>> byPort;
  for (Client& client : clients) byPort[client.port].push_back(&client);
  for (std::size_t at = 0; at < output.lines.size();) {
    const std::string& line = output.lines[at];
    if (line.rfind(announcement, 0) != 0) {
      ADD_FAILURE() << "line " << at << " of the output is not a connection's start: \"" << line << "\"";
      return;
    }
    int port = std::atoi(line.c_str() + announcement.size());
    auto end = std::find(output.lines.begin() + static_cast<long>(at), output.lines.end(), "client disconnected");
    std::vector<std::string> records(output.lines.begin() + static_cast<long>(at) + 1, end);
    at = static_cast<std::size_t>(end - output.lines.begin()) + 1;
    if (byPort[port].empty()) continue;  // the honest client has none: there is none on this server
    Client& client = *byPort[port].front();
    byPort[port].pop_front();
    if (end == output.lines.end()) noteFault(client, "no \"client disconnected\" after its records");
    std::vector<std::string> known = recordsOf(client.sent, client.counts);
    bool knownFirst = records.size() >= known.size() && std::equal(known.begin(), known.end(), records.begin());
    if (!knownFirst || (client.exact && records.size() != known.size())) {
      noteFault(client,
                format("its %zu records differ from the %zu its replies counted", records.size(), known.size()));
      continue;
    }
    std::vector<std::string> rest(records.begin() + static_cast<long>(known.size()), records.end());
    if (!recordsFitStream(rest, client.sent.substr(client.answered)))
      noteFault(client, format("its last %zu records are not what the rest of its stream can give", rest.size()));
  }
  for (auto& [port, left] : byPort)
    for (Client* client : left) noteFault(*client, "never announced");
}

// A connection as the output shows it: its client (none for the honest one), the line that
// announces it, and the lines of the records tied to it.
struct Connection {
  Client* client = nullptr;
  std::size_t announcedAt = 0;
  std::vector<std::size_t> records;
  std::size_t linesBeforeEnd = 0;
};

// The connections the output announces, the population's and the honest client's, each tied to
// its announcement by its port (a port used again: the nth connection from it, the nth
// announcement). A client never announced is a fault of its own.
std::vector<Connection> announcedConnections(const Output& output, std::vector<Client>& clients, int honestPort,
                                             std::size_t honestLinesBeforeEnd) {
  std::vector<Connection> connections;
  std::map<int, std::size_t> nthOfPort;
  auto announce = [&](int port, Client* client) {
    std::size_t nth = nthOfPort[port]++;
    auto lines = output.announced.find(port);
    if (lines != output.announced.end() && nth < lines->second.size())
      connections.push_back(
          {client, lines->second[nth], {}, client != nullptr ? client->linesBeforeEnd : honestLinesBeforeEnd});
    else if (client != nullptr)
      noteFault(*client, "never announced");
    else
      ADD_FAILURE() << "the honest client's connection is never announced";
  };
  for (Client& client : clients) announce(client.port, &client);
  if (honestPort != -1) announce(honestPort, nullptr);
  return connections;
}

// Ties each record to the connection its bytes name, announced last before it: the mark's, the
// zero bytes' for an empty record, the honest client's for bytes of several marks. False, with
// a failure, for a record that names none.
bool tieRecords(const Output& output, std::vector<Connection>& connections) {
  std::map<int, std::vector<std::size_t>> byMark;  // -1: the zero bytes, -2: the honest client
  for (std::size_t i = 0; i < connections.size(); ++i) {
    const Client* client = connections[i].client;
    if (client == nullptr) byMark[-2].push_back(i);
    if (client != nullptr) byMark[client->mark].push_back(i);
    if (client != nullptr && client->zeros) byMark[-1].push_back(i);
  }
  for (auto& [mark, indexes] : byMark)
    std::sort(indexes.begin(), indexes.end(),
              [&](std::size_t a, std::size_t b) { return connections[a].announcedAt < connections[b].announcedAt; });
  int untied = 0;
  for (std::size_t at = 0; at < output.lines.size(); ++at) {
    const std::string& line = output.lines[at];
    if (line.rfind(announcement, 0) == 0 || line == "client disconnected") continue;
    const std::vector<std::size_t>& owners = byMark[markOf(line)];
    auto after = std::partition_point(owners.begin(), owners.end(),
                                      [&](std::size_t i) { return connections[i].announcedAt < at; });
    if (after != owners.begin()) {
      connections[*std::prev(after)].records.push_back(at);
      continue;
    }
    if (++untied <= 10) ADD_FAILURE() << "line " << at << ", \"" << visible(line) << "\", is no connection's record";
  }
  return untied == 0;
}

// The records tied to a client's connection: first exactly those its replies counted, in their
// order; after them, for a client that did not read every reply, what the rest of its stream
// can give, and for one that did, nothing. Gives how many came past the counted ones.
std::size_t checkRecords(const Output& output, const Connection& connection) {
  Client& client = *connection.client;
  std::vector<std::string> records;
  for (std::size_t at : connection.records) records.push_back(output.lines[at]);
  std::vector<std::string> known = recordsOf(client.sent, client.counts);
  auto [differs, expected] = std::mismatch(records.begin(), records.end(), known.begin(), known.end());
  auto nth = static_cast<std::size_t>(expected - known.begin());
  if (expected != known.end()) {
    noteFault(client,
              differs == records.end()
                  ? format("%zu of the %zu records its replies counted are missing", known.size() - nth, known.size())
                  : format("its record %zu (line %zu) is %s where its replies counted %s", nth, connection.records[nth],
                           briefly(*differs).c_str(), briefly(*expected).c_str()));
    return 0;
  }
  std::vector<std::string> rest(records.begin() + static_cast<long>(known.size()), records.end());
  if (client.exact && !rest.empty())
    noteFault(client, format("%zu records past the last its replies counted (line %zu)", rest.size(),
                             connection.records[known.size()]));
  else if (!recordsFitStream(rest, client.sent.substr(client.answered)))
    noteFault(client, format("its last %zu records are not what the rest of its stream can give", rest.size()));
  return rest.size();
}

// The honest client's records: its lines, each whole, in the order sent; the last one maybe
// still without its reply.
void checkHonestRecords(const Output& output, const Connection& connection, const Honest& honest) {
  std::size_t nb = connection.records.size();
  auto trips = static_cast<std::size_t>(honest.trips);
  EXPECT_TRUE(nb == trips || (honest.waiting && nb == trips + 1))
      << "the honest client's " << honest.trips << " round trips have " << nb << " records";
  for (std::size_t trip = 0; trip < nb; ++trip)
    if (output.lines[connection.records[trip]] != format("honest round trip %zu", trip)) {
      ADD_FAILURE() << "the honest client's record " << trip << " is \""
                    << visible(output.lines[connection.records[trip]]) << "\"";
      return;
    }
}

// Every "client disconnected" belongs to a connection whose last record (or, without one, its
// announcement) comes before it, and whose client had ended before the line was written.
// Where the clients ended one at a time, each once the output held the end of every connection
// ended before, the nth "client disconnected" is the end of the nth connection to end, the
// honest client's last. Otherwise (the serial server: a client may end while it waits its turn)
// the line names no connection, and is held to the one assignment that exists if any does: at
// each, some connection must be past both bounds and not yet have had its end.
void checkDisconnections(const Output& output, const std::vector<Connection>& connections,
                         const std::vector<int>& endOrder, bool oneAtATime) {
  auto firstLine = [](const Connection& connection) {
    std::size_t last = connection.records.empty() ? connection.announcedAt : connection.records.back();
    return std::max(last + 1, connection.linesBeforeEnd);
  };
  std::vector<std::size_t> bounds;  // in the order of the ends, where they are known
  std::map<int, const Connection*> byIndex;
  for (const Connection& connection : connections)
    byIndex[connection.client ? connection.client->index : -1] = &connection;
  for (int index : endOrder) bounds.push_back(byIndex.count(index) ? firstLine(*byIndex[index]) : 0);
  if (byIndex.count(-1)) bounds.push_back(firstLine(*byIndex[-1]));
  if (!oneAtATime) std::sort(bounds.begin(), bounds.end());
  std::size_t finished = 0, ended = 0, early = 0;
  for (std::size_t at = 0; at < output.lines.size(); ++at) {
    if (output.lines[at] != "client disconnected") continue;
    while (finished < bounds.size() && bounds[finished] <= at) ++finished;
    bool fits = oneAtATime ? ended < bounds.size() && bounds[ended] <= at : ended < finished;
    if (fits || oneAtATime) ++ended;
    if (fits || ++early > 10) continue;
    ADD_FAILURE() << "line " << at << ", \"client disconnected\", comes before "
                  << (oneAtATime ? format("the end of the connection it ends (number %zu to end)", ended)
                                 : format("the last record of every connection that may end there (%zu ended)", ended));
  }
  EXPECT_EQ(early, 0u) << "\"client disconnected\" lines that no connection's end can be";
}

// The output of every server, whose records may interleave: each record tied to its connection
// and checked at its place in that connection's sequence, each end after its connection's last
// record.
void checkConnections(const Output& output, std::vector<Client>& clients, const Honest& honest, int honestPort,
                      std::size_t honestLinesBeforeEnd, const std::vector<int>& endOrder, bool oneAtATime) {
  std::vector<Connection> connections = announcedConnections(output, clients, honestPort, honestLinesBeforeEnd);
  if (!tieRecords(output, connections)) return;
  std::size_t pastCounted = 0;
  for (const Connection& connection : connections) {
    if (connection.client != nullptr) pastCounted += checkRecords(output, connection);
    if (connection.client == nullptr) checkHonestRecords(output, connection, honest);
  }
  checkDisconnections(output, connections, endOrder, oneAtATime);
  figure(format("%zu records past what the replies counted, each what its connection's rest can give", pastCounted));
}

// How long the population runs: STRESS_DIALOG_SECONDS, or about a minute.
Duration runLength() {
  const char* seconds = getenv("STRESS_DIALOG_SECONDS");
  return Duration(1000 * (seconds ? std::atoi(seconds) : 60));
}

std::string toolName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

class RandomDialog : public ::testing::TestWithParam<const char*> {};

TEST_P(RandomDialog, EveryReplyAndRecordIsWhatTheOracleKnows) {
  const std::string tool = GetParam();
  SKIP_UNLESS_BUILT(tool);
  const bool serial = tool == "tallyone";
  const unsigned seed = runSeed();
  const int maxOpen = serial ? 3 : 8;
  ServerRun server(tool);
  ASSERT_NE(server.port, -1);
  Honest honest;
  if (!serial) honest.connection = Socket(connectLoopback(server.port));
  const int honestPort = serial ? -1 : localPort(honest.connection.fd());
  Marks marks = everyMark();
  OutputSeen seen;
  seen.path = server.outputPath;
  std::vector<int> endOrder;                 // the clients by the order of their ends (closes, resets, half-closes)
  std::size_t tooEarly = 0, lastExcess = 0;  // "client disconnected" seen before a client's end
  std::size_t nbEnded = 0;

  std::vector<Client> clients;
  std::vector<std::size_t> open;  // indexes of the clients still in their dialog
  const auto start = Clock::now(), until = start + runLength(), deadline = until + Duration(60000);
  WaitNotice notice(format("the random dialog with %s (seed %u)", tool.c_str(), seed));
  bool serverEnded = false;
  Clock::time_point nextLookAtServer = start;
  constexpr Duration pace{5};
  for (Clock::time_point now = start; (now < until || !open.empty()) && now < deadline; now = Clock::now()) {
    notice.tick();
    while (now < until && open.size() < static_cast<std::size_t>(maxOpen) && !marks.free.empty()) {
      Client client;
      client.index = static_cast<int>(clients.size());
      client.plan = drawPlan(seed, client.index, serial);
      giveMark(marks, client);
      client.connection = Socket(client.plan.smallBuffers ? connectSmall(server.port) : connectLoopback(server.port));
      ASSERT_NE(client.connection.fd(), -1) << "connect to " << tool << " refused: " << strerror(errno);
      client.port = localPort(client.connection.fd());
      client.start = client.nextSendAt = client.nextReadAt = now;
      clients.push_back(std::move(client));
      open.push_back(clients.size() - 1);
    }
    Clock::time_point next = now + Duration(20);
    std::vector<pollfd> ready;
    readOn(seen);  // before the ends of this turn
    // A server that works ends a connection only after its client did: each time the output
    // holds more ends than there are clients that ended, one came before its client's.
    std::size_t excess = seen.disconnections > endOrder.size() ? seen.disconnections - endOrder.size() : 0;
    if (excess > lastExcess && tooEarly == 0)
      ADD_FAILURE() << "the output holds " << seen.disconnections << " \"client disconnected\" when " << endOrder.size()
                    << " clients have ended";
    tooEarly += excess > lastExcess ? excess - lastExcess : 0;
    lastExcess = excess;
    // Beside the serial server, whose clients may end while they wait, one client ends at a
    // time, once the output holds the end of every connection that ended before (or more: a
    // fault said above, after which the dialog goes on).
    bool mayEnd = serial || seen.disconnections >= endOrder.size();
    for (std::size_t index : open) {
      Client& client = clients[index];
      bool going = !client.ended && !client.shut;
      next = std::min(next, step(client, now, mayEnd));
      if (!going || (!client.ended && !client.shut)) continue;
      client.linesBeforeEnd = seen.lines;
      endOrder.push_back(client.index);
      mayEnd = serial;
      if (client.ended) continue;
      short events = readsNow(client, now) ? POLLIN : 0;
      if (client.sendHeldBack) events |= POLLOUT;
      ready.push_back({client.connection.fd(), events, 0});
    }
    if (!serial) stepHonest(honest, now);
    for (std::size_t index : open) {
      if (!clients[index].ended) continue;
      takeMarkBack(marks, clients[index]);
      ++nbEnded;
    }
    std::erase_if(open, [&](std::size_t index) { return clients[index].ended; });
    if (now >= nextLookAtServer) {
      nextLookAtServer = now + Duration(100);
      // A server that works ends a connection only after its client did.
      if (seen.disconnections >= nbEnded) freeHeldMarks(marks);
      if (!server.tool.running()) {
        serverEnded = true;
        break;
      }
    }
    if (!serial) ready.push_back({honest.connection.fd(), POLLIN, 0});
    auto wait = std::chrono::duration_cast<Duration>(next - Clock::now()).count();
    poll(ready.data(), ready.size(), static_cast<int>(std::clamp<long>(wait, 0, 20)));
    // At most one turn per pace: what comes meanwhile waits in the clients' systems, and the
    // test, which runs beside others, takes a small share of a processor.
    std::this_thread::sleep_until(now + pace);
  }
  for (std::size_t index : open) noteFault(clients[index], "its dialog did not end in time");
  // The honest client ends last, as the others did, once the output holds all their ends.
  if (!serial) waitFileCount(server.outputPath, "client disconnected\n", endOrder.size());
  readOn(seen);
  const std::size_t honestLinesBeforeEnd = seen.lines;
  honest.connection.reset();

  // Every connection ends in the server, then its records are all written out.
  std::size_t nbConnections = clients.size() + (serial ? 0 : 1);
  bool allEnded = waitFileCount(server.outputPath, "client disconnected\n", nbConnections);
  bool running = server.tool.running();
  std::optional<int> stopped = server.tool.stop();
  Output output = readOutput(server.output());
  EXPECT_TRUE(output.wholeLines) << "the output ends in the middle of a line";
  EXPECT_EQ(output.disconnections, nbConnections) << "every \"new connection\" has its \"client disconnected\"";
  std::size_t nbAnnounced = 0;
  for (const auto& [port, lines] : output.announced) nbAnnounced += lines.size();
  EXPECT_EQ(nbAnnounced, nbConnections);
  checkConnections(output, clients, honest, honestPort, honestLinesBeforeEnd, endOrder, !serial);
  if (serial) checkSerialOutput(output, clients);  // one connection at a time: each end right after its records

  std::istringstream errors(server.tool.err());
  std::string error;
  while (std::getline(errors, error))
    if (error.rfind("send: ", 0) != 0) ADD_FAILURE() << "the server said \"" << error << "\"";

  int endings[static_cast<int>(Ending::count)] = {};
  int exact = 0, mismatches = 0;
  long bytes = 0;
  for (const Client& client : clients) {
    ++endings[static_cast<int>(client.plan.ending)];
    exact += client.exact;
    bytes += static_cast<long>(client.sent.size());
    if (client.fault.empty()) continue;
    if (++mismatches <= 10) ADD_FAILURE() << describe(client) << ": " << client.fault;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  figure(
      format("%s random dialog, seed %u: %zu dialogs in %.0f s (%d closed, %d reset, %d half-closed, %d reset "
             "and %d vanished at random points; %d with every reply read), %.1f MB sent, %d mismatches; %s",
             tool.c_str(), seed, clients.size(), seconds, endings[0], endings[1], endings[2], endings[3], endings[4],
             exact, static_cast<double>(bytes) / 1e6, mismatches,
             serial ? "serial server: no client beside"
                    : format("an honest client beside them: %d round trips, median %.0f us, slowest %.0f us",
                             honest.trips, quantile(honest.micros, 0.5), quantile(honest.micros, 1.0))
                          .c_str()));
  EXPECT_FALSE(serverEnded) << tool << " ended: " << server.tool.err();
  EXPECT_TRUE(running);
  EXPECT_TRUE(allEnded) << "not every connection ended in the server";
  EXPECT_EQ(stopped, 128 + SIGTERM);
  EXPECT_EQ(honest.fault, "");
  EXPECT_EQ(tooEarly, 0u) << "\"client disconnected\" lines seen before the end of any client they could be";
  EXPECT_EQ(mismatches, 0) << "STRESS_SEED=" << seed << " draws the same population again";
  EXPECT_GT(clients.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryServer, RandomDialog, ::testing::Values("tallyone", "tallyspawn", "tallymux"), toolName);

}  // namespace
