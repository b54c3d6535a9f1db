// A text of fixed capacity (element texts and descriptor names use STRING<100>).
// A text holds at most N - 1 characters so that its terminator always fits.
#pragma once

#include <cstdint>
#include <cstring>

template <unsigned N>
class STRING {
  static_assert(N >= 1, "a text needs room for its terminator");

 public:
  STRING() { std::memset(m_szText, 0, N); }
  STRING(const char* text) : STRING() { assign(text); }   // NOLINT: texts convert freely
  STRING(const STRING& o) : STRING() { assign(o.m_szText, N); }
  STRING& operator=(const STRING& o) {
    if (this != &o) assign(o.m_szText, N);
    return *this;
  }
  STRING& operator=(const char* text) {
    assign(text);
    return *this;
  }

  // Copies at most N - 1 characters of text (reading at most maxRead bytes) and terminates.
  void assign(const char* text, std::size_t maxRead = SIZE_MAX) {
    if (text == nullptr) {
      std::memset(m_szText, 0, N);
      return;
    }
    std::size_t bound = maxRead < N - 1 ? maxRead : N - 1;
    std::size_t len = strnlen(text, bound);
    char tmp[N];
    std::memcpy(tmp, text, len);
    std::memset(tmp + len, 0, N - len);
    std::memcpy(m_szText, tmp, N);
  }

  const char* c_str() const { return m_szText; }
  char* data() { return m_szText; }
  std::size_t Length() const { return strnlen(m_szText, N); }
  bool IsEmpty() const { return m_szText[0] == 0; }
  uint32_t GetCapacity() const { return m_nCapacity; }

  // Range rules: an empty maximum sets no upper bound.
  bool IsBelow(const STRING& min) const { return Compare(min) < 0; }
  bool IsAbove(const STRING& max) const { return !max.IsEmpty() && Compare(max) > 0; }
  bool IsSame(const STRING& o) const { return Compare(o) == 0; }

  friend bool operator==(const STRING& a, const STRING& b) { return a.IsSame(b); }

 private:
  // strcmp order, bounded so that a text that lost its terminator cannot run off.
  int Compare(const STRING& o) const {
    for (unsigned i = 0; i < N; ++i) {
      unsigned char a = static_cast<unsigned char>(m_szText[i]);
      unsigned char b = static_cast<unsigned char>(o.m_szText[i]);
      if (a != b) return a < b ? -1 : 1;
      if (a == 0) return 0;
    }
    return 0;
  }

  char m_szText[N];
  uint32_t m_nCapacity = N;
};
