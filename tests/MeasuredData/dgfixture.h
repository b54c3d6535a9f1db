// The data container with the real measured-data output, destinations on loopback sockets the
// test owns, and the Python decoder as the judge of what arrived.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "MeasuredData/distributor.h"
#include "MeasuredData/pendingsockets.h"
#include "database/container/containerfixture.h"
#include "support/udpbind.h"

namespace dgtest {

using Bytes = std::vector<uint8_t>;

// The flags a destination registers for, by their short names.
constexpr uint32_t OPT = dg::F_OPTIONAL, SWAP = dg::F_SWAP, LEVEL = dg::F_LEVEL, CHAN = dg::F_CHANNEL,
                   FREQ = dg::F_FREQ_RX, SQUELCH = dg::F_SQUELCH;

// A loopback socket of the test: UDP receiver, or a TCP client of the receiver's trace port.
class CHostSocket {
 public:
  explicit CHostSocket(bool bTcp = false, uint16_t usPort = 0) {
    m_nFd = kztest::BindHost(bTcp ? SOCK_STREAM : SOCK_DGRAM, INADDR_LOOPBACK, &m_usPort, usPort, true);
  }
  ~CHostSocket() { Close(); }
  void Close() {
    if (m_nFd >= 0) ::close(m_nFd);
    m_nFd = -1;
  }
  // Every datagram waiting now.
  std::vector<Bytes> Datagrams() {
    std::vector<Bytes> out;
    Bytes b(70000);
    for (;;) {
      const long n = ::recv(m_nFd, b.data(), b.size(), MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(b.begin(), b.begin() + n);
    }
    return out;
  }
  // Stream bytes, waiting up to ms for the first.
  Bytes Stream(int ms = 200) {
    Bytes out;
    pollfd p{m_nFd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return out;
    uint8_t b[65536];
    for (;;) {
      const long n = ::recv(m_nFd, b, sizeof b, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), b, b + n);
    }
    return out;
  }
  int m_nFd = -1;
  uint16_t m_usPort = 0;
};

// A connected TCP pair: the client side stays with the test, the server side is handed to the
// receiver as if its trace-port listener had accepted it.
struct CTcpPair {
  explicit CTcpPair(uint16_t usClientPort = 0) : m_Client(true, usClientPort) {
    CHostSocket listener(true);
    ::listen(listener.m_nFd, 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener.m_usPort);
    ::connect(m_Client.m_nFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    m_nServer = ::accept(listener.m_nFd, nullptr, nullptr);
  }
  // Ends the connection with a reset, so its port is free at once.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(m_Client.m_nFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    m_Client.Close();
  }
  CHostSocket m_Client;
  int m_nServer = -1;
};

// Runs the Python decoder on a file of these bytes; its lines.
inline std::vector<std::string> RunDecoder(const Bytes& file, const char* pszMode) {
  const std::string src = __FILE__;
  const std::string script = src.substr(0, src.rfind("/tests/")) + "/tools/dgdecode.py";
  char name[] = "/tmp/kzdgXXXXXX";
  const int fd = ::mkstemp(name);
  [[maybe_unused]] auto w = ::write(fd, file.data(), file.size());
  ::close(fd);
  std::vector<std::string> lines;
  const std::string cmd = "/usr/bin/python3 " + script + " " + pszMode + " " + name;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    static char line[400000];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines.push_back(l);
    }
    ::pclose(p);
  }
  ::unlink(name);
  return lines;
}

// The decoder's line per datagram.
inline std::vector<std::string> Decode(const std::vector<Bytes>& datagrams) {
  Bytes file;
  for (const Bytes& d : datagrams) {
    const uint32_t n = uint32_t(d.size());
    file.insert(file.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
    file.insert(file.end(), d.begin(), d.end());
  }
  return RunDecoder(file, "");
}

// The decoder's line per datagram or link frame of a TCP stream.
inline std::vector<std::string> DecodeStream(const Bytes& stream) { return RunDecoder(stream, "--stream"); }

// The value of key=... in a decoded line ("" when absent).
inline std::string Field(const std::string& line, const std::string& key) {
  const std::string k = " " + key + "=";
  const std::string l = " " + line;
  const size_t p = l.find(k);
  if (p == std::string::npos) return "";
  const size_t e = l.find(' ', p + k.size());
  return l.substr(p + k.size(), e == std::string::npos ? std::string::npos : e - p - k.size());
}

// Each key=value of want in a decoded line.
inline void ExpectFields(const std::string& line, std::initializer_list<std::pair<const char*, const char*>> want) {
  for (const auto& [key, value] : want) EXPECT_EQ(Field(line, key), value) << key << " in " << line;
}

inline std::string Hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t c : b) {
    std::snprintf(t, sizeof t, "%02x", c);
    s += t;
  }
  return s;
}
// Hex text with blanks and '|' as field separators, for golden bytes.
inline std::string Golden(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '|') out += c;
  return out;
}

