// The receiver's HTTP/1.0 server ("ose_websi") and its CGI table.
#include "WebServer/websi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "WebServer/httpparse.h"
#include "WebServer/vfs.h"
#include "inet/inet.h"
#include "kernel/os.h"

Websi::CgiRow Websi::m_CGIs[Websi::kCgiRows];
os::Semaphore* Websi::m_Sem = nullptr;
int Websi::m_nConnections = 0;
int Websi::m_nRefusals = 0;
int Websi::m_nWaiting = 0;
int Websi::m_nDraining = 0;
Websi::PeerRow Websi::m_aPeers[Websi::kMaxConnections];
Websi::SlotRow Websi::m_aSlots[Websi::kMaxConnections];
uint32_t Websi::m_nReadTimeoutMs = 3000;
uint32_t Websi::m_nLingerMs = 1000;
uint32_t Websi::m_nRefuseWaitMs = 300;
uint32_t Websi::m_nSendTimeoutMs = 10000;
uint32_t Websi::m_nStallMs = 1000;
uint32_t Websi::m_nCgiPeriodMs = 1000;
uint32_t Websi::m_nCgiLingerMs = 10000;

namespace {

const uint32_t kAnySignal[] = {0};
const uint32_t kConnectionSignal[] = {2, 1, 2};
constexpr uint32_t kConnectionSigNo = 1;   // serve the connection
constexpr uint32_t kRefuseSigNo = 2;       // answer 503 and close
// A connection was turned away for want of a process, and it has been told.
bool gNoProcessTold = false;
constexpr size_t kReadChunk = 1024;
constexpr int kMaxCgiChunks = 256;

uint32_t fourcc(const char* s) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | uint8_t(s[i] != 0 ? s[i] : ' ');
  return v;
}

bool inProcess() { return os::running() && os::current_process() != 0; }

// Milliseconds until a time base deadline, rounded up; 0 once it has passed.
uint32_t msUntil(uint64_t end) {
  uint64_t now = os::timebase();
  return now >= end ? 0 : uint32_t((end - now) * 1000 / os::timebase_freq() + 1);
}

// Reads and drops what a client sends until the deadline (once it has passed, only what has
// arrived), at most `limit` bytes; with `toLineEnd`, stops after a read that ends a line. The
// count taken.
size_t takeInput(int s, uint64_t end, size_t limit, bool toLineEnd) {
  char buf[1024];
  size_t taken = 0;
  while (taken < limit) {
    if (inet::wait_readable(s, msUntil(end)) <= 0) break;
    long r = inet::recv(s, buf, sizeof buf);
    if (r <= 0) break;
    taken += size_t(r);
    if (toLineEnd && buf[r - 1] == '\n') break;
  }
  return taken;
}

const char* statusText(int status) {
  switch (status) {
    case 200: return "200 OK";
    case 400: return "400 Bad Request";
    case 404: return "404 Not Found";
    case 408: return "408 Request Timeout";
    case 413: return "413 Request Entity Too Large";
    case 414: return "414 Request-URI Too Long";
    default: return "503 Service Unavailable";
  }
}

const char kDirHead[] =
    "<A NAME=\"Directory Listing\"></A><P><TABLE border=2 cellpadding=4 cellspacing=1 "
    "width=\"100%\"><CAPTION align=top><STRONG>Directory Listing</STRONG></CAPTION><TR "
    "Align=center><TH ColSpan=3>File (VfsIdx,FileIdx,Name)</TH><TH ColSpan=1>File Size</TH></TR>";

// An answer from a CGI process, checked before it is read: it must be an answer object and its
// text must hold the chunk it claims.
CGI_ANSWER_SIGNAL_TYPE* asAnswer(void* sig) {
  if (!os::is_object(sig) || os::sigsize(sig) < sizeof(CGI_ANSWER_SIGNAL_TYPE)) return nullptr;
  auto* a = static_cast<CGI_ANSWER_SIGNAL_TYPE*>(static_cast<CSignal*>(sig));
  if (a->m_nChunkLength > 0 &&
      (a->m_pText == nullptr || os::sigsize(a->m_pText) < a->m_nChunkLength))
    a->m_nChunkLength = 0;
  return a;
}

void dropSignal(void* sig) {
  if (os::is_object(sig)) delete static_cast<CSignal*>(sig);
  else os::free_buf(sig);
}

}  // namespace

