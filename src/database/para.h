// The element descriptor: at once the live store of an element's values and the record of
// everything fixed about it (id, name, access, selection table, limits, linked limits, default,
// reset value, whether it may be switched off). One per element in the data container, and one
// embedded in every change-set slot as the carrier of pending values.
#pragma once

#include <cstdint>
#include <cstring>

#include "database/datatypes/valuetypes.h"
#include "database/readpara.h"
#include "database/valuerules.h"

// One row of a selection table; a table ends with the row {-1, nullptr}.
struct SELECTION_TYPE {
  int32_t m_nValue;
  const char* m_pszName;
};

enum : uint32_t {
  PARA_ACCESS_W = 0x80000000u,   // clients may write it
  PARA_ACCESS_S = 0x40000000u,   // taken by a set in save-only mode
  PARA_ACCESS_N = 0x20000000u,   // unchanged values reported, protected instance honoured
};

// The access flags of an access string such as "RWN" ("R" is not tested).
inline uint32_t ParaAccessFromString(const char* access) {
  if (access == nullptr) return 0;
  uint32_t flags = 0;
  if (std::strchr(access, 'W') != nullptr) flags |= PARA_ACCESS_W;
  if (std::strchr(access, 'S') != nullptr) flags |= PARA_ACCESS_S;
  if (std::strchr(access, 'N') != nullptr) flags |= PARA_ACCESS_N;
  return flags;
}

class CUBPara {
 public:
  virtual ~CUBPara() = default;

  UB_VALID_TYPE get_valid() const { return m_nValid; }
  uint32_t get_InvalidAllowed() const { return m_nInvalidAllowed; }

  virtual void DoRead(CRead* r) = 0;
  virtual void Copy(CUBPara* src) = 0;
  virtual const char* getName() = 0;
  virtual const SELECTION_TYPE* getSelectionTable() = 0;
  virtual void setParaMin(CUBPara* p) = 0;
  virtual void setParaMax(CUBPara* p) = 0;
  virtual int32_t getInstNoMin() = 0;
  virtual int32_t getInstNoMax() = 0;

  // Fixed after start-up, so any process may read them.
  int32_t getInstNo() const { return m_nInstNo; }
  int32_t getN() const { return m_nN; }
  uint32_t getAccess() const { return m_nAccess; }
  bool hasAccessN() const { return (m_nAccess & PARA_ACCESS_N) != 0; }
  const void* getTypeKey() const { return m_pTypeKey; }

  void set_valid(UB_VALID_TYPE v) { m_nValid = v; }
  void set_InvalidAllowed(uint32_t v) { m_nInvalidAllowed = v; }
  // Clears W, S and N and sets those whose letters occur in the string.
  void SetAccessRights(const char* access) {
    m_nAccess = (m_nAccess & ~(PARA_ACCESS_W | PARA_ACCESS_S | PARA_ACCESS_N)) | ParaAccessFromString(access);
  }

 protected:
  CUBPara(const void* typeKey, int32_t n) : m_pTypeKey(typeKey), m_nN(n) {}
  CUBPara(const CUBPara&) = delete;
  CUBPara& operator=(const CUBPara&) = delete;

  UB_VALID_TYPE m_nValid = 0;
  uint32_t m_nInvalidAllowed = 0;
  const void* m_pTypeKey;
  int32_t m_nN;
  uint32_t m_nAccess = 0;
  int32_t m_nInstNo = 0;
};

// Everything of a descriptor that does not depend on the instance count, so that the store can
// work on any element of type T.
template <class T>
class ParaTyped : public CUBPara {
 public:
  ~ParaTyped() override { delete[] m_pValues; }

  void DoRead(CRead* r) override;
  void Copy(CUBPara* src) override;
  const char* getName() override { return m_Name.c_str(); }
  const SELECTION_TYPE* getSelectionTable() override { return m_pSelection; }
  void setParaMin(CUBPara* p) override { m_pParaMin = p; }
  void setParaMax(CUBPara* p) override { m_pParaMax = p; }
  int32_t getInstNoMin() override { return m_nInstNoMin; }
  int32_t getInstNoMax() override { return m_nInstNoMax; }

  // Instance i; the caller keeps i within 0..n-1 (instance 0 otherwise).
  const T& getValue(long i) const { return m_pValues[i >= 0 && i < m_nN ? i : 0]; }
  T* getValues() { return m_pValues; }
  // Stores by the type's copy rule.
  void setValue(long i, const T& v) {
    if (i >= 0 && i < m_nN) CValueRules<T>::Store(m_pValues[i], v);
  }

  const T& getMin() const { return m_Min; }
  const T& getMax() const { return m_Max; }
  const T& getDef() const { return m_Def; }
  const T& getRes() const { return m_Res; }
  UB_VALID_TYPE getResValid() const { return m_nResValid; }
  CUBPara* getParaMin() const { return m_pParaMin; }
  CUBPara* getParaMax() const { return m_pParaMax; }

  // The limits in force: the linked element's first value when linked, else the static one.
  const T& getLowerLimit() const { return LinkedOr(m_pParaMin, m_Min); }
  const T& getUpperLimit() const { return LinkedOr(m_pParaMax, m_Max); }
  // -1 below the lower limit, 1 above the upper limit, else 0.
  long CheckRange(const T& v) const { return CheckValueRange(v, getLowerLimit(), getUpperLimit()); }

  void setName(const char* name) { m_Name = name; }
  void setSelectionTable(const SELECTION_TYPE* sel) { m_pSelection = sel; }
  void setInstNoMin(int32_t id) { m_nInstNoMin = id; }
  void setInstNoMax(int32_t id) { m_nInstNoMax = id; }
  void setResValid(UB_VALID_TYPE v) { m_nResValid = v; }

