// Reading an HTTP request header as it arrives in pieces, and the parts of a form upload.
#include "WebServer/httpparse.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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
  if (m_State != kNeedMore) return m_State;
  m_Buf.append(data, n);

  // Empty lines before the request line are skipped, as clients may send them.
  size_t start = 0;
  while (start < m_Buf.size() && (m_Buf[start] == '\r' || m_Buf[start] == '\n')) ++start;
  if (start > 4) return m_State = kBad;

  // The method: capital letters, then a blank. Anything else is no request.
  size_t i = start;
  while (i < m_Buf.size() && m_Buf[i] >= 'A' && m_Buf[i] <= 'Z') ++i;
  if (i - start > kMaxMethod) return m_State = kBad;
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
  bool version = sp2 != std::string::npos && trim(line.substr(sp2)).size() > 0;
  if (!version) return parse(eol, eol + 1);

  size_t end = std::string::npos, body = 0;
  for (size_t k = eol; k < m_Buf.size(); k = m_Buf.find('\n', k + 1)) {
    if (k == std::string::npos) break;
    if (k + 1 < m_Buf.size() && m_Buf[k + 1] == '\n') {
      end = k;
      body = k + 2;
      break;
    }
    if (k + 2 < m_Buf.size() && m_Buf[k + 1] == '\r' && m_Buf[k + 2] == '\n') {
      end = k;
      body = k + 3;
      break;
    }
  }
  if (end == std::string::npos) {
    if (eol - start > m_nMaxPath + kMaxMethod + 16) return m_State = kUriTooLong;
    if (m_Buf.size() > m_nMaxHeader) return m_State = kTooLarge;
    return kNeedMore;
  }
  if (end > m_nMaxHeader) return m_State = kTooLarge;
  return parse(end, body);
}