// ---- query -------------------------------------------------------------------------------------

void QueryString::init() {
  m_nFirst = 0;
  m_pCursor = m_acText;
  m_nMore = -1;
}

void QueryString::populate(const char* query) {
  std::memset(m_acText, 0, sizeof m_acText);
  if (query != nullptr) std::strncpy(m_acText, query, kTextSize);
}

char* QueryString::next() {
  if (*m_pCursor == 0) m_nMore = 0;
  if (m_nMore == 0) return nullptr;
  char* amp = std::strchr(m_pCursor, '&');
  m_nMore = amp != nullptr ? -1 : 0;
  size_t n = amp != nullptr ? size_t(amp - m_pCursor) : std::strlen(m_pCursor);
  if (n >= kTokenSize) return nullptr;
  std::memcpy(m_acToken, m_pCursor, n);
  m_acToken[n] = 0;
  m_pCursor += n + (amp != nullptr ? 1 : 0);
  return m_acToken;
}

// ---- signals -----------------------------------------------------------------------------------

CGI_SIGNAL_TYPE::CGI_SIGNAL_TYPE(uint32_t sigNo, const char* query) : CSignal(sigNo) {
  m_nSigNo = sigNo;   // the row's full number, handle byte included
  m_Query.init();
  m_Query.populate(query);
}

CGI_ANSWER_SIGNAL_TYPE::~CGI_ANSWER_SIGNAL_TYPE() {
  if (m_pText != nullptr) {
    os::restore(m_pText);
    os::free_buf(m_pText);
    m_pText = nullptr;
  }
}

char* CGI_ANSWER_SIGNAL_TYPE::AllocText(size_t size) {
  if (m_pText != nullptr) {
    os::restore(m_pText);
    os::free_buf(m_pText);
  }
  m_pText = static_cast<char*>(os::alloc(size < 4 ? 4 : size, 0));
  return m_pText;
}

// ---- CGI table ---------------------------------------------------------------------------------

void Websi::takeSem() {
  if (!inProcess()) return;
  {
    os::IntLock masked;
    if (m_Sem == nullptr) m_Sem = os::create_sem(1);
  }
  os::wait_sem(m_Sem);
}

void Websi::giveSem() {
  if (!inProcess() || m_Sem == nullptr) return;
  os::signal_sem(m_Sem);
}

void ClearCGIs() { Websi::ClearCGIs(); }

void Websi::ClearCGIs() {
  std::memset(m_CGIs, 0, sizeof m_CGIs);
  // A fresh kernel has none of the old semaphores.
  m_Sem = os::running() ? os::create_sem(1) : nullptr;
  m_nConnections = 0;
  m_nRefusals = 0;
  m_nWaiting = 0;
  m_nDraining = 0;
  gNoProcessTold = false;
  std::memset(m_aPeers, 0, sizeof m_aPeers);
  std::memset(m_aSlots, 0, sizeof m_aSlots);
}

// The counts change only in processes of the one CPU, with no kernel call between reading and
// writing them.
int Websi::peerCount(uint32_t ip) {
  for (auto& p : m_aPeers)
    if (p.count > 0 && p.ip == ip) return p.count;
  return 0;
}

void Websi::peerTake(uint32_t ip) {
  PeerRow* free = nullptr;
  for (auto& p : m_aPeers) {
    if (p.count > 0 && p.ip == ip) {
      ++p.count;
      return;
    }
    if (p.count == 0 && free == nullptr) free = &p;
  }
  if (free != nullptr) *free = {ip, 1};   // as many rows as connections: one is always free
}

void Websi::peerGive(uint32_t ip) {
  for (auto& p : m_aPeers)
    if (p.count > 0 && p.ip == ip) {
      --p.count;
      return;
    }
}

int Websi::AddCGIHandler(const char* name, uint32_t pid, uint32_t signalNumber) {
  if (name == nullptr || name[0] == 0 || std::strlen(name) > kCgiNameMax) return -1;
  takeSem();
  int row = -2;
  for (int i = 0; i < kCgiRows; ++i) {
    if (m_CGIs[i].name[0] != 0) continue;
    std::memset(m_CGIs[i].name, 0, sizeof m_CGIs[i].name);
    std::strcpy(m_CGIs[i].name, name);
    m_CGIs[i].pid = pid;
    m_CGIs[i].sigNo = signalNumber;
    row = i;
    break;
  }
  giveSem();
  return row;
}

