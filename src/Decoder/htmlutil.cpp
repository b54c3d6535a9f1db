/*
 * Serves the decoder's web pages: a page maker enters its rows in the CGI table, turns query text
 * into numbers and answers a request with a text sent back to the asking process.
 */
#include "Decoder/htmlutil.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "OSLayer/signal.h"
#include "WebServer/websi.h"
#include "kernel/os.h"

void CRefresh::setValue(int seconds) {
  if (seconds < 0) {
    m_nSeconds = -1;
    m_acTag[0] = 0;
    return;
  }
  // The cap at 9999 keeps the tag at 42 characters plus the end mark, within the 44-byte buffer.
  m_nSeconds = seconds > kMax ? kMax : seconds;
  std::snprintf(m_acTag, sizeof m_acTag, "<meta http-equiv=\"refresh\" content=\"%d\">", m_nSeconds);
}

CCgiRows::~CCgiRows() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  for (int i = 0; i < m_nRows; ++i) Websi::DelCGIHandler(m_aRow[i]);
}

int32_t CCgiRows::Add(const char* name, uint32_t pid, uint32_t signalNumber) {
  const int32_t row = Websi::AddCGIHandler(name, pid, signalNumber);
  if (row >= 0 && m_nRows < kMax) m_aRow[m_nRows++] = row;
  return row;
}

int str2num(const char* text) {
  if (text == nullptr) return -1;
  size_t n = 0;
  long long v = 0;
  for (; text[n] != 0; ++n) {
    if (n >= 31 || text[n] < '0' || text[n] > '9') return -1;
    // Digits stop being added once v has passed INT_MAX, so even 31 nines cannot overflow the long
    // long; the remaining characters are still checked.
    if (v <= INT_MAX) v = v * 10 + (text[n] - '0');
  }
  return v > INT_MAX ? INT_MAX : int(v);
}

void AnswerPage(CSignal* request, int32_t cgiRow, void (*fill)(void*, char*, size_t), void* ctx) {
  auto* a = new CGI_ANSWER_SIGNAL_TYPE(request->m_nSigNo);
  a->m_nSigNo = request->m_nSigNo;
  char* text = a->AllocText(kPageSize);
  if (text != nullptr) fill(ctx, text, kPageSize);
  // Without a text buffer the answer still goes out, with length 0, so the requester is not left
  // waiting.
  a->m_nTotalLength = a->m_nChunkLength = text != nullptr ? uint32_t(strnlen(text, kPageSize - 1)) : 0;
  a->m_nChunkFlag = 0;
  a->m_nCgiRow = cgiRow;
  os::send(a, os::sender(request));
}
