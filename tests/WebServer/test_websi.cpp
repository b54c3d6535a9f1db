// The web server through its socket, with this test's own client and with curl.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "WebServer/vfs.h"
#include "WebServer/websi.h"
#include "support/sim.h"
#include "support/waitfor.h"
#include "webclient.h"

using namespace webtest;

namespace {

// Stores a file in the RAM volume as the receiver's own writers do.
void AddRamFile(const std::string& name, const std::string& data) {
  ASSERT_TRUE(sim::RunInProcess(
      [&] { ASSERT_EQ(vfsCluster.getVfs(1)->add(name.c_str(), data.data(), int(data.size())), VFS_OK); }));
}

// Waits for the number of connection processes.
bool WaitConnections(int n) {
  return kztest::WaitFor([n] { return Websi::m_nConnections == n; });
}

std::string DirBody() {
  std::string b = "Used Size: " + std::to_string(vfsCluster.getUsedSize()) +
                  " Available Size: " + std::to_string(vfsCluster.getAvailableSize()) +
                  "<A NAME=\"Directory Listing\"></A><P><TABLE border=2 cellpadding=4 cellspacing=1 "
                  "width=\"100%\"><CAPTION align=top><STRONG>Directory Listing</STRONG></CAPTION><TR "
                  "Align=center><TH ColSpan=3>File (VfsIdx,FileIdx,Name)</TH><TH ColSpan=1>File "
                  "Size</TH></TR>";
  for (int v = 0; v < 2; ++v)
    for (int i = 0; FileInfo* e = vfsCluster.getFileInfo(v, i); ++i)
      b += "<TR><TD Align=left >" + std::to_string(v) + "</TD><TD Align=left >" + std::to_string(i) +
           "</TD><TD Align=left >" + e->getName() + "</TD><TD Align=left >" +
           std::to_string(e->getSize()) + "</TD></TR>";
  return b + "</TABLE><P>";
}

// A process that answers every CGI request with one chunk naming the query.
os::Pid StartEchoCgi(std::atomic<int>* requests = nullptr) {
  return sim::Spawn(
      [requests] {
        const uint32_t any[] = {0};
        for (;;) {
          void* s = os::receive(any);
          auto* rq = static_cast<CGI_SIGNAL_TYPE*>(static_cast<CSignal*>(s));
          if (requests != nullptr) ++*requests;
          std::string page = std::string("<p>query=") + rq->m_Query.m_acText;
          auto* a = new CGI_ANSWER_SIGNAL_TYPE(rq->m_nSigNo);
          char* t = a->AllocText(65000);
          std::memcpy(t, page.data(), page.size());
          a->m_nTotalLength = a->m_nChunkLength = uint32_t(page.size());
          os::send(a, os::sender(s));
          delete rq;
        }
      },
      20, "echo");
}

}  // namespace

// ---- files ---------------------------------------------------------------------------------------