 protected:
  ParaTyped(int32_t n, int32_t instNo, const char* name, const char* access, const SELECTION_TYPE* sel,
            const T& min, const T& max, const T& def, const T& res, bool onOff)
      : CUBPara(DbTypeKey<T>(), n > 0 ? n : 1),
        m_pValues(new T[m_nN]),
        m_Name(name),
        m_pSelection(sel),
        m_Min(min),
        m_Max(max),
        m_Def(def),
        m_Res(res) {
    m_nInstNo = instNo;
    SetAccessRights(access);
    for (int32_t i = 0; i < m_nN; ++i) CValueRules<T>::Store(m_pValues[i], def);
    if (onOff) {
      m_nValid = 1;
      m_nInvalidAllowed = 1;
      m_nResValid = 1;
    }
  }

  // The value-only read of an abstract descriptor.
  void ReadValue(CRead* r);

 private:
  const T& LinkedOr(CUBPara* link, const T& fixed) const {
    if (link != nullptr && link->getTypeKey() == DbTypeKey<T>())
      return static_cast<ParaTyped<T>*>(link)->getValue(0);
    return fixed;
  }

  T* m_pValues;
  STRING<100> m_Name;
  const SELECTION_TYPE* m_pSelection;
  T m_Min;
  T m_Max;
  int32_t m_nInstNoMin = -1;
  int32_t m_nInstNoMax = -1;
  CUBPara* m_pParaMin = nullptr;
  CUBPara* m_pParaMax = nullptr;
  T m_Def;
  T m_Res;
  UB_VALID_TYPE m_nResValid = 0;
};

template <class T, int n>
class Para : public ParaTyped<T> {
  static_assert(n >= 1, "an element has at least one instance");

 public:
  // A plain descriptor answers value reads only.
  void DoRead(CRead* r) override { this->ReadValue(r); }

 protected:
  Para(int32_t instNo, const char* name, const char* access, const SELECTION_TYPE* sel, const T& min,
       const T& max, const T& def, const T& res, bool onOff)
      : ParaTyped<T>(n, instNo, name, access, sel, min, max, def, res, onOff) {}
};

template <class T, int n>
class ParaMinMaxDefRes : public Para<T, n> {
 public:
  // onOff: one of the elements that may be switched off; it starts off and resets to off.
  ParaMinMaxDefRes(int32_t instNo, const char* name, const char* access, const SELECTION_TYPE* sel,
                   const T& min, const T& max, const T& def, const T& res, bool onOff = false)
      : Para<T, n>(instNo, name, access, sel, min, max, def, res, onOff) {}

  void DoRead(CRead* r) override { ParaTyped<T>::DoRead(r); }
};

// ---- templates --------------------------------------------------------------------------------

template <class T>
void ParaTyped<T>::ReadValue(CRead* r) {
  if (r == nullptr || r->GetTypeKey() != DbTypeKey<T>()) return;
  T* out = static_cast<T*>(r->GetValuePtr());
  // Every requester tests the index before sending; an index from elsewhere reads nothing.
  if (r->m_nIndex >= 0 && r->m_nIndex < this->m_nN) CValueRules<T>::Store(*out, m_pValues[r->m_nIndex]);
  r->m_nValid = this->m_nValid;
}

template <class T>
void ParaTyped<T>::DoRead(CRead* r) {
  if (r == nullptr || r->GetTypeKey() != DbTypeKey<T>()) return;
  if (r->m_nMode == CRead::MODE_VALUE) {
    ReadValue(r);
    return;
  }
  T* out = static_cast<T*>(r->GetValuePtr());
  CValueRules<T>::Store(*out, r->m_nMode < 0 ? getLowerLimit() : getUpperLimit());
  r->m_nValid = this->m_nValid;
}

template <class T>
void ParaTyped<T>::Copy(CUBPara* src) {
  if (src == nullptr || src == this || src->getTypeKey() != DbTypeKey<T>()) return;
  auto* s = static_cast<ParaTyped<T>*>(src);
  if (s->m_nN != this->m_nN) {
    for (int32_t i = 0; i < this->m_nN; ++i) CValueRules<T>::Store(m_pValues[i], s->m_pValues[0]);
  } else {
    for (int32_t i = 0; i < this->m_nN; ++i) CValueRules<T>::Store(m_pValues[i], s->m_pValues[i]);
  }
  this->m_nValid = s->get_valid();
  this->m_nInvalidAllowed = s->get_InvalidAllowed();
}

// Notes
//
// A creator of the catalogue builds its element in one expression, for example
//   new ParaMinMaxDefRes<int16_t, 1>(5, "AttSelect", "RW", nullptr, 0, 40, 0, 0, true)
// where the last argument marks the five elements that may be switched off (valid, invalid-
// allowed and reset-validity words 1). A linked limit is named with setInstNoMin/setInstNoMax;
// the container links the descriptors at start-up (initDynParamLimits).
//
// A change-set slot embeds a descriptor of the same element with the empty name, no selection
// table and set_InvalidAllowed(1). Its range checks use CheckValueRange with the live
// descriptor's getLowerLimit()/getUpperLimit(); its reset stores getRes() into every instance
// with setValue and sets the validity to getResValid().
//
// Descriptors never travel between processes; the read request carries a copy of one value.
// DoRead answers only a request of the descriptor's own value type (DbTypeKey), so a request
// that names the wrong element comes back with its default-built value.
