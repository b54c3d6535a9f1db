// The receiver's HTTP/1.0 server: built-in pages and RAM files of the virtual file system, the
// commands dir.cgi, del.cgi and upl.cgi, and pages that other processes make on request through
// the CGI table. One process per connection answers one request and closes. upl.cgi stores
// nothing and closes without an answer; files reach the RAM volume by other ways.
//
// A connection beyond the free connection processes, or beyond its address's share of them,
// waits: first in the listen backlog, then, accepted, in the server's queue until a process
// for it is free or its request deadline passes (then 503). Among waiting connections those
// whose request has arrived whole go first, so clients that trickle their headers delay another
// request by at most the header deadline. A connection's process gives its slot back as soon as
// the answer is out; the short drain of what the client still sends holds no slot.
//
// A client that takes data keeps its slot for as long as it goes on taking some; one that takes
// nothing for the send time-out is let go. While a whole request waits for a slot, a connection
// whose client has taken nothing for the stall time gives its slot to it, so a few clients that
// ask for large files and never read cannot keep the pages from everyone else.

// A CGI process answers a CGI_SIGNAL_TYPE by sending a CGI_ANSWER_SIGNAL_TYPE (text made with
// AllocText) to the request's sender; the number of the answer is the request's number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "OSLayer/signal.h"

// The query of a request and a cursor over its '&'-separated tokens.
class QueryString {
 public:
  static constexpr size_t kTextSize = 1024;
  static constexpr size_t kTokenSize = 256;

  void init();
  void populate(const char* query);
  char* next();

  uint32_t m_nFirst = 0;
  char m_acText[kTextSize + 1] = {};
  char m_acToken[kTokenSize] = {};
  char* m_pCursor = m_acText;
  int32_t m_nMore = -1;
};

// A page request to the process of a CGI row. Its number is the row's request number.
class CGI_SIGNAL_TYPE : public CSignal {
 public:
  CGI_SIGNAL_TYPE(uint32_t sigNo, const char* query);
  QueryString m_Query;
};

// A page (or a chunk of one) from a CGI process. The text belongs to the answer: make it with
// AllocText, and destroying the answer frees it, in whichever process that happens.
class CGI_ANSWER_SIGNAL_TYPE : public CSignal {
 public:
  explicit CGI_ANSWER_SIGNAL_TYPE(uint32_t sigNo = 0) : CSignal(sigNo) {}
  ~CGI_ANSWER_SIGNAL_TYPE() override;
  // A zeroed text buffer of `size` bytes, owned by this answer.
  char* AllocText(size_t size);

  int32_t m_nCgiRow = -1;
  uint32_t m_nTotalLength = 0;
  uint32_t m_nChunkLength = 0;
  uint32_t m_nChunkFlag = 0;   // 0: the first chunk
  char* m_pText = nullptr;
};

class Websi {
 public:
  static constexpr int kCgiRows = 20;
  static constexpr size_t kCgiNameMax = 20;
  static constexpr int kTypes = 10;
  static constexpr size_t kBodySize = 2048;
  static constexpr size_t kHeaderSize = 2050;
  static constexpr uint16_t kPort = 80;
  // Deep enough for connections opened and dropped back to back: on a short queue the host
  // leaves the one that overflows it to its SYN retry, a second later.
  static constexpr int kBacklog = 1023;