TEST_F(WebServerTest, EveryBuiltInFileWithItsType) {
  struct Case {
    const char* path;
    const char* file;
    const char* type;
  } cases[] = {
      {"/", "index.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      {"/servicetool.html", "servicetool.html", "text/html"},
      {"/jresetup.html", "jresetup.html", "text/html"},
      {"/tv.html", "tv.html", "text/html"},
      {"/Servicetool.jar", "Servicetool.jar", "application/octet-stream"},
      {"/grnball.gif", "grnball.gif", "image/gif"},
      {"/gryball.gif", "gryball.gif", "image/gif"},
      {"/vtlogo2.gif", "vtlogo2.gif", "image/gif"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string raw = Get(m_nPort, c.path);
    std::string text = FileText(c.file);
    EXPECT_EQ(raw, "HTTP/1.0 200 OK\r\nContent-type: " + std::string(c.type) +
                       "\r\nContent-length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
  }
}

TEST_F(WebServerTest, TypesFollowTheExtension) {
  Websi w;
  EXPECT_STREQ(w.contentType("tv.bmp"), "image/bmp");
  EXPECT_STREQ(w.contentType("x.png"), "image/png");
  EXPECT_STREQ(w.contentType("a.class"), "application/octet-stream");
  EXPECT_STREQ(w.contentType("notes.txt"), "text/plain");
  EXPECT_STREQ(w.contentType("rds"), "text/html");
  EXPECT_STREQ(w.contentType("selcall"), "text/html");
  EXPECT_STREQ(w.contentType("a.TXT"), "text/html");
  EXPECT_STREQ(w.contentType("cgi"), "text/html");
  EXPECT_STREQ(w.contentType(nullptr), "text/plain");
}

TEST_F(WebServerTest, NotFoundNamesTheFileEscaped) {
  EXPECT_EQ(Get(m_nPort, "/nope.html"),
            "HTTP/1.0 404 Not Found\r\n\r\nFile 'nope.html' not found on this server, sorry!\r\n");
  // Paths are taken as they stand: escapes are not decoded.
  EXPECT_EQ(Parse(Get(m_nPort, "/index%2Ehtml")).statusLine, "HTTP/1.0 404 Not Found");
  Response r = Parse(Get(m_nPort, "/<script>x</script>"));
  EXPECT_EQ(r.statusLine, "HTTP/1.0 404 Not Found");
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;script&gt;"), std::string::npos);
}

// ---- reading requests ----------------------------------------------------------------------------

TEST_F(WebServerTest, TheHeaderEndIsFoundAcrossReads) {
  std::string want = "HTTP/1.0 200 OK\r\nContent-type: image/gif\r\n";
  std::string req = "GET /grnball.gif HTTP/1.0\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n";
  // One byte at a time.
  std::vector<std::string> bytes;
  for (char c : req) bytes.push_back(std::string(1, c));
  EXPECT_EQ(Exchange(m_nPort, bytes, 1).rfind(want, 0), 0u);
  // A read of exactly 255 bytes that ends in a line feed is not the end of the request.
  std::string h = "GET /grnball.gif HTTP/1.0\r\nX-Fill: ";
  h += std::string(255 - h.size() - 2, 'f') + "\r\n";
  ASSERT_EQ(h.size(), 255u);
  EXPECT_EQ(Exchange(m_nPort, {h, "\r\n"}, 200).rfind(want, 0), 0u);
  // Bare line feeds, and a request line without a version.
  EXPECT_EQ(Exchange(m_nPort, {"GET /grnball.gif HTTP/1.0\n\n"}).rfind(want, 0), 0u);
  EXPECT_EQ(Exchange(m_nPort, {"GET /grnball.gif\r\n"}).rfind(want, 0), 0u);
  // POST is served like GET.
  EXPECT_EQ(Exchange(m_nPort, {"POST /grnball.gif HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"}).rfind(want, 0), 0u);
}

TEST_F(WebServerTest, BadRequestsGetTheirStatusAndTheServerGoesOn) {
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"HEAD / HTTP/1.0\r\n\r\n", ""},   // other methods: closed without an answer
      {"PUT /x HTTP/1.0\r\n\r\n", ""},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", "HTTP/1.0 400 Bad Request\r\n\r\n<p><b>Bad request</b>"},
      {"get / HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n\r\n<p><b>Bad request</b>"},
      {"GET index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n\r\n<p><b>Bad request</b>"},
      {"GET /" + std::string(3000, 'a') + " HTTP/1.0\r\n\r\n",
       "HTTP/1.0 414 Request-URI Too Long\r\n\r\n<p><b>Request path too long</b>"},
      {"GET / HTTP/1.0\r\n" + std::string(200, 'X') + ": " + std::string(9000, 'y') + "\r\n\r\n",
       "HTTP/1.0 413 Request Entity Too Large\r\n\r\n<p><b>Request too large</b>"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    EXPECT_EQ(Exchange(m_nPort, {c.request}), c.answer);
    EXPECT_EQ(Parse(Get(m_nPort, "/tv.html")).statusLine, "HTTP/1.0 200 OK");
  }
}

TEST_F(WebServerTest, AStalledRequestTimesOut) {
  Websi::m_nReadTimeoutMs = 300;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(m_nPort, {"GET / HTTP/1.0\r\n"}),
            "HTTP/1.0 408 Request Timeout\r\n\r\n<p><b>Request timed out</b>");
  EXPECT_EQ(Exchange(m_nPort, {}), "");   // a silent client is closed without an answer
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(Parse(Get(m_nPort, "/")).statusLine, "HTTP/1.0 200 OK");
}

TEST_F(WebServerTest, AClientTricklingAfterTheAnswerIsLetGo) {
  Websi::m_nReadTimeoutMs = 300;
  int fd = Connect(m_nPort);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /tv.html HTTP/1.0\r\n\r\n"));
  // One byte every 50 ms keeps each read of the drain busy; the slot must come back anyway.
  auto t0 = std::chrono::steady_clock::now();
  bool freedWhileDraining = false, drained = false;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(6)) {
    ::send(fd, "x", 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The answer is out: the slot is free for others while the drain still takes the bytes.
    if (Websi::m_nConnections == 0 && Websi::m_nDraining == 1) freedWhileDraining = true;
    if (freedWhileDraining && Websi::m_nDraining == 0) {
      drained = true;
      break;
    }
  }
  ::close(fd);
  EXPECT_TRUE(freedWhileDraining);
  EXPECT_TRUE(drained);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(Parse(Get(m_nPort, "/")).statusLine, "HTTP/1.0 200 OK");
}

// Waits for the number of accepted connections waiting for a slot.
static bool WaitWaiting(int n) {
  return kztest::WaitFor([n] { return Websi::m_nWaiting == n; });
}

// A connection beyond its address's share is not turned away: it waits and is served as soon as
// a connection of its address ends; another address is served meanwhile.
TEST_F(WebServerTest, AConnectionBeyondItsShareWaitsForASlot) {
  Websi::m_nReadTimeoutMs = 60000;
  std::vector<int> idle;
  for (int i = 0; i < Websi::kMaxPerAddress; ++i) idle.push_back(Connect(m_nPort, "127.0.0.1"));
  ASSERT_TRUE(WaitConnections(Websi::kMaxPerAddress));
  std::string got;
  std::thread waiter([&] { got = Exchange(m_nPort, {"GET /tv.html HTTP/1.0\r\n\r\n"}, 0, 15000, "127.0.0.1"); });
  ASSERT_TRUE(WaitWaiting(1));
  EXPECT_EQ(Parse(Get(m_nPort, "/tv.html", "127.0.0.2")).statusLine, "HTTP/1.0 200 OK");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Websi::m_nWaiting, 1);   // still waiting, not refused
  ::close(idle.back());
  idle.pop_back();
  waiter.join();
  EXPECT_EQ(Parse(got).statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(Parse(got).body, FileText("tv.html"));
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(WaitConnections(0));
  EXPECT_EQ(Websi::m_nRefusals, 0);
}

// Beyond the waiting places, of its address or of all, a connection gets 503 at once, while
// another address still finds a slot or a place: the limits docs/host.md states.
TEST_F(WebServerTest, BeyondTheWaitingPlacesA503ComesAtOnce) {
  Websi::m_nReadTimeoutMs = 60000;
  std::vector<int> idle;
  auto hold = [&](const char* from, int n) {
    for (int i = 0; i < n; ++i) idle.push_back(Connect(m_nPort, from));
  };
  // Answered long before a waiting connection's 60 s deadline could pass.
  auto refusedAtOnce = [&](const char* from) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string got = Exchange(m_nPort, {"GET /tv.html HTTP/1.0\r\n\r\n"}, 0, 15000, from);
    EXPECT_EQ(Parse(got).statusLine, "HTTP/1.0 503 Service Unavailable") << from;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << from;
  };
  hold("127.0.0.1", Websi::kMaxPerAddress + Websi::kMaxWaitingPerAddress);
  ASSERT_TRUE(WaitConnections(Websi::kMaxPerAddress));
  ASSERT_TRUE(WaitWaiting(Websi::kMaxWaitingPerAddress));
  refusedAtOnce("127.0.0.1");
  EXPECT_EQ(Parse(Get(m_nPort, "/tv.html", "127.0.0.2")).statusLine, "HTTP/1.0 200 OK");
  hold("127.0.0.2", Websi::kMaxConnections - Websi::kMaxPerAddress + Websi::kMaxWaiting - Websi::kMaxWaitingPerAddress);
  ASSERT_TRUE(WaitConnections(Websi::kMaxConnections));
  ASSERT_TRUE(WaitWaiting(Websi::kMaxWaiting));
  refusedAtOnce("127.0.0.3");
  refusedAtOnce("127.0.0.2");
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(WaitConnections(0));
  EXPECT_TRUE(WaitWaiting(0));
  EXPECT_EQ(Parse(Get(m_nPort, "/", "127.0.0.3")).statusLine, "HTTP/1.0 200 OK");
}