class Datagrams : public ctest::ContainerTest {
 protected:
  void SetUp() override {
    ContainerTest::SetUp();
    m_pDc->SetFactory(&m_DgFactory);
    m_Rx.m_ullTime = 0x0102030405060708ull;
  }
  DgList* List() { return dynamic_cast<DgList*>(m_pDc->getList(0)); }
  DatagramDistributor* Dist() { return dynamic_cast<DatagramDistributor*>(m_pDc->getDistributor(0)); }

  // A request as the TRACe commands build it.
  static TracUdp Request(uint16_t usPort, bool bTag, bool bOn, uint32_t ulTags, uint32_t ulFlags, bool bTcp = false,
                         uint32_t ulAddress = 0x7F000001u) {
    TracUdp r;
    r.m_bTagRequest = bTag ? 1 : 0;
    r.m_bOn = bOn ? 1 : 0;
    r.m_bTcp = bTcp ? 1 : 0;
    r.m_nAddress = ulAddress;
    r.m_nPort = usPort;
    r.m_nTags = ulTags;
    r.m_Flags = SENSFUNC_TYPE(0, ulFlags);
    return r;
  }
  static TracUdp Delete(uint16_t usPort, bool bAll, bool bTcp, uint32_t ulAddress = 0x7F000001u) {
    TracUdp r = Request(usPort, true, true, 0, 0, bTcp, ulAddress);
    r.m_bDelete = 1;
    r.m_bAll = bAll ? 1 : 0;
    return r;
  }
  // Applies requests in the root process as a committed set would; the errors the origin got.
  std::vector<CError> Apply(std::vector<TracUdp> requests, CParameterInterface* from = nullptr) {
    std::vector<CError> errors;
    ctest::CClient* pFrom = dynamic_cast<ctest::CClient*>(from);
    if (pFrom != nullptr) pFrom->m_Errors.clear();
    InClient([&] {
      InRoot([&] {
        for (TracUdp& r : requests) m_pDc->setTracUdp(r, from);
      });
    });
    if (pFrom != nullptr) errors = pFrom->m_Errors;
    return errors;
  }
  // Registers tags and flags for a destination (on the loopback address unless named).
  void Register(uint16_t usPort, uint32_t ulTags, uint32_t ulFlags, bool bTcp = false,
                uint32_t ulAddress = 0x7F000001u) {
    std::vector<TracUdp> r{Request(usPort, true, true, ulTags, 0, bTcp, ulAddress)};
    if (ulFlags != 0) r.push_back(Request(usPort, false, true, 0, ulFlags, bTcp, ulAddress));
    Apply(r);
  }
  void Root(const std::function<void()>& fn) {
    InClient([&] { InRoot(fn); });
  }
  // The clients' combined sensor functions, as a session's FUNCtion command sets them.
  void Functions(uint32_t ulLow) {
    Root([&] { m_pDc->setSensorFunction(SENSFUNC_TYPE(0, ulLow), m_pDc.get()); });
  }
  // A connection to the trace port as its listener hands it over; false when refused.
  bool Connect(int nSocket, uint16_t usPeerPort) {
    struct CConnect : CSigConnect {
      CConnect(int32_t s, uint16_t p, bool* pRefused) : CSigConnect(10, s, 0x7F000001u, p), m_pRefused(pRefused) {}
      void Reject() override { *m_pRefused = true; }
      bool* m_pRefused;
    };
    bool bRefused = false;
    InClient([&] { m_pDc->Send(new CConnect(nSocket, usPeerPort, &bRefused)); });
    return !bRefused;
  }
  int32_t PendingCount() {
    int32_t n = 0;
    Root([&] { n = CPendingSocketList::m_pThis->m_nCount; });
    return n;
  }
  // Waits until cond holds, up to 30 s of the receiver's time (real time on a loaded host too).
  bool WaitFor(const std::function<bool()>& cond) {
    bool bOk = false;
    InClient([&] {
      for (int i = 0; i < 3000 && !(bOk = cond()); ++i) os::delay(10);
    });
    return bOk;
  }
  // One fixed-frequency row through the receiver's relays.
  void Row(int16_t sLevel, int16_t sChannel, uint32_t ulFreq, bool bAbove = true) {
    m_pDc->setTraceLevel(sLevel, bAbove, &m_Rx);
    m_pDc->setTraceChannelFreq(sChannel, ulFreq, bAbove, &m_Rx);
  }
  // n rows on channel 0 at ulFreq, of levels sFirst, sFirst + sStep, ..., flushed after each row
  // or once after the last.
  void Rows(int n, int16_t sFirst, int16_t sStep, uint32_t ulFreq, bool bFlushEach = false) {
    Root([&] {
      for (int i = 0; i < n; ++i) {
        Row(int16_t(sFirst + i * sStep), 0, ulFreq);
        if (bFlushEach) m_pDc->flushTraceCache(&m_Rx);
      }
      if (!bFlushEach) m_pDc->flushTraceCache(&m_Rx);
    });
  }

  CDatagramFactory m_DgFactory;
};

}  // namespace dgtest