int Websi::DelCGIHandler(int row) {
  if (unsigned(row) > unsigned(kCgiRows - 1)) return -1;
  takeSem();
  m_CGIs[row].name[0] = 0;
  giveSem();
  return 0;
}

int Websi::FindCGI(const char* name) {
  for (int i = 0; i < kCgiRows; ++i)
    if (m_CGIs[i].name[0] != 0 && std::strncmp(m_CGIs[i].name, name, sizeof m_CGIs[i].name) == 0)
      return i;
  return -1;
}

// ---- connection ----------------------------------------------------------------------------------

struct Websi::Request {
  std::string path;
  uint32_t lingerPid = 0;   // a CGI process whose answer may still come
};

Websi::Websi() {
  static const char* const ext[kTypes] = {"????", "txt", "html", "class", "jar", "bmp", "png", "gif", "cgi", ""};
  static const char* const type[kTypes] = {"text/plain",
                                           "text/plain",
                                           "text/html",
                                           "application/octet-stream",
                                           "application/octet-stream",
                                           "image/bmp",
                                           "image/png",
                                           "image/gif",
                                           "text/html",
                                           ""};
  std::memset(m_acExt, 0, sizeof m_acExt);
  std::memset(m_acType, 0, sizeof m_acType);
  for (int i = 0; i < kTypes; ++i) {
    std::strcpy(m_acExt[i], ext[i]);
    std::strcpy(m_acType[i], type[i]);
  }
  m_acBody[0] = 0;
  m_acHeader[0] = 0;
}

const char* Websi::contentType(const char* name) const {
  if (name == nullptr) return m_acType[0];
  const char* dot = std::strrchr(name, '.');
  const char* ext = dot != nullptr ? dot + 1 : name;
  for (int i = 1; i < kTypes && m_acExt[i][0] != 0; ++i)
    if (std::strcmp(ext, m_acExt[i]) == 0) return m_acType[i];
  return "text/html";
}

void Websi::printHttpHeader(int status, const char* name, int length) {
  if (m_nSocket < 0) return;
  int n;
  if (status == 200)
    n = std::snprintf(m_acHeader, sizeof m_acHeader,
                      "HTTP/1.0 200 OK\r\nContent-type: %s\r\nContent-length: %d\r\n\r\n",
                      contentType(name), length);
  else
    n = std::snprintf(m_acHeader, sizeof m_acHeader, "HTTP/1.0 %s\r\n\r\n", statusText(status));
  writeAll(m_acHeader, size_t(n));
}

void Websi::printHttpBody(const char* data, int length) {
  if (m_nSocket < 0 || length <= 0) return;
  writeAll(data, size_t(length));
}

// The socket's send time-out is one step: between steps the write tells the server how long the
// client has taken nothing, and gives up when the server wants the slot back.
bool Websi::writeAll(const char* data, size_t n) {
  SlotRow* row = m_nSlot >= 0 ? &m_aSlots[m_nSlot] : nullptr;
  uint64_t taken = os::timebase();   // when the client last took data
  const uint64_t timeout = os::ms_to_ticks(m_nSendTimeoutMs);
  while (n > 0) {
    long w = inet::send(m_nSocket, data, n);
    if (w > 0) {
      data += w;
      n -= size_t(w);
      taken = os::timebase();
      if (row != nullptr) row->stalled = row->cut = false;   // it takes data: it keeps the slot
      continue;
    }
    if (w == 0 || inet::error() != inet::kEWOULDBLOCK) return false;
    if (row != nullptr) {
      if (row->cut) return false;
      row->stalled = true;
      row->since = taken;
    }
    if (os::timebase() - taken >= timeout) return false;
  }
  if (row != nullptr) row->stalled = false;
  return true;
}

void Websi::simplePage(int status, const char* text) {
  int n = int(std::strlen(text));
  printHttpHeader(status, "html", n);   // only a 200 header carries the length
  printHttpBody(text, n);
}

long Websi::readSome(char* buf, size_t n, uint32_t ms) {
  int ready = inet::wait_readable(m_nSocket, ms);
  if (ready <= 0) return ready == 0 ? -2 : -1;
  return inet::recv(m_nSocket, buf, n);
}