CHttpRequestReader::State CHttpRequestReader::parse(size_t headerEnd, size_t bodyStart) {
  size_t start = 0;
  while (m_Buf[start] == '\r' || m_Buf[start] == '\n') ++start;
  std::string head = m_Buf.substr(start, headerEnd - start);
  m_Rest = m_Buf.substr(std::min(bodyStart, m_Buf.size()));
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
  for (char c : m_Path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return m_State = kBad;
  if (m_Path.size() > m_nMaxPath) return m_State = kUriTooLong;
  m_bVersion = sp2 != std::string::npos;

  // Header fields: only the two that a body needs are read.
  while (eol != std::string::npos) {
    size_t next = head.find('\n', eol + 1);
    std::string f = head.substr(eol + 1, next == std::string::npos ? std::string::npos : next - eol - 1);
    eol = next;
    size_t colon = f.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(trim(f.substr(0, colon)));
    std::string value = trim(f.substr(colon + 1));
    if (name == "content-length") {
      bool digits = !value.empty() && value.size() <= 15 &&
                    std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      long long v = digits ? std::stoll(value) : -1;
      if (!digits || (m_nContentLength >= 0 && m_nContentLength != v)) {
        m_bBadLength = true;
        m_nContentLength = -1;
      } else if (!m_bBadLength) {
        m_nContentLength = v;
      }
    } else if (name == "content-type") {
      m_ContentType = value;
    }
  }
  return m_State = kComplete;
}

// ---- multipart form data -----------------------------------------------------------------------

CMultipartReader::CMultipartReader(const std::string& boundary, Sink& sink)
    : m_Delim("\r\n--" + boundary), m_Sink(sink) {
  // The body starts with the boundary itself; a line end in front lets one search find them all.
  m_Buf = "\r\n";
}

std::string CMultipartReader::boundaryOf(const std::string& contentType) {
  std::string l = lower(contentType);
  if (l.rfind("multipart/form-data", 0) != 0) return "";
  size_t b = l.find("boundary=");
  if (b == std::string::npos) return "";
  std::string v = contentType.substr(b + 9);
  if (!v.empty() && v[0] == '"') {
    size_t q = v.find('"', 1);
    if (q == std::string::npos) return "";
    v = v.substr(1, q - 1);
  } else {
    v = trim(v.substr(0, v.find(';')));
  }
  if (v.empty() || v.size() > 70) return "";
  return v;
}

std::string CMultipartReader::filenameOf(const std::string& partHeader) {
  std::string l = lower(partHeader);
  size_t at = 0;
  for (;;) {
    at = l.find("filename=", at);
    if (at == std::string::npos) return "";
    if (at == 0 || l[at - 1] == ' ' || l[at - 1] == ';' || l[at - 1] == '\t') break;
    at += 9;
  }
  std::string v = partHeader.substr(at + 9);
  if (!v.empty() && v[0] == '"') {
    size_t q = v.find('"', 1);
    v = q == std::string::npos ? "" : v.substr(1, q - 1);
  } else {
    v = trim(v.substr(0, v.find_first_of(";\r\n")));
  }
  size_t slash = v.find_last_of("/\\");
  if (slash != std::string::npos) v = v.substr(slash + 1);
  return v;
}

CMultipartReader::State CMultipartReader::feed(const char* data, size_t n) {
  if (m_State != kRunning) return m_State;
  m_Buf.append(data, n);
  step();
  return m_State;
}

void CMultipartReader::step() {
  const size_t keep = m_Delim.size() - 1;
  for (;;) {
    switch (m_Phase) {
      case kPreamble: {
        size_t at = m_Buf.find(m_Delim);
        if (at == std::string::npos) {
          if (m_Buf.size() > keep) m_Buf.erase(0, m_Buf.size() - keep);
          return;
        }
        m_Buf.erase(0, at + m_Delim.size());
        m_Phase = kAfterBoundary;
        break;
      }
      case kAfterBoundary: {
        if (m_Buf.size() < 2) return;
        if (m_Buf.compare(0, 2, "--") == 0) {
          m_Phase = kEpilogue;
          m_State = kDone;
          return;
        }
        // Blanks may follow a boundary before its line end.
        size_t eol = m_Buf.find("\r\n");
        if (eol == std::string::npos) {
          if (m_Buf.size() > 64) m_State = kBad;
          return;
        }
        if (trim(m_Buf.substr(0, eol)).size() != 0) {
          m_State = kBad;
          return;
        }
        m_Buf.erase(0, eol + 2);
        m_Phase = kHeaders;
        break;
      }
      case kHeaders: {
        size_t end = m_Buf.find("\r\n\r\n");
        std::string header;
        if (m_Buf.compare(0, 2, "\r\n") == 0) {
          end = 0;   // a part without header lines
        } else if (end == std::string::npos) {
          if (m_Buf.size() > 4096) m_State = kBad;
          return;
        } else {
          header = m_Buf.substr(0, end);
          end += 2;
        }
        m_Buf.erase(0, end + 2);
        std::string name = filenameOf(header);
        m_bInFile = !m_bSawFile && !name.empty();
        if (m_bInFile) {
          m_bSawFile = true;
          if (!m_Sink.fileStart(name)) {
            m_State = kStopped;
            return;
          }
        }
        m_Phase = kBody;
        break;
      }
      case kBody: {
        size_t at = m_Buf.find(m_Delim);
        size_t n = at == std::string::npos ? (m_Buf.size() > keep ? m_Buf.size() - keep : 0) : at;
        if (n > 0 && m_bInFile && !m_Sink.fileData(m_Buf.data(), n)) {
          m_State = kStopped;
          return;
        }
        if (at == std::string::npos) {
          m_Buf.erase(0, n);
          return;
        }
        m_Buf.erase(0, at + m_Delim.size());
        if (m_bInFile) {
          m_bInFile = false;
          if (!m_Sink.fileEnd()) {
            m_State = kStopped;
            return;
          }
        }
        m_Phase = kAfterBoundary;
        break;
      }
      case kEpilogue:
        return;
    }
  }
}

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
