// Reading an HTTP request header as it arrives in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Collects the request header across reads until its end (an empty line, or the end of the
// request line for a request without a version) and then tells what was asked.
class CHttpRequestReader {
 public:
  enum State {
    kNeedMore,
    kComplete,
    kBad,          // no request line
    kTooLarge,     // header beyond the limit
    kUriTooLong,   // path beyond the limit
  };

  CHttpRequestReader(size_t maxHeader, size_t maxPath) : m_nMaxHeader(maxHeader), m_nMaxPath(maxPath) {}
  State feed(const char* data, size_t n);
  State state() const { return m_State; }

  const std::string& method() const { return m_Method; }
  const std::string& path() const { return m_Path; }
  bool hasVersion() const { return m_bVersion; }

 private:
  State parse(size_t headerEnd);
  size_t m_nMaxHeader, m_nMaxPath;
  State m_State = kNeedMore;
  std::string m_Buf;
  std::string m_Method, m_Path;
  bool m_bVersion = false;
};

// Text with the characters that mean something in HTML replaced by references.
std::string HtmlEscape(const char* text, size_t n);
