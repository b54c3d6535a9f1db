// Reading an HTTP request header as it arrives in pieces.
#include "WebServer/httpparse.h"

#include <cstring>

namespace {

// Strips blanks, tabs and carriage returns at both ends; a string of nothing else gives an empty
// one.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

constexpr size_t kMaxMethod = 16;

}  // namespace

// ---- request header ----------------------------------------------------------------------------

CHttpRequestReader::State CHttpRequestReader::feed(const char* data, size_t n) {
  // A final state sticks: later data is neither stored nor looked at.
  if (m_State != kNeedMore) return m_State;
  m_Buf.append(data, n);

  // Empty lines before the request line are skipped, as clients may send them.
  size_t start = 0;
  while (start < m_Buf.size() && (m_Buf[start] == '\r' || m_Buf[start] == '\n')) ++start;
  // Two CR LF pairs still pass; a fifth such character ends the request as bad.
  if (start > 4) return m_State = kBad;

  // The method: capital letters, then a blank. Anything else is no request.
  size_t i = start;
  while (i < m_Buf.size() && m_Buf[i] >= 'A' && m_Buf[i] <= 'Z') ++i;
  if (i - start > kMaxMethod) return m_State = kBad;
  // A method cut off at the end of the buffer passes for now, as the next piece is scanned again
  // from the start.
  if (i < m_Buf.size() && (m_Buf[i] != ' ' || i == start)) return m_State = kBad;

  size_t eol = m_Buf.find('\n', start);
  if (eol == std::string::npos) {
    if (m_Buf.size() - start > m_nMaxPath + kMaxMethod + 16) return m_State = kUriTooLong;
    return kNeedMore;
  }
  // A request line without a version is a whole request.
  std::string line = m_Buf.substr(start, eol - start);
  size_t sp1 = line.find(' ');
  size_t p = line.find_first_not_of(' ', sp1);
  size_t sp2 = p == std::string::npos ? std::string::npos : line.find(' ', p);
  // For "GET /a HTTP/1.1\r", sp1 is 3, p is 4 and sp2 is 6. With "GET /a \r" only a carriage
  // return is left after sp2, which trims to nothing, so no further lines are awaited.
  bool version = sp2 != std::string::npos && trim(line.substr(sp2)).size() > 0;
  if (!version) return parse(eol);

  size_t end = std::string::npos;
  // The search starts at the request line's own newline, so a request without any fields ends
  // there too.
  for (size_t k = eol; k < m_Buf.size(); k = m_Buf.find('\n', k + 1)) {
    if (k == std::string::npos) break;
    bool blank = (k + 1 < m_Buf.size() && m_Buf[k + 1] == '\n') ||
                 (k + 2 < m_Buf.size() && m_Buf[k + 1] == '\r' && m_Buf[k + 2] == '\n');
    if (blank) {
      end = k;
      break;
    }
  }
  if (end == std::string::npos) {
    if (eol - start > m_nMaxPath + kMaxMethod + 16) return m_State = kUriTooLong;
    if (m_Buf.size() > m_nMaxHeader) return m_State = kTooLarge;
    return kNeedMore;
  }
  // A header completed by this piece never met the size check above.
  if (end > m_nMaxHeader) return m_State = kTooLarge;
  return parse(end);
}

// Needs a character other than CR or LF before headerEnd, or the skipping loop would not stop
// there; feed() has checked for a method first.
CHttpRequestReader::State CHttpRequestReader::parse(size_t headerEnd) {
  size_t start = 0;
  while (m_Buf[start] == '\r' || m_Buf[start] == '\n') ++start;
  std::string head = m_Buf.substr(start, headerEnd - start);
  // Bytes behind the header are dropped as well.
  m_Buf.clear();

  size_t eol = head.find('\n');
  std::string line = head.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t sp1 = line.find(' ');
  m_Method = line.substr(0, sp1);
  size_t p = line.find_first_not_of(' ', sp1);
  if (p == std::string::npos || line[p] != '/') return m_State = kBad;
  size_t sp2 = line.find(' ', p);
  m_Path = line.substr(p, sp2 == std::string::npos ? std::string::npos : sp2 - p);
  // The cast keeps bytes from 0x80 up from counting as negative, and so as control characters,
  // where char is signed.
  for (char c : m_Path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return m_State = kBad;
  if (m_Path.size() > m_nMaxPath) return m_State = kUriTooLong;
  m_bVersion = sp2 != std::string::npos;

  // No header field is needed: no request body is ever read.
  return m_State = kComplete;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: "<a>"
// becomes "&lt;a&gt;".
std::string HtmlEscape(const char* text, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += text[i];
    }
  }
  return out;
}