void Websi::handleConnection(int socket) {
  m_nSocket = socket;
  inet::setsockopt(socket, inet::kSolSocket, inet::kSoSndTimeo, int(kSendStepMs));
  inet::setsockopt(socket, inet::kSolSocket, inet::kSoSndBuf, kSendBuffer);
  CHttpRequestReader reader(kMaxRequestHeader, kMaxPath);
  uint64_t end = os::timebase() + os::ms_to_ticks(m_nReadMs != 0 ? m_nReadMs : m_nReadTimeoutMs);
  char buf[kReadChunk];
  CHttpRequestReader::State st = CHttpRequestReader::kNeedMore;
  bool any = false;
  while (st == CHttpRequestReader::kNeedMore) {
    uint32_t leftMs = msUntil(end);
    if (leftMs == 0) {
      if (any) simplePage(408, "<p><b>Request timed out</b>");
      closeConnection(m_nLingerMs);
      return;
    }
    long r = readSome(buf, sizeof buf, leftMs);
    if (r == -2) continue;   // the deadline decides
    if (r <= 0) {            // peer gone before a whole request: no answer
      closeConnection(0);
      return;
    }
    any = true;
    st = reader.feed(buf, size_t(r));
  }
  Request rq;
  switch (st) {
    case CHttpRequestReader::kComplete:
      // Only GET and POST are served; other methods get no answer. A POST body is not read.
      if (reader.method() == "GET" || reader.method() == "POST") {
        rq.path = reader.path();
        serve(rq);
      }
      break;
    case CHttpRequestReader::kTooLarge: simplePage(413, "<p><b>Request too large</b>"); break;
    case CHttpRequestReader::kUriTooLong: simplePage(414, "<p><b>Request path too long</b>"); break;
    default: simplePage(400, "<p><b>Bad request</b>"); break;
  }
  closeConnection(m_nLingerMs);
  m_nLingerPid = rq.lingerPid;
}

void Websi::closeConnection(uint32_t lingerMs) {
  if (m_nSocket < 0) return;
  // Half-close and take what the client still sends, so unread request bytes do not turn the
  // close into a reset that could destroy the answer in flight. The wait is short and bounded,
  // and the slot is given back before it: a client that keeps trickling bytes holds no slot.
  inet::shutdown(m_nSocket, inet::kShutWrite);
  if (m_pOnAnswered != nullptr) {
    void (*answered)(void*) = m_pOnAnswered;
    m_pOnAnswered = nullptr;
    m_nSlot = -1;   // the row goes with the slot
    answered(m_pAnsweredContext);
  }
  // Beyond the draining limit only what has arrived is taken.
  const bool drain = m_nDraining < kMaxDraining;
  if (drain) ++m_nDraining;
  takeInput(m_nSocket, os::timebase() + os::ms_to_ticks(drain ? lingerMs : 0), 65536, false);
  if (drain) --m_nDraining;
  inet::close(m_nSocket);
  m_nSocket = -1;
}

void Websi::handleRequest(int socket, const char* path) {
  Request rq;
  rq.path = path != nullptr ? path : "";
  m_nSocket = socket;
  serve(rq);
  m_nLingerPid = rq.lingerPid;
}

void Websi::serve(Request& rq) {
  std::string p = rq.path;
  if (!p.empty() && p[0] == '/') p.erase(0, 1);
  if (p.empty()) p = "index.html";
  std::string name = p, query;
  size_t q = p.rfind('?');
  if (q != std::string::npos) {
    name = p.substr(0, q);
    query = p.substr(q + 1);
  }

  takeSem();
  int row = FindCGI(name.c_str());
  if (row >= 0) {
    runCgi(row, name.c_str(), query.c_str(), rq);   // gives the semaphore back
    return;
  }
  giveSem();

  if (name.rfind("del.cgi", 0) == 0)
    delCgi(query.c_str());
  else if (name == "upl.cgi")
    return;   // nothing is stored; the connection closes without an answer
  else if (name == "dir.cgi")
    dirCgi();
  else
    sendFile(name.c_str());
}

// ---- CGI exchange ----------------------------------------------------------------------------------