// With every slot held past its deadline, a waiting connection is answered 503 when its own
// request deadline passes, not before, and the answer arrives whole (no reset), whether its
// request came at once, late, or large.
TEST_F(WebServerTest, AConnectionThatWaitedPastItsDeadlineIsAnswered503) {
  Websi::m_nReadTimeoutMs = 60000;
  std::vector<int> idle;
  for (int i = 0; i < Websi::kMaxPerAddress; ++i) idle.push_back(Connect(m_nPort, "127.0.0.1"));
  for (int i = 0; i < Websi::kMaxConnections - Websi::kMaxPerAddress; ++i) idle.push_back(Connect(m_nPort, "127.0.0.2"));
  ASSERT_TRUE(WaitConnections(Websi::kMaxConnections));
  // The holders' processes take their deadline when they start reading: let them all come to
  // their first read.
  os::settle();
  Websi::m_nReadTimeoutMs = 500;
  const std::string busy = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
  const std::string request = "GET /tv.html HTTP/1.0\r\nHost: receiver\r\n\r\n";
  const std::string bigRequest =
      "GET /tv.html HTTP/1.0\r\nHost: receiver\r\nCookie: " + std::string(6000, 'c') + "\r\n\r\n";
  struct Client {
    const char* from;
    int delayMs;
    const std::string* text;
  };
  std::vector<Client> clients;
  for (int i = 0; i < 12; ++i)
    clients.push_back({i % 3 == 0 ? "127.0.0.3" : i % 3 == 1 ? "127.0.0.2" : "127.0.0.1", (i / 3 % 3) * 50,
                       i % 2 == 0 ? &request : &bigRequest});
  std::vector<std::string> got(clients.size());
  std::vector<int> resets(clients.size(), 0);
  std::vector<double> waited(clients.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < clients.size(); ++i)
    threads.emplace_back([&, i] {
      auto t0 = std::chrono::steady_clock::now();
      int fd = Connect(m_nPort, clients[i].from);
      if (fd < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(clients[i].delayMs));
      SendAll(fd, *clients[i].text);
      bool reset = false;
      got[i] = ReadAll(fd, 10000, &reset);
      resets[i] = reset;
      waited[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      ::close(fd);
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(std::string(clients[i].from) + " after " + std::to_string(clients[i].delayMs) + " ms");
    EXPECT_EQ(got[i], busy);
    EXPECT_EQ(resets[i], 0);
    EXPECT_GE(waited[i], 0.4);
  }
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(WaitConnections(0));
  EXPECT_TRUE(WaitWaiting(0));
  EXPECT_EQ(Parse(Get(m_nPort, "/", "127.0.0.1")).statusLine, "HTTP/1.0 200 OK");
}

TEST_F(WebServerTest, TricklersFromOneAddressLeaveRoomForAnother) {
  // Sixteen clients of one address send a header one byte every 100 ms (the real waits apply).
  const std::string header = "GET /tv.html HTTP/1.0\r\nUser-Agent: " + std::string(200, 't') + "\r\n\r\n";
  std::atomic<bool> stop{false};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 16; ++i)
    tricklers.emplace_back([&] {
      int fd = Connect(m_nPort, "127.0.0.1");
      for (size_t k = 0; fd >= 0 && k < header.size() && !stop; ++k) {
        if (::send(fd, &header[k], 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (fd >= 0) ::close(fd);
    });
  ASSERT_TRUE(WaitConnections(Websi::kMaxPerAddress));
  // Another address is served at once, more than once, while the tricklers hold their share.
  for (int i = 0; i < 3; ++i) {
    Response r = Parse(Get(m_nPort, "/tv.html", "127.0.0.2"));
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, FileText("tv.html"));
  }
  EXPECT_TRUE(WaitConnections(Websi::kMaxPerAddress));   // the tricklers are still there
  // A whole request of the tricklers' own address goes before the tricklers that wait, at the
  // latest when a trickler's header deadline has passed.
  // Left behind the tricklers, it would wait for the whole trickle (over 20 s).
  auto mine = std::chrono::steady_clock::now();
  Response r = Parse(Get(m_nPort, "/tv.html", "127.0.0.1"));
  EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
  EXPECT_LT(std::chrono::steady_clock::now() - mine, std::chrono::milliseconds(Websi::m_nReadTimeoutMs + 5000));
  // The tricklers are let go after the header wait and a short drain, while they still trickle.
  auto let = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitConnections(0));
  EXPECT_LT(std::chrono::steady_clock::now() - let, std::chrono::milliseconds(Websi::m_nReadTimeoutMs + Websi::m_nLingerMs + 5000));
  stop = true;
  for (auto& t : tricklers) t.join();
  EXPECT_EQ(Parse(Get(m_nPort, "/", "127.0.0.1")).statusLine, "HTTP/1.0 200 OK");
}

// ---- clients that take nothing ----------------------------------------------------------------

constexpr uint32_t kFirstAddress = 0x7F000001u;   // 127.0.0.1
constexpr int kSmallBuffer = 128 * 1024;           // a client's receive buffer: a large file fills it

// Polls `cond` for up to twenty seconds; whether it came.
static bool Eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return cond();
}

// Slots held by connections; with `stalledOnly`, those whose write waits for a client that takes
// nothing.
static int HeldSlots(bool stalledOnly) {
  int n = 0;
  for (const auto& r : Websi::m_aSlots) n += r.used && (!stalledOnly || r.stalled);
  return n;
}
static int StalledWrites() { return HeldSlots(true); }

static std::string BigFile(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 13 + i / 1000) % 26);
  return s;
}

