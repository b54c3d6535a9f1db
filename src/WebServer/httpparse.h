// Reading an HTTP request header as it arrives in pieces, and the parts of a form upload.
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
  // -1 when the header has none (or an unusable one).
  long long contentLength() const { return m_nContentLength; }
  bool badContentLength() const { return m_bBadLength; }
  const std::string& contentType() const { return m_ContentType; }
  // Bytes that came after the header in the same reads (the start of a body).
  const std::string& rest() const { return m_Rest; }

 private:
  State parse(size_t headerEnd, size_t bodyStart);
  size_t m_nMaxHeader, m_nMaxPath;
  State m_State = kNeedMore;
  std::string m_Buf;
  std::string m_Method, m_Path, m_ContentType, m_Rest;
  bool m_bVersion = false;
  bool m_bBadLength = false;
  long long m_nContentLength = -1;
};

// Splits a multipart/form-data body as it arrives and hands the first part that carries a file
// to the sink; other parts are skipped.
class CMultipartReader {
 public:
  struct Sink {
    virtual ~Sink() = default;
    virtual bool fileStart(const std::string& filename) = 0;   // false: stop
    virtual bool fileData(const char* data, size_t n) = 0;
    virtual bool fileEnd() = 0;
  };
  enum State { kRunning, kDone, kBad, kStopped };

  CMultipartReader(const std::string& boundary, Sink& sink);
  State feed(const char* data, size_t n);
  State state() const { return m_State; }
  bool sawFile() const { return m_bSawFile; }

  // The boundary of a Content-Type value, or "" when it is no multipart/form-data.
  static std::string boundaryOf(const std::string& contentType);
  // The filename parameter of a part header, without any folder; "" when none.
  static std::string filenameOf(const std::string& partHeader);

 private:
  enum Phase { kPreamble, kAfterBoundary, kHeaders, kBody, kEpilogue };
  void step();
  std::string m_Delim;   // "\r\n--" + boundary
  Sink& m_Sink;
  State m_State = kRunning;
  Phase m_Phase = kPreamble;
  std::string m_Buf;
  bool m_bInFile = false;
  bool m_bSawFile = false;
};

// Text with the characters that mean something in HTML replaced by references.
std::string HtmlEscape(const char* text, size_t n);