  // Limits of the server (the receiver's own choices). A browser uses up to six connections at
  // once; with a script beside it one address may use twelve, and another address always finds
  // the rest free.
  static constexpr int kMaxConnections = 16;      // connections served at once
  static constexpr int kMaxPerAddress = 12;       // of them for one client address
  static constexpr int kMaxWaiting = 128;         // accepted connections waiting for a slot
  static constexpr int kMaxWaitingPerAddress = 96;
  static constexpr int kMaxDraining = 32;         // answered connections draining at once
  static constexpr int kMaxRefusals = 16;         // processes answering 503 at once
  static uint32_t m_nReadTimeoutMs;   // the whole request header, also while waiting (3 s)
  static uint32_t m_nLingerMs;        // taking what a client still sends after the answer (1 s)
  static uint32_t m_nRefuseWaitMs;    // the request of a refused connection (300 ms)
  static uint32_t m_nSendTimeoutMs;   // a write to a client that takes nothing (10 s)
  static uint32_t m_nStallMs;         // taking nothing this long yields to a waiting request (1 s)
  static constexpr uint32_t kSendStepMs = 100;   // a write looks at its slot this often
  // A connection's send buffer: a client that takes nothing holds this much of a page, not the
  // megabytes the host would let the buffer grow to (each copied on the server's one processor).
  static constexpr int kSendBuffer = 65500;
  static constexpr size_t kMaxRequestHeader = 8192;
  static constexpr size_t kMaxPath = 1400;
  static constexpr int kCgiPeriods = 5;           // periods without an answer for a CGI page
  static uint32_t m_nCgiPeriodMs;                 // 1000 ms
  static uint32_t m_nCgiLingerMs;                 // late answers are taken and dropped (10 s)

  struct CgiRow {
    char name[24];
    uint32_t pid;
    uint32_t sigNo;
  };

  Websi();

  void handleConnection(int socket);
  void handleRequest(int socket, const char* path);
  void printHttpHeader(int status, const char* name, int length);
  void printHttpBody(const char* data, int length);

  static int AddCGIHandler(const char* name, uint32_t pid, uint32_t signalNumber);
  static int DelCGIHandler(int row);
  static int FindCGI(const char* name);
  static void ClearCGIs();
  // Content type for a name, as the header gives it.
  const char* contentType(const char* name) const;

  static CgiRow m_CGIs[kCgiRows];
  static os::Semaphore* m_Sem;
  static int m_nConnections;
  static int m_nRefusals;
  static int m_nWaiting;     // in the server's queue
  static int m_nDraining;
  // Connections per client address; a row with count 0 is free.
  struct PeerRow {
    uint32_t ip;
    int count;
  };
  static PeerRow m_aPeers[kMaxConnections];
  static int peerCount(uint32_t ip);
  static void peerTake(uint32_t ip);
  static void peerGive(uint32_t ip);
  // The connections being served, one row per slot: what the server needs to take a slot back
  // from a client that takes nothing.
  struct SlotRow {
    bool used;
    bool cut;       // the server wants the slot back: the write gives up
    bool stalled;   // a write waits for a client that takes nothing
    uint32_t ip;
    uint64_t since;   // time base when that client last took data
  };
  static SlotRow m_aSlots[kMaxConnections];

  int m_nSocket = -1;
  char m_acExt[kTypes][6];
  char m_acType[kTypes][25];
  char m_acBody[kBodySize];
  char m_acHeader[kHeaderSize];
  uint32_t m_nLingerPid = 0;   // a CGI process whose late answer is still to be dropped
  // Runs once when the answer is out, before the close takes what the client still sends.
  void (*m_pOnAnswered)(void* context) = nullptr;
  // What is left of the request deadline for a connection that waited (0: m_nReadTimeoutMs).
  uint32_t m_nReadMs = 0;
  int m_nSlot = -1;   // its row in m_aSlots (-1: none; nothing can take the slot back)
  void* m_pAnsweredContext = nullptr;

 private:
  struct Request;
  void serve(Request& rq);
  void runCgi(int row, const char* name, const char* query, Request& rq);
  void dirCgi();
  void delCgi(const char* query);
  void sendFile(const char* name);
  void simplePage(int status, const char* text);
  bool writeAll(const char* data, size_t n);
  void closeConnection(uint32_t lingerMs);
  long readSome(char* buf, size_t n, uint32_t ms);
  static void takeSem();
  static void giveSem();
};

// The server process and the entry of one connection process (signal 1: serve, 2: refuse).
void ose_websi();
void WebsiProcess();
// Start hook: empties the CGI table.
void ClearCGIs();
