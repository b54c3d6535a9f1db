// The read request: another process asks the container's process for one element value, or
// for its current minimum or maximum (signal 0x210001). The container's process answers it with
// the descriptor's DoRead and sends the same buffer back.
#pragma once

#include <cstdint>

#include "OSLayer/signal.h"

using UB_VALID_TYPE = uint32_t;   // 0 = valid (switched on), 1 = switched off

// Identifies a value type at run time, so that a request is only answered by a descriptor of
// the same type.
template <class T>
const void* DbTypeKey() {
  static const char s_cKey = 0;
  return &s_cKey;
}

class CRead : public CSignal {
 public:
  enum : uint32_t { SIGNO = 0x210001 };
  enum : int32_t { MODE_VALUE = 0, MODE_MIN = -1, MODE_MAX = 1 };

  int32_t m_nInstNo;
  int32_t m_nIndex;
  UB_VALID_TYPE m_nValid;
  int32_t m_nMode;   // 0 value, negative minimum, positive maximum

  const void* GetTypeKey() const { return m_pTypeKey; }
  void* GetValuePtr() { return m_pValue; }

 protected:
  CRead(int32_t instNo, int32_t index, int32_t mode, const void* typeKey, void* value)
      : CSignal(SIGNO), m_nInstNo(instNo), m_nIndex(index), m_nValid(0), m_nMode(mode),
        m_pTypeKey(typeKey), m_pValue(value) {}

 private:
  const void* m_pTypeKey;
  void* m_pValue;
};

template <class T>
class CReadPara : public CRead {
 public:
  CReadPara(int32_t instNo, int32_t index, int32_t mode)
      : CRead(instNo, index, mode, DbTypeKey<T>(), &value) {}
  ~CReadPara() override = default;
  CReadPara(const CReadPara&) = delete;
  CReadPara& operator=(const CReadPara&) = delete;

  T value{};
};