void Websi::runCgi(int row, const char* name, const char* query, Request& rq) {
  uint32_t pid = m_CGIs[row].pid;
  os::send(new CGI_SIGNAL_TYPE(m_CGIs[row].sigNo, query), pid);

  // The whole page is collected before anything is written, so a slow client never holds the
  // table; a process that does not answer within a few periods gets the table back too.
  std::vector<CGI_ANSWER_SIGNAL_TYPE*> chunks;
  bool header = false, complete = false;
  uint32_t total = 0;
  long long expected = 0;
  int idle = 0;
  while (idle < kCgiPeriods && int(chunks.size()) < kMaxCgiChunks) {
    void* sig = os::receive_from(m_nCgiPeriodMs, kAnySignal, pid);
    if (sig == nullptr) {
      ++idle;
      continue;
    }
    CGI_ANSWER_SIGNAL_TYPE* a = asAnswer(sig);
    if (a == nullptr) {
      dropSignal(sig);
      continue;
    }
    if (a->m_nChunkFlag == 0 && !header) {
      header = true;
      total = a->m_nTotalLength;
      expected = a->m_nTotalLength;
    }
    expected -= a->m_nChunkLength;
    chunks.push_back(a);
    if (expected <= 0) {
      complete = true;
      break;
    }
  }
  giveSem();

  uint32_t sent = 0;
  for (auto* a : chunks) sent += a->m_nChunkLength;
  if (complete && header && sent == total) {
    printHttpHeader(200, name, int(total));
    for (auto* a : chunks) printHttpBody(a->m_pText, int(a->m_nChunkLength));
  } else {
    simplePage(503, "<p><b>The page is not available, try later</b>");
    if (!complete) rq.lingerPid = pid;
  }
  for (auto* a : chunks) delete a;
}

// ---- built-in commands -------------------------------------------------------------------------

void Websi::dirCgi() {
  // One consistent listing: the RAM volume stays still while the text is made (nothing is
  // written to the socket meanwhile).
  Vfs* ram = vfsCluster.getVfs(1);
  if (ram != nullptr) ram->lock();
  std::string body;
  char line[160];
  std::snprintf(line, sizeof line, "Used Size: %d Available Size: %d", int(vfsCluster.getUsedSize()),
                int(vfsCluster.getAvailableSize()));
  body += line;
  body += kDirHead;
  for (int v = 0; v < 2; ++v) {
    Vfs* vol = vfsCluster.getVfs(v);
    if (vol == nullptr) continue;
    for (int i = 0;; ++i) {
      FileInfo* e = vol->getFileInfo(i);
      if (e == nullptr) break;
      std::snprintf(line, sizeof line, "<TR><TD Align=left >%d</TD><TD Align=left >%d</TD><TD Align=left >", v, i);
      body += line;
      body += HtmlEscape(e->getName(), e->nameLen());
      std::snprintf(line, sizeof line, "</TD><TD Align=left >%d</TD></TR>", int(e->getSize()));
      body += line;
    }
  }
  body += "</TABLE><P>";
  if (ram != nullptr) ram->unlock();
  printHttpHeader(200, "cgi", int(body.size()));
  printHttpBody(body.data(), int(body.size()));
}

void Websi::delCgi(const char* query) {
  // Only a directory index may reach the delete: other numbers mean something else to it.
  bool ok = false;
  if (query[0] >= '0' && query[0] <= '9') {
    int v = 0, digits = 0;
    while (query[digits] >= '0' && query[digits] <= '9' && digits < 4) v = v * 10 + (query[digits++] - '0');
    bool more = query[digits] >= '0' && query[digits] <= '9';
    if (!more && v < int(VfsLayout::kEntries)) ok = vfsCluster.delFile(1, v) == 0;
  }
  simplePage(200, ok ? "<p>File deleted" : "<p><b>Could not delete file</b>");
}

void Websi::sendFile(const char* name) {
  // Given back however the transfer ends, also when a stop unwinds it in the middle of a write.
  std::unique_ptr<VfsFileHandle> h(vfsCluster.getVfsFileHandle(name));
  if (h == nullptr) {
    std::string body = "File '" + HtmlEscape(name, std::strlen(name)) + "' not found on this server, sorry!\r\n";
    simplePage(404, body.c_str());
    return;
  }
  int size = h->getSize();
  if (size < 0) {
    printHttpHeader(503, name, 0);
  } else {
    printHttpHeader(200, name, size);
    for (;;) {
      int n = h->read(m_acBody, int(sizeof m_acBody));
      if (n == 0) break;
      // The volume changed under the transfer: the length is announced already, so the body
      // ends short with the close; a status line written now would read as file data.
      if (n < 0) break;
      if (!writeAll(m_acBody, size_t(n))) break;
    }
  }
}