// Sixteen clients ask for a large file: fifteen never read, one reads slowly. A whole request of
// any address that waits for a slot gets the slot of one that takes nothing after the stall time
// (1 s), where it would otherwise wait for a write's time-out; the slow reader keeps its slot and
// gets the whole file.
TEST_F(WebServerTest, ClientsThatTakeNothingGiveTheirSlotsToWaitingRequests) {
  Websi::m_nReadTimeoutMs = 30000;   // a waiting request is not turned away: its wait tells
  Websi::m_nSendTimeoutMs = 20000;   // the clients that take nothing stay for every round
  const std::string big = BigFile(15 * 1024 * 1024);
  AddRamFile("big.bin", big);
  const std::string request = "GET /big.bin HTTP/1.0\r\n\r\n";

  int slow = Connect(m_nPort, "127.0.0.2", kSmallBuffer);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(SendAll(slow, request));
  std::atomic<bool> hurry{false};
  std::atomic<size_t> slowGot{0};
  std::string slowRaw;
  bool slowReset = false;
  std::thread slowReader([&] {   // 64 KB every 100 ms until told to hurry, then the rest
    std::vector<char> buf(64 * 1024);
    while (!hurry) {
      ssize_t n = ::recv(slow, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (n > 0) slowGot = slowRaw.append(buf.data(), size_t(n)).size();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    slowRaw += ReadAll(slow, 60000, &slowReset);
  });
  std::vector<int> stalled;
  // A failed assertion still stops the reader and lets the clients go.
  struct Cleanup {
    std::thread& reader;
    std::atomic<bool>& hurry;
    int slow;
    std::vector<int>& stalled;
    ~Cleanup() {
      if (!reader.joinable()) return;
      hurry = true;
      ::shutdown(slow, SHUT_RDWR);
      reader.join();
      ::close(slow);
      for (int fd : stalled) ::close(fd);
    }
  } cleanup{slowReader, hurry, slow, stalled};

  auto open = [&](const char* from, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = Connect(m_nPort, from, kSmallBuffer);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, request));
      stalled.push_back(fd);
    }
  };
  const double boundS = Websi::m_nSendTimeoutMs / 2000.0;
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(from);
    // Every slot held: the whole share of 127.0.0.1, the rest from 127.0.0.2, all waiting on
    // clients that take nothing but the slow reader.
    open("127.0.0.1", Websi::kMaxPerAddress - Websi::peerCount(kFirstAddress));
    ASSERT_TRUE(Eventually([] { return Websi::peerCount(kFirstAddress) == Websi::kMaxPerAddress; }))
        << "127.0.0.1 never held its share";
    open("127.0.0.2", Websi::kMaxConnections - Websi::m_nConnections);
    ASSERT_TRUE(Eventually([] { return Websi::m_nConnections == Websi::kMaxConnections; })) << "the slots never filled";
    ASSERT_TRUE(Eventually([] { return StalledWrites() >= Websi::kMaxConnections - 1; }))
        << "the writes never waited for the clients that take nothing";
    auto t0 = std::chrono::steady_clock::now();
    Response r = Parse(Get(m_nPort, "/tv.html", from));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, FileText("tv.html"));
    EXPECT_LT(took, boundS) << "the request waited for a write's time-out";
    // The slot goes back once the answer is out: the client may see the end first. The next
    // round fills the slots only when it is back.
    ASSERT_TRUE(Eventually([] { return HeldSlots(false) < Websi::kMaxConnections; }))
        << "the answered request never gave its slot back";
  }
  EXPECT_LT(slowGot.load(), big.size()) << "the slow reader was done before the requests came";
  hurry = true;
  slowReader.join();
  ::close(slow);
  Response r = Parse(slowRaw);
  EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_TRUE(r.body == big) << "the slow reader's file is not whole";
  EXPECT_FALSE(slowReset);
  for (int fd : stalled) ::close(fd);
  EXPECT_TRUE(WaitConnections(0));
}

