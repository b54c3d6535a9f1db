// The selective-call decoder with its page: the last 100 calls and the last 100 calls of the
// modes selected in the page's filter.
#pragma once

#include <cstdint>

#include "Decoder/htmlutil.h"
#include "Decoder/selcall.h"

class QueryString;

struct SelcallItem {
  int32_t mode = -1;
  char name[10] = {};
  char number[242] = {};
};

// A ring of the last N items, listed oldest first.
template <class T, int N>
class Circbuf {
 public:
  void add(const T& item) {
    m_aItem[m_nWrite] = item;
    m_aUsed[m_nWrite] = 1;
    m_nWrite = (m_nWrite + 1) % N;
    m_nListValid = 0;
  }
  const T* const* get() {
    if (!m_nListValid) {
      int used = 0;
      for (int i = 0; i < N; ++i) used += m_aUsed[i] ? 1 : 0;
      int k = 0;
      for (int i = 0; i < used; ++i) m_apList[k++] = &m_aItem[(m_nWrite + (N - used) + i) % N];
      m_apList[k] = nullptr;
      m_nListValid = 1;
    }
    return m_apList;
  }
  void init() {
    m_nListValid = 0;
    m_nWrite = 0;
    for (int i = 0; i < N; ++i) m_aUsed[i] = 0;
  }

 private:
  int32_t m_nListValid = 0;
  int32_t m_nWrite = 0;
  T m_aItem[N];
  const T* m_apList[N + 1] = {};
  int32_t m_aUsed[N] = {};
};

class CSelcallHTMLDecoder : public CSelcallDecoder {
 public:
  static constexpr uint32_t kPage = 0x2d0000, kAll = 0x2d0001, kFiltered = 0x2d0002, kClearAll = 0x2d0003,
                            kClearFiltered = 0x2d0004;
  static constexpr int32_t kRing = 100;

  CSelcallHTMLDecoder();
  void Init() override;
  long Dispatcher(CSignal* sig) override;
  void process_query(QueryString& q, bool resetFilter);
  void clear_filter_mask();
  bool IsSelected(int32_t mode) const { return mode >= 0 && mode < kModes && m_aSelected[mode] != 0; }
  // Formats the answer of a request number; false for numbers without one.
  bool Page(uint32_t request, char* text, size_t size);
  int32_t GetCgiRow() const { return m_nCgiRow; }

 protected:
  void Output(int32_t mode, SelcallConfType* row) override;

 private:
  void List(Circbuf<SelcallItem, kRing>& ring, char* text, size_t size);

  CRefresh m_Refresh;
  int32_t m_nCgiRow = -1;
  CCgiRows m_CgiRows;
  Circbuf<SelcallItem, kRing> m_All, m_Filtered;
  int32_t m_aSelected[kModes] = {};
  int32_t m_nClearAllEnabled = 1, m_nClearFilteredEnabled = 1, m_nApplyEnabled = 1;
};
