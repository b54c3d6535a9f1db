// Small helpers of the decoder pages: the optional reload tag, strict parsing of query numbers
// and the one-chunk answer to a page request.
#pragma once

#include <cstddef>
#include <cstdint>

class CSignal;

class CRefresh {
 public:
  static constexpr int kMax = 9999;
  CRefresh() { setValue(-1); }
  // Negative: no reload; above 9999: 9999.
  void setValue(int seconds);
  int getValue() const { return m_nSeconds; }
  const char* str() const { return m_nSeconds >= 0 ? m_acTag : ""; }

 private:
  int m_nSeconds = -1;
  char m_acTag[44] = {};
};

// The rows a page maker entered in the web server's CGI table; they go with it.
class CCgiRows {
 public:
  static constexpr int kMax = 8;
  CCgiRows() = default;
  CCgiRows(const CCgiRows&) = delete;
  CCgiRows& operator=(const CCgiRows&) = delete;
  ~CCgiRows();
  // Enters a page; returns the table's result (the row, or below 0).
  int32_t Add(const char* name, uint32_t pid, uint32_t signalNumber);

 private:
  int32_t m_aRow[kMax] = {};
  int m_nRows = 0;
};

// -1 for null or anything but 1..31 decimal digits, 0 for the empty text; values beyond the
// largest int saturate there.
int str2num(const char* text);

// Answers a page request with one chunk: a zeroed 65000-byte text made by `fill`, sent back to
// the requesting process with the request's number.
inline constexpr size_t kPageSize = 65000;
void AnswerPage(CSignal* request, int32_t cgiRow, void (*fill)(void* ctx, char* text, size_t size), void* ctx);

// The same with a page maker's Page(request number, text, size).
template <class T>
void AnswerPageOf(CSignal* request, int32_t cgiRow, T* maker, uint32_t root) {
  struct Ctx {
    T* maker;
    uint32_t root;
  } ctx{maker, root};
  AnswerPage(request, cgiRow, [](void* c, char* text, size_t size) {
    auto* x = static_cast<Ctx*>(c);
    x->maker->Page(x->root, text, size);
  }, &ctx);
}