// With nobody waiting for a slot a client that takes nothing keeps its slot past the stall time,
// for the whole send time-out, and is let go then; other clients are served beside it.
TEST_F(WebServerTest, AClientThatTakesNothingKeepsItsSlotForTheSendTimeOutWhileNobodyWaits) {
  Websi::m_nSendTimeoutMs = 3000;
  AddRamFile("big.bin", BigFile(12 * 1024 * 1024));
  int fd = Connect(m_nPort, nullptr, kSmallBuffer);
  ASSERT_GE(fd, 0);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(Eventually([] { return StalledWrites() == 1; })) << "the write never waited";
  EXPECT_EQ(Parse(Get(m_nPort, "/tv.html", "127.0.0.3")).statusLine, "HTTP/1.0 200 OK");
  ASSERT_TRUE(Eventually([] { return Websi::m_nConnections == 0; })) << "the client was never let go";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(Websi::m_nSendTimeoutMs));
  ::close(fd);
}

// The server's end of the connection from the client's socket `client` (same process).
static int ServerEnd(int client) {
  sockaddr_in mine{}, peer{};
  socklen_t n = sizeof mine;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &n) < 0) return -1;
  for (int fd = 3; fd < 4096; ++fd) {
    n = sizeof peer;
    if (fd == client || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) < 0) continue;
    if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) return fd;
  }
  return -1;
}