// ---- processes ---------------------------------------------------------------------------------

namespace {

[[noreturn]] void socketFailed(const char* what) {
  os::log("ose_websi: %s failed (error %d)", what, inet::error());
  os::error(0xFFFFFFFFu, fourcc(what));
}

int openListener() {
  int s;
  while ((s = inet::socket(inet::kStream)) < 0) os::delay(1000);
  if (inet::bind(s, inet::Addr{inet::kAny, Websi::kPort}) < 0) socketFailed("bind");
  if (inet::listen(s, Websi::kBacklog, "the web pages") < 0) socketFailed("listen");
  return s;
}

// Accept failures that pass by themselves; anything else means the listener is broken.
bool transient(int e) {
  switch (e) {
    case inet::kEINTR: case inet::kECONNABORTED: case inet::kECONNRESET: case inet::kEMFILE:
    case inet::kENFILE: case inet::kENOBUFS: case inet::kEWOULDBLOCK: case inet::kETIMEDOUT:
    case inet::kENETUNREACH: case inet::kEHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

// Answers 503 to a connection turned away. Its request is read first (waiting up to `waitMs`
// for it, bounded): a close with the request unread would reach the client as a reset instead
// of the answer.
void refuse(int c, uint32_t waitMs) {
  static const char kBusy[] = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
  const uint64_t end = os::timebase() + os::ms_to_ticks(waitMs);
  size_t taken = takeInput(c, end, 8192, true);
  inet::send(c, kBusy, sizeof kBusy - 1);
  inet::shutdown(c, inet::kShutWrite);
  takeInput(c, end + os::ms_to_ticks(waitMs), 65536 - taken, false);
  inet::close(c);
}

// Hands an accepted socket to a new connection process: one that serves it, or one that turns
// it away. The signal carries the socket and the peer's address. False when the host gives no
// memory for the process: the caller gives back what it took for the connection and answers it
// 503 itself. Told once until a process can be made again (a client that tries again and again
// does not fill the log).
bool startConnection(int c, uint32_t peerIp, uint32_t sigNo, const char* name, uint32_t readMs = 0,
                     int32_t slot = -1) {
  os::Pid pid = os::try_create_process(name, WebsiProcess, 4000, 25);
  if (pid == 0) {
    if (!gNoProcessTold)
      os::log("ose_websi: a connection from %s is turned away (503), as are the next until a connection process can "
              "be made again: %s", inet::ip_text(peerIp).c_str(), os::no_stack_why().c_str());
    gNoProcessTold = true;
    return false;
  }
  gNoProcessTold = false;
  os::start(pid);
  void* sig = os::alloc(20, sigNo);
  uint32_t sock = uint32_t(c);
  std::memcpy(static_cast<char*>(sig) + 4, &sock, 4);
  std::memcpy(static_cast<char*>(sig) + 8, &peerIp, 4);
  std::memcpy(static_cast<char*>(sig) + 12, &readMs, 4);
  std::memcpy(static_cast<char*>(sig) + 16, &slot, 4);
  os::send(sig, pid);
  return true;
}

// Room to serve a connection of this address now.
bool slotFree(uint32_t ip) {
  return Websi::m_nConnections < Websi::kMaxConnections && Websi::peerCount(ip) < Websi::kMaxPerAddress;
}

// `readMs`: what is left of the connection's request deadline (0: the whole of it).
void serveNow(int c, uint32_t ip, uint32_t readMs = 0) {
  ++Websi::m_nConnections;
  Websi::peerTake(ip);
  int32_t slot = 0;   // as many rows as slots: one is free
  while (slot < Websi::kMaxConnections - 1 && Websi::m_aSlots[slot].used) ++slot;
  Websi::m_aSlots[slot] = {true, false, false, ip, 0};
  if (startConnection(c, ip, kConnectionSigNo, "WebsiProcess", readMs, slot)) return;
  --Websi::m_nConnections;
  Websi::peerGive(ip);
  Websi::m_aSlots[slot] = {};
  refuse(c, 0);
}

void turnAway(int c, uint32_t ip) {
  if (Websi::m_nRefusals < Websi::kMaxRefusals) {
    ++Websi::m_nRefusals;
    if (startConnection(c, ip, kRefuseSigNo, "WebsiBusy")) return;
    --Websi::m_nRefusals;
  }
  refuse(c, 0);   // a flood beyond every limit, or no process: what has arrived is taken, without waiting
}

// Whether a whole request header has arrived on a connection (looked at, not taken). `buf` holds
// the largest header the server takes.
bool requestArrived(int c, std::vector<char>& buf) {
  buf.resize(Websi::kMaxRequestHeader);
  long n = inet::recv(c, buf.data(), buf.size(), inet::kMsgPeek | inet::kMsgDontWait);
  if (n <= 0) return n == 0;   // a closed client is quickly done with
  if (size_t(n) == buf.size()) return true;   // too large: answered at once
  for (long i = 1; i < n; ++i)
    if (buf[i] == '\n' && (buf[i - 1] == '\n' || (i >= 2 && buf[i - 1] == '\r' && buf[i - 2] == '\n')))
      return true;
  return false;
}

// Accepted connections waiting for a slot, in arrival order.
class WaitQueue {
 public:
  ~WaitQueue() {
    for (const Entry& e : m_Queue) inet::close(e.socket);
    Websi::m_nWaiting = 0;
  }
  bool empty() const { return m_Queue.empty(); }

  // Serves, queues or turns away a new connection. One its client has closed without sending
  // anything is done with at once: a run of bare connect-and-closes that the listener's queue held
  // would otherwise take every place from the request behind them.
  void admit(int c, uint32_t ip) {
    char b;
    if (inet::peer_closed(c) != 0 && inet::recv(c, &b, 1, inet::kMsgPeek | inet::kMsgDontWait) <= 0) {
      inet::close(c);
      return;
    }
    int mine = 0;
    for (const Entry& e : m_Queue) mine += e.ip == ip;
    // Those of its address that wait already go first.
    if (mine == 0 && slotFree(ip)) {
      serveNow(c, ip);
      return;
    }
    if (int(m_Queue.size()) >= Websi::kMaxWaiting || mine >= Websi::kMaxWaitingPerAddress) {
      turnAway(c, ip);
      return;
    }
    m_Queue.push_back({c, ip, os::timebase() + os::ms_to_ticks(Websi::m_nReadTimeoutMs)});
    Websi::m_nWaiting = int(m_Queue.size());
  }

  // Serves what fits now: whole requests first, then, once what waited past its deadline is
  // turned away, the others in arrival order with what is left of their deadline.
  void run() {
    serve(true);
    const uint64_t now = os::timebase();
    for (size_t i = 0; i < m_Queue.size();) {
      if (now >= m_Queue[i].deadline) {
        const Entry e = m_Queue[i];
        m_Queue.erase(m_Queue.begin() + long(i));
        turnAway(e.socket, e.ip);
      } else {
        ++i;
      }
    }
    serve(false);
    reclaim();
    Websi::m_nWaiting = int(m_Queue.size());
  }

 private:
  struct Entry {
    int socket;
    uint32_t ip;
    uint64_t deadline;
  };
  void serve(bool wholeOnly) {
    for (size_t i = 0; i < m_Queue.size() && Websi::m_nConnections < Websi::kMaxConnections;) {
      const Entry e = m_Queue[i];
      if (slotFree(e.ip) && (!wholeOnly || requestArrived(e.socket, m_Peek))) {
        m_Queue.erase(m_Queue.begin() + long(i));
        serveNow(e.socket, e.ip, std::max<uint32_t>(msUntil(e.deadline), 1));
      } else {
        ++i;
      }
    }
  }
  // Whole requests that still find no slot take the slots of clients that have taken nothing for
  // the stall time: one such slot for each request, of the request's own address where that
  // address holds its whole share, the longest stalled first. A slot asked back already counts.
  void reclaim() {
    const uint64_t now = os::timebase();
    const uint64_t stall = os::ms_to_ticks(Websi::m_nStallMs);
    auto yields = [&](const Websi::SlotRow& r) {
      return r.used && (r.cut || (r.stalled && now - r.since >= stall));
    };
    if (std::none_of(std::begin(Websi::m_aSlots), std::end(Websi::m_aSlots), yields)) return;
    bool promised[Websi::kMaxConnections] = {};
    for (const Entry& e : m_Queue) {
      const bool own = Websi::peerCount(e.ip) >= Websi::kMaxPerAddress;
      if (!own && Websi::m_nConnections < Websi::kMaxConnections) continue;
      if (!requestArrived(e.socket, m_Peek)) continue;
      int pick = -1;
      for (int i = 0; i < Websi::kMaxConnections; ++i) {
        const Websi::SlotRow& r = Websi::m_aSlots[i];
        if (promised[i] || !yields(r) || (own && r.ip != e.ip)) continue;
        const Websi::SlotRow* p = pick >= 0 ? &Websi::m_aSlots[pick] : nullptr;
        if (p == nullptr || (r.cut && !p->cut) || (r.cut == p->cut && r.since < p->since)) pick = i;
      }
      if (pick < 0) continue;
      promised[pick] = true;
      Websi::m_aSlots[pick].cut = true;
    }
  }
  std::vector<Entry> m_Queue;
  std::vector<char> m_Peek;   // off the server's small stack
};

// How often the server looks at its queue while connections wait.
constexpr uint32_t kQueuePollMs = 5;

}  // namespace

void ose_websi() {
  int s = openListener();
  WaitQueue waiting;
  for (;;) {
    if (!waiting.empty()) {
      waiting.run();
      // Nothing new: look at the queue again shortly.
      if (!waiting.empty() && inet::wait_readable(s, kQueuePollMs) <= 0) continue;
    }
    inet::Addr peer;
    int c = inet::accept(s, &peer);
    if (c < 0) {
      int e = inet::error();
      if (e == inet::kEMFILE || e == inet::kENFILE || e == inet::kENOBUFS) {
        inet::await_descriptor();   // until a socket closes: the request waits meanwhile
        continue;
      }
      if (transient(e)) {
        os::delay(10);
        continue;
      }
      os::log("ose_websi: accept failed (error %d), listening anew", e);
      inet::close(s);
      os::delay(1000);
      s = openListener();
      continue;
    }
    waiting.admit(c, peer.ip);
  }
}

void WebsiProcess() {
  void* sig = os::receive(kConnectionSignal);
  const bool serve = os::signo(sig) == kConnectionSigNo;
  int socket = -1;
  uint32_t peerIp = 0;
  std::memcpy(&socket, static_cast<char*>(sig) + 4, 4);
  std::memcpy(&peerIp, static_cast<char*>(sig) + 8, 4);
  uint32_t readMs = 0;
  std::memcpy(&readMs, static_cast<char*>(sig) + 12, 4);
  int32_t slotRow = -1;
  std::memcpy(&slotRow, static_cast<char*>(sig) + 16, 4);
  os::free_buf(sig);
  if (!serve) {
    refuse(socket, Websi::m_nRefuseWaitMs);
    --Websi::m_nRefusals;
    os::kill_proc(os::current_process());
    return;
  }

  struct Slot {
    uint32_t ip;
    int32_t row;
    bool held = true;
    void release() {
      if (held) {
        --Websi::m_nConnections;
        Websi::peerGive(ip);
        if (row >= 0 && row < Websi::kMaxConnections) Websi::m_aSlots[row] = {};
      }
      held = false;
    }
    ~Slot() { release(); }
  } slot{peerIp, slotRow};

  uint32_t linger = 0;
  {
    auto w = std::make_unique<Websi>();
    struct Closer {
      Websi& w;
      ~Closer() {
        if (w.m_nSocket >= 0) inet::close(w.m_nSocket);
      }
    } closer{*w};
    w->m_pOnAnswered = [](void* held) { static_cast<Slot*>(held)->release(); };
    w->m_pAnsweredContext = &slot;
    w->m_nReadMs = readMs;
    w->m_nSlot = slotRow >= 0 && slotRow < Websi::kMaxConnections ? slotRow : -1;
    w->handleConnection(socket);
    linger = w->m_nLingerPid;
  }
  slot.release();

  // A CGI process that answered too late: its answer comes here and is dropped properly.
  if (linger != 0) {
    uint64_t end = os::timebase() + os::ms_to_ticks(Websi::m_nCgiLingerMs);
    for (uint32_t leftMs; (leftMs = msUntil(end)) != 0;) {
      void* late = os::receive_from(leftMs, kAnySignal, linger);
      if (late != nullptr) dropSignal(late);
    }
  }
  os::kill_proc(os::current_process());
}