// A client that asks for a large file and takes nothing gets a connection whose buffers hold
// little of it: the host would let the server's send buffer grow to megabytes, each copied on
// the receiver's one processor while other pages wait.
TEST_F(WebServerTest, AClientThatTakesNothingIsSentLittleOfALargeFile) {
  AddRamFile("big.bin", BigFile(12 * 1024 * 1024));
  int fd = Connect(m_nPort, nullptr, kSmallBuffer);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(Eventually([] { return StalledWrites() == 1; })) << "the write never waited";
  const int server = ServerEnd(fd);
  ASSERT_GE(server, 0) << "the server's end of the connection";
  // The host grows the buffer as it is acknowledged: give it time to, then count what was sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int queued = 0, arrived = 0;
  ASSERT_EQ(::ioctl(server, SIOCOUTQ, &queued), 0);
  ASSERT_EQ(::ioctl(fd, SIOCINQ, &arrived), 0);
  EXPECT_LE(queued, 256 * 1024) << "bytes in the server's send buffer";
  EXPECT_LE(queued + arrived, 512 * 1024) << "bytes sent before the write waited";
  // It still gets the file whole once it reads.
  const Response r = Parse(ReadAll(fd, 60'000));
  EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.body.size(), 12u * 1024 * 1024);
  ::close(fd);
  EXPECT_TRUE(WaitConnections(0));
}

TEST_F(WebServerTest, ManyConcurrentClients) {
  const std::string index = FileText("index.html");
  const std::string logo = FileText("vtlogo2.gif");
  std::atomic<int> good{0}, busy{0}, bad{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 24; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        bool gif = (t + i) % 2 == 0;
        Response r = Parse(Get(m_nPort, gif ? "/vtlogo2.gif" : "/index.html"));
        if (r.statusLine == "HTTP/1.0 503 Service Unavailable") {
          ++busy;
        } else if (r.statusLine == "HTTP/1.0 200 OK" && r.body == (gif ? logo : index)) {
          ++good;
        } else {
          ++bad;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  // More clients than slots, all from one address: they wait their turn, none is refused.
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(busy.load(), 0);
  EXPECT_EQ(good.load(), 240);
}

// The host has no address space left for a connection's process (ulimit -v): each connection,
// more than there are slots and refusing processes, gets 503 from the listener itself and is
// closed; nothing it took stays taken, and with room again the next one is served.
TEST_F(WebServerTest, AConnectionTheHostGivesNoProcessGets503AndTheServerGoesOn) {
  struct Unlimit {
    ~Unlimit() { os::limit_stacks(0); }
  } unlimit;
  ASSERT_EQ(Parse(Get(m_nPort, "/tv.html")).statusLine, "HTTP/1.0 200 OK");
  // Its process has ended (it lingers a while after the answer): no stack is left for the next.
  ASSERT_TRUE(kztest::WaitFor([] { return os::find_process("WebsiProcess") == 0; })) << "its process never ended";
  os::limit_stacks(os::stacks_in_use());
  const int n = Websi::kMaxConnections + Websi::kMaxRefusals + 4;
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(Parse(Get(m_nPort, "/tv.html", i % 2 ? "127.0.0.2" : "127.0.0.1")).statusLine,
              "HTTP/1.0 503 Service Unavailable")
        << i;
  EXPECT_EQ(Websi::m_nConnections, 0);
  EXPECT_EQ(Websi::m_nRefusals, 0);
  for (const Websi::PeerRow& r : Websi::m_aPeers) EXPECT_EQ(r.count, 0);
  os::limit_stacks(0);
  const Response got = Parse(Get(m_nPort, "/tv.html"));
  EXPECT_EQ(got.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(got.body, FileText("tv.html"));
}

TEST_F(WebServerTest, AnAcceptFailureIsRetried) {
  // No descriptor left for the server: its accept fails until descriptors are free again. The
  // accept that already waits has its descriptor; the next one fails.
  int first = ::socket(AF_INET, SOCK_STREAM, 0);
  int second = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(probe + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int f; (f = ::dup(0)) >= 0;) fillers.push_back(f);
  auto release = [&] {
    for (int f : fillers) ::close(f);
    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(m_nPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc1 = ::connect(first, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int rc2 = ::connect(second, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  SendAll(second, "GET /grnball.gif HTTP/1.0\r\n\r\n");
  // While no descriptor is free the second connection cannot be accepted, so nothing answers it.
  pollfd answered{second, POLLIN, 0};
  int early = ::poll(&answered, 1, 300);
  release();
  ::close(first);
  ASSERT_EQ(rc1, 0);
  ASSERT_EQ(rc2, 0);
  EXPECT_EQ(early, 0) << "the second connection was answered while the server had no descriptor";
  std::string got = ReadAll(second, 10000);
  ::close(second);
  // Served once descriptors were free: the failed accept was retried.
  EXPECT_EQ(Parse(got).statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(Parse(got).body, FileText("grnball.gif"));
}

// ---- dir.cgi, del.cgi, upl.cgi ---------------------------------------------------------------

TEST_F(WebServerTest, DirListsTheBuiltInFilesWithAnExactLength) {
  Response r = Parse(Get(m_nPort, "/dir.cgi"));
  EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.contentType, "text/html");
  EXPECT_EQ(r.body, DirBody());
  EXPECT_EQ(r.contentLength, (long long)r.body.size());
  EXPECT_NE(r.body.find(">Servicetool.jar<"), std::string::npos);
  EXPECT_NE(r.body.find(">vtlogo2.gif<"), std::string::npos);
}

TEST_F(WebServerTest, RamFileListFetchDelete) {
  std::string data = "line one\nline two\n";
  AddRamFile("notes.txt", data);
  Response dir = Parse(Get(m_nPort, "/dir.cgi"));
  EXPECT_NE(dir.body.find("<TD Align=left >1</TD><TD Align=left >0</TD><TD Align=left >notes.txt</TD><TD Align=left >18</TD>"),
            std::string::npos);
  EXPECT_EQ(dir.body, DirBody());
  EXPECT_EQ(dir.contentLength, (long long)dir.body.size());
  EXPECT_EQ(Get(m_nPort, "/notes.txt"),
            "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\nContent-length: 18\r\n\r\n" + data);
  EXPECT_EQ(Get(m_nPort, "/del.cgi?0"),
            "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nContent-length: 15\r\n\r\n<p>File deleted");
  EXPECT_EQ(Parse(Get(m_nPort, "/notes.txt")).statusLine, "HTTP/1.0 404 Not Found");
}

TEST_F(WebServerTest, UplCgiStoresNothingAndClosesWithoutAnswer) {
  const std::string form =
      "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"index.html\"\r\n\r\n"
      "<script>alert(1)</script>\r\n--XX--\r\n";
  const std::string requests[] = {
      "GET /upl.cgi HTTP/1.0\r\n\r\n",
      "GET /upl.cgi?name=index.html HTTP/1.0\r\n\r\n",
      "GET /upl.cgi\r\n",
      "POST /upl.cgi?name=index.html HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
      "POST /upl.cgi HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=XX\r\nContent-Length: " +
          std::to_string(form.size()) + "\r\n\r\n" + form,
      "POST /upl.cgi?name=big.bin HTTP/1.0\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'b'),
  };
  for (auto& rq : requests) {
    SCOPED_TRACE(rq.substr(0, 50));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(m_nPort, {rq}), "");
    // Closed after the drain; a connection left open waits out the client's 15 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(vfsCluster.getFileInfo(1, 0), nullptr);
  }
  EXPECT_EQ(Get(m_nPort, "/"), Get(m_nPort, "/index.html"));
  EXPECT_EQ(Parse(Get(m_nPort, "/")).body, FileText("index.html"));
  EXPECT_EQ(Parse(Get(m_nPort, "/")).body.find("upl.cgi"), std::string::npos);   // no form offers it
  if (HaveCurl()) {
    std::string base = "http://127.0.0.1:" + std::to_string(m_nPort);
    for (const char* args : {"", "-d x=1 ", "-F file=@/dev/null "}) {
      int st = -1;
      EXPECT_EQ(Shell(std::string("curl -s --max-time 10 ") + args + base + "/upl.cgi", &st), "") << args;
      EXPECT_EQ(WEXITSTATUS(st), 52) << args;   // curl: empty reply from server
    }
    EXPECT_EQ(vfsCluster.getFileInfo(1, 0), nullptr);
  }
}

TEST_F(WebServerTest, DeleteTakesDirectoryIndexesOnly) {
  AddRamFile("a.txt", "AAA");
  AddRamFile("b.txt", "BB");
  const std::string refused =
      "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nContent-length: 31\r\n\r\n<p><b>Could not delete file</b>";
  // 18457 is the volume's format number; it must never come from a page.
  for (const char* q : {"/del.cgi?18457", "/del.cgi?128", "/del.cgi?5", "/del.cgi?abc", "/del.cgi",
                        "/del.cgi?-1", "/del.cgi?00000000000000000001"})
    EXPECT_EQ(Get(m_nPort, q), refused) << q;
  EXPECT_EQ(vfsCluster.getFileInfo(1, 0) != nullptr, true);
  EXPECT_STREQ(vfsCluster.getFileInfo(1, 1)->getName(), "b.txt");
  // The built-in volume is not reachable, and del.cgi matches by prefix as it always did.
  EXPECT_EQ(Parse(Get(m_nPort, "/del.cgi.html?1")).body, "<p>File deleted");
  EXPECT_EQ(vfsCluster.getFileInfo(1, 1), nullptr);
  EXPECT_STREQ(vfsCluster.getFileInfo(0, 1)->getName(), "index.html");
}

TEST_F(WebServerTest, RamNamesAreEscapedInTheListing) {
  AddRamFile("<script>'\"x.txt", "x");
  std::string body = Parse(Get(m_nPort, "/dir.cgi")).body;
  EXPECT_EQ(body.find("<script"), std::string::npos);
  EXPECT_NE(body.find(">&lt;script&gt;&#39;&quot;x.txt<"), std::string::npos);
}

TEST_F(WebServerTest, CurlFetchesListsAndDeletesRamFiles) {
  if (!HaveCurl()) GTEST_SKIP() << "curl is not installed";
  std::string dir = ::testing::TempDir() + "kzweb" + std::to_string(::getpid());
  Shell("mkdir -p " + dir);
  std::string big;
  for (int i = 0; i < 300000; ++i) big += char('A' + (i * 7 + i / 13) % 26);
  AddRamFile("big.dat", big);
  AddRamFile("raw.dat", big);
  std::string base = "http://127.0.0.1:" + std::to_string(m_nPort);

  int st = -1;
  EXPECT_NE(Shell("curl -s " + base + "/dir.cgi").find(">big.dat</TD><TD Align=left >300000<"), std::string::npos);
  Shell("curl -s -o " + dir + "/back.dat " + base + "/big.dat", &st);
  std::ifstream in(dir + "/back.dat", std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(back == big);
  EXPECT_EQ(Shell("curl -s -w ' %{content_type}' " + base + "/raw.dat").size(), big.size() + 10);

  EXPECT_EQ(Shell("curl -s " + base + "/del.cgi?0"), "<p>File deleted");
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' " + base + "/big.dat"), "404");
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' " + base + "/"), "200");
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X HEAD " + base + "/ 2>&1; true").substr(0, 3), "000");
  Shell("rm -rf " + dir);
}

// ---- the volume lock ---------------------------------------------------------------------------

// A download always gets the whole file it began with: a change of the file meanwhile (the TV
// picture is rewritten several times a second) neither waits for the reader nor cuts it short.
TEST_F(WebServerTest, ADownloadRacingAChangeOfItsFileGetsTheFileItBeganWith) {
  Vfs* ram = vfsCluster.getVfs(1);
  std::string big(12 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7 + i / 4096) % 26);
  AddRamFile("big.bin", big);
  // A client asks for the big file and reads only a little at first.
  int fd = Connect(m_nPort);
  SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n");
  char first[65536];
  ASSERT_GT(::recv(fd, first, sizeof first, MSG_WAITALL), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The file is replaced meanwhile, in another process; the slow reader does not hold it up.
  std::atomic<bool> changed{false};
  sim::Spawn([&] {
    EXPECT_EQ(ram->delFile("big.bin"), VFS_OK);
    EXPECT_EQ(ram->add("big.bin", "new", 3), VFS_OK);
    EXPECT_EQ(ram->append("big.bin", "er", 2), VFS_OK);
    changed = true;
  });
  EXPECT_TRUE(kztest::WaitFor([&] { return bool(changed); })) << "the download held up the change of its file";
  bool reset = true;
  std::string got = std::string(first, sizeof first) + ReadAll(fd, 15000, &reset);
  ::close(fd);
  Response r = Parse(got);
  EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.contentLength, (long long)big.size());
  EXPECT_TRUE(r.body == big);
  EXPECT_FALSE(reset);
  EXPECT_TRUE(WaitConnections(0));
  EXPECT_EQ(ram->openHandles(), 0);   // the copy went with the download
  EXPECT_EQ(Parse(Get(m_nPort, "/big.bin")).body, "newer");
}

// A stop unwinds a connection process in the middle of a download (its write waits for a client
// that reads nothing): the file's handle goes with it, so later changes copy nothing for it.
TEST_F(WebServerTest, ADownloadEndedByAKillGivesItsFileBack) {
  Vfs* ram = vfsCluster.getVfs(1);
  AddRamFile("held.bin", std::string(4 * 1024 * 1024, 'h'));
  int fd = Connect(m_nPort);
  SendAll(fd, "GET /held.bin HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(kztest::WaitFor([&] { return ram->openHandles() == 1; })) << "the download never opened its file";
  os::Pid conn = os::find_process("WebsiProcess");
  ASSERT_NE(conn, 0u);
  ASSERT_TRUE(sim::RunInProcess([conn] { os::kill_proc(conn); }));
  EXPECT_TRUE(kztest::WaitFor([&] { return !os::process_alive(conn); })) << "the killed download never ended";
  EXPECT_TRUE(kztest::WaitFor([&] { return ram->openHandles() == 0; })) << "the killed download kept its file open";
  ::close(fd);
}

// ---- CGI table ---------------------------------------------------------------------------------

TEST_F(WebServerTest, CgiPagesCarryTheirQuery) {
  os::Pid echo = StartEchoCgi();
  ASSERT_EQ(Websi::AddCGIHandler("rds.html", echo, 0x05000007), 0);
  ASSERT_EQ(Websi::AddCGIHandler("a?b", echo, 0x05000008), 1);
  ASSERT_EQ(Websi::AddCGIHandler("rds", echo, 0x05000009), 2);
  EXPECT_EQ(Get(m_nPort, "/rds.html?rf=5"),
            "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nContent-length: 13\r\n\r\n<p>query=rf=5");
  EXPECT_EQ(Parse(Get(m_nPort, "/a?b?c")).body, "<p>query=c");
  EXPECT_EQ(Parse(Get(m_nPort, "/rds")).contentType, "text/html");
  EXPECT_EQ(Parse(Get(m_nPort, "/rds")).body, "<p>query=");
}

TEST_F(WebServerTest, ACgiThatNeverAnswersGivesTheTableBack) {
  Websi::m_nCgiPeriodMs = 100;
  Websi::m_nCgiLingerMs = 3000;
  // Answers once, two seconds late.
  std::atomic<bool> answered{false};
  os::Pid late = sim::Spawn(
      [&answered] {
        const uint32_t any[] = {0};
        void* s = os::receive(any);
        os::delay(1500);
        auto* a = new CGI_ANSWER_SIGNAL_TYPE(os::signo(s));
        a->AllocText(100);
        a->m_nTotalLength = a->m_nChunkLength = 5;
        std::memcpy(a->m_pText, "late!", 5);
        os::send(a, os::sender(s));
        delete static_cast<CSignal*>(s);
        answered = true;
        for (;;) os::delay(100000);
      },
      20, "late");
  ASSERT_GE(Websi::AddCGIHandler("slow.html", late, 0x06000001), 0);
  size_t before = os::live_buffers();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(m_nPort, "/slow.html"),
            "HTTP/1.0 503 Service Unavailable\r\n\r\n<p><b>The page is not available, try later</b>");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
  // Other requests are served again at once.
  EXPECT_EQ(Parse(Get(m_nPort, "/tv.html")).statusLine, "HTTP/1.0 200 OK");
  // The late answer is taken by the lingering connection process and freed with its text.
  ASSERT_TRUE(kztest::WaitFor([&] { return bool(answered); })) << "the late answer never came";
  EXPECT_TRUE(kztest::WaitFor([&] { return os::live_buffers() <= before; }))
      << os::live_buffers() << " buffers live, " << before << " before";
}

TEST(WebsiTable, RowsNamesAndLimits) {
  Websi::ClearCGIs();
  EXPECT_EQ(Websi::AddCGIHandler("", 1, 2), -1);
  EXPECT_EQ(Websi::AddCGIHandler(nullptr, 1, 2), -1);
  EXPECT_EQ(Websi::AddCGIHandler(std::string(21, 'n').c_str(), 1, 2), -1);
  for (int i = 0; i < 20; ++i) {
    std::string n = i == 0 ? std::string(20, 'n') : "page" + std::to_string(i);
    EXPECT_EQ(Websi::AddCGIHandler(n.c_str(), 7, 0x01000000u + uint32_t(i)), i);
  }
  EXPECT_EQ(Websi::AddCGIHandler("one-more", 7, 1), -2);
  EXPECT_EQ(Websi::FindCGI("page5"), 5);
  EXPECT_EQ(Websi::FindCGI("page"), -1);
  EXPECT_EQ(Websi::DelCGIHandler(20), -1);
  EXPECT_EQ(Websi::DelCGIHandler(-1), -1);
  EXPECT_EQ(Websi::DelCGIHandler(5), 0);
  EXPECT_EQ(Websi::FindCGI("page5"), -1);
  EXPECT_EQ(Websi::AddCGIHandler("again", 8, 9), 5);
  EXPECT_EQ(Websi::m_CGIs[5].pid, 8u);
  EXPECT_EQ(Websi::m_CGIs[5].sigNo, 9u);
  Websi::ClearCGIs();
  EXPECT_EQ(Websi::FindCGI("again"), -1);
}

TEST(WebsiQuery, TokensSplitAtAmpersands) {
  struct Case {
    const char* query;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a=1&b=2", {"a=1", "b=2"}},
      {"a&&b", {"a", "", "b"}},
      {"", {}},
      {"single", {"single"}},
      {"x&", {"x"}},
  };
  for (auto& c : cases) {
    QueryString q;
    q.init();
    q.populate(c.query);
    std::vector<std::string> got;
    while (char* t = q.next()) got.push_back(t);
    EXPECT_EQ(got, c.tokens) << c.query;
  }
  QueryString q;
  q.init();
  std::string longTok = std::string(256, 't') + "&b";
  q.populate(longTok.c_str());
  EXPECT_EQ(q.next(), nullptr);   // too long: the cursor stays
  EXPECT_EQ(q.m_pCursor, q.m_acText);
  std::string huge(2000, 'h');
  q.populate(huge.c_str());
  EXPECT_EQ(std::strlen(q.m_acText), 1024u);
}
