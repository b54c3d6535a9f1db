// Small stand-ins for the parts around the generated accessors: clients that record every
// setter call, a container that is nothing but the generated layer, and a text codec with the
// number formats of the receiver's parameter-set text.
#pragma once

#include <any>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "database/parameter/parameter.h"
#include "database/parameter/quietoutputs.h"
#include "database/parameter/subdaco.h"
#include "database/parameter/textcodec.h"

// Gives the parameter tests a client that keeps a log of setter calls, a bare container and a text
// codec. Each log entry holds the element id, the value as std::any, the sender and, where the
// setter form has them, an index or on flag. Tests read the log through Count and Last, or
// directly where the order of calls matters. In the codec, printing ends in Fmt, which answers 0
// when the text does not fit. Scanning builds on Number and Delim, moves a text pointer forward
// and reports through a status, where 0 means success.
struct CCall {
  int32_t m_nId;
  int32_t m_nIndex;  // -1 for plain and on/off setters
  int32_t m_nOn;     // -1 unless on/off
  CParameterInterface* m_pFrom;
  std::any m_Value;
};

// Measured data, errors and the tick go nowhere.
template <class Base>
using CQuiet = CQuietOutputs<Base>;

// A client of the container: records every element setter call.
class CFakeClient : public CQuiet<CParameterInterface> {
 public:
  std::vector<CCall> m_Calls;
  CParameter* m_pRemote = nullptr;  // its collecting set, if any
  int m_nAskedAsOriginator = 0;
  int m_nAskedAsNotified = 0;

  // The counter goes up before the answer is given, so a test can see that the client was asked
  // even when m_pRemote is null.
  CParameter* getRemoteParameter(bool bOriginator) override {
    (bOriginator ? m_nAskedAsOriginator : m_nAskedAsNotified)++;
    return m_pRemote;
  }
  // How often the setter of element nId was called, and its latest call.
  int Count(int32_t nId) const {
    int n = 0;
    for (const CCall& c : m_Calls) n += c.m_nId == nId;
    return n;
  }
  // Walks backwards, so the newest matching entry wins; null means the setter was not called. The
  // pointer leads into m_Calls, so clearing the log or recording another call can make it invalid.
  const CCall* Last(int32_t nId) const {
    for (auto it = m_Calls.rbegin(); it != m_Calls.rend(); ++it)
      if (it->m_nId == nId) return &*it;
    return nullptr;
  }

  // Every element's setter records its call (defined once, in support/fakeclient.cpp: as inline
  // members they were compiled again in every test file).
  ~CFakeClient() override;
// These three macros declare one setter shape each. Because of override, a shape that no longer
// matches the interface fails to compile.
#define KZ_FAKE_PLAIN(Id, Stem, T) void set##Stem(T v, CParameterInterface* from) override;
#define KZ_FAKE_INDEXED(Id, Stem, T) void set##Stem(T v, int16_t index, CParameterInterface* from) override;
#define KZ_FAKE_ONOFF(Id, Stem, T) void set##Stem(T v, bool on, CParameterInterface* from) override;
// Form is pasted onto KZ_FAKE_ and so picks the setter shape; the limits and other columns are
// dropped here. A catalogue row with a new form needs its own KZ_FAKE_ macro.
#define KZ_ELEMENT(Id, Name, Stem, Type, N, Form, Access, Min, Max, Def, Res, Pass, Sel, LMin, LMax) \
  KZ_FAKE_##Form(Id, Stem, kzt::Type)
#include "database/parameter/catalogue.def"
#undef KZ_ELEMENT
#undef KZ_FAKE_PLAIN
#undef KZ_FAKE_INDEXED
#undef KZ_FAKE_ONOFF
};

// The container reduced to its generated layer.
class CTestContainer : public CQuiet<CSubDaCo> {
 public:
  void RemoteInit(CParameterInterface*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {}
};

// The number formats of the parameter-set text; record values print as "index <tag>" and read
// back as the type's default value.
class CFakeCodec : public CPrintInterface, public CScannerInterface {
 public:
  // The third argument of Fmt is the room demanded, not the length written. With 25 characters,
  // "0:" and then "2 1000" leave 17, so another item that asks for 21 gets 0.
  int32_t PrintValid(uint32_t v, char* p, int32_t l) override { return Fmt(p, l, 21, "%u:", v); }
  int32_t PrintIndexDelimiter(char* p, int32_t l) override { return Fmt(p, l, 2, ","); }
  int32_t PrintStructDelimiter(char* p, int32_t l) override { return Fmt(p, l, 2, "/"); }
  int32_t PrintINT32(int32_t v, char* p, int32_t l) override { return Fmt(p, l, 21, "%d", v); }
  // The value comes before the index in the arguments but after it in the text: value 1000 at
  // index 2 prints as "2 1000".
  int32_t Print(uint32_t v, int32_t i, char* p, int32_t l) override { return Fmt(p, l, 21, "%d %u", i, v); }
  int32_t Print(int32_t v, int32_t i, char* p, int32_t l) override { return Fmt(p, l, 21, "%d %d", i, v); }
  // The cast picks the 32-bit overload; without it this method would call itself without end.
  int32_t Print(int16_t v, int32_t i, char* p, int32_t l) override { return Print(int32_t(v), i, p, l); }
  int32_t Print(uint16_t v, int32_t i, char* p, int32_t l) override { return Print(uint32_t(v), i, p, l); }
  int32_t Print(const bool& v, int32_t i, char* p, int32_t l) override { return Print(uint32_t(v ? 1 : 0), i, p, l); }
  int32_t Print(const CMemPacked& v, int32_t i, char* p, int32_t l) override {
    // The digit after the index marks an empty record, so index 7 prints as "7 1" when empty and
    // as "7 0/100000000" with that frequency.
    return v.IsEmpty() ? Fmt(p, l, 51, "%d 1", i) : Fmt(p, l, 51, "%d 0/%llu", i, (unsigned long long)v.GetFreq());
  }
  // Writes nothing and returns 0, the same answer a caller gets for too little room.
  int32_t Print(const CDBElementTable&, int32_t, char*, int32_t) override { return 0; }
  int32_t Print(const MEMFCT_S& v, int32_t i, char* p, int32_t l) override {
    return Fmt(p, l, 69, "%d %d/%d/%d", i, v.m_nFunction, v.m_nSecond, v.m_nFirst);
  }
  int32_t Print(const CModuleInfo& v, int32_t i, char* p, int32_t l) override {
    return Fmt(p, l, 51, "%d %u", i, v.m_nNumber1);
  }
  int32_t Print(const TestPoints& v, int32_t i, char* p, int32_t l) override {
    // Only the count is written, not the points: 40 points at index 1 give "1 40/".
    return Fmt(p, l, 21, "%d %d/", i, v.GetCount());
  }
  int32_t Print(const SENSFUNC_TYPE& v, int32_t i, char* p, int32_t l) override {
    // A zero high word is left out: high 0 and low 2047 print as "0 2047", high 1 and low 5 as "0
    // 1/5".
    return v.m_nHigh == 0 ? Fmt(p, l, 21, "%d %d", i, int32_t(v.m_nLow)) : Fmt(p, l, 21, "%d %u/%u", i, v.m_nHigh, v.m_nLow);
  }
  int32_t Print(const MORVANE_ADDR_TYPE&, int32_t, char*, int32_t) override { return 0; }
  int32_t Print(const TracUdp& v, int32_t i, char* p, int32_t l) override { return Fmt(p, l, 82, "%d %u", i, v.m_nAddress); }

  char* ScanValid(char* t, int32_t l, uint32_t* v, int32_t* s) override {
    char* e = Number(t, l, &m_llNum, s);
    if (*s != 0) return e;
    // The length is tested before *e is read, since the number may end exactly at the end of the
    // text.
    if (e - t >= l || *e != ':') {
      *s = 2;
      return e;
    }
    *v = uint32_t(m_llNum);
    return e + 1;
  }
  char* ScanIndexDelimiter(char* t, int32_t l, int32_t* s) override { return Delim(t, l, ',', s); }
  char* ScanInstNoDelimiter(char* t, int32_t l, int32_t* s) override { return Delim(t, l, ';', s); }
  char* ScanStructDelimiter(char* t, int32_t l, int32_t* s) override { return Delim(t, l, '/', s); }
  char* ScanINT32(char* t, int32_t l, int32_t* v, int32_t* s) override {
    char* e = Number(t, l, &m_llNum, s);
    if (*s == 0) *v = int32_t(m_llNum);
    return e;
  }
  char* Scan(uint32_t* v, int32_t* i, char* t, int32_t l, int32_t* s) override { return Item(v, i, t, l, s, 0, 0xFFFFFFFFll); }
  char* Scan(int32_t* v, int32_t* i, char* t, int32_t l, int32_t* s) override { return Item(v, i, t, l, s, INT32_MIN, INT32_MAX); }
  // The limits are checked on the wide number before it is narrowed, so 40000 gives status 3
  // instead of wrapping to -25536.
  char* Scan(int16_t* v, int32_t* i, char* t, int32_t l, int32_t* s) override { return Item(v, i, t, l, s, -32768, 32767); }
  char* Scan(uint16_t* v, int32_t* i, char* t, int32_t l, int32_t* s) override { return Item(v, i, t, l, s, 0, 65535); }
  char* Scan(bool* v, int32_t* i, char* t, int32_t l, int32_t* s) override {
    // Starts at 0 because Item can return status 0 without reading a value; the result is then
    // false.
    uint32_t u = 0;
    char* e = Item(&u, i, t, l, s, 0, 0xFFFFFFFFll);
    if (*s == 0) *v = u != 0;
    return e;
  }
  char* Scan(CMemPacked* v, int32_t* i, char* t, int32_t l, int32_t* s) override { return Tag(v, i, t, l, s); }
  // Refuses with status 1 and returns t itself, so the caller sees that nothing was consumed.
  char* Scan(CDBElementTable*, int32_t*, char* t, int32_t, int32_t* s) override {
    *s = 1;
    return t;
  }
  char* Scan(MEMFCT_S* v, int32_t* i, char* t, int32_t l, int32_t* s) override { return Tag(v, i, t, l, s); }
  char* Scan(CModuleInfo* v, int32_t* i, char* t, int32_t l, int32_t* s) override { return Tag(v, i, t, l, s); }
  char* Scan(TestPoints* v, int32_t* i, char* t, int32_t l, int32_t* s) override {
    char* e = Tag(v, i, t, l, s);
    // Tag leaves the number after the blank in m_llNum, so it must be used before the next scan
    // overwrites it.
    if (*s == 0) v->SetCount(m_llNum);
    return e;
  }
  char* Scan(SENSFUNC_TYPE* v, int32_t* i, char* t, int32_t l, int32_t* s) override { return Tag(v, i, t, l, s); }
  char* Scan(MORVANE_ADDR_TYPE*, int32_t*, char* t, int32_t, int32_t* s) override {
    *s = 1;
    return t;
  }
  char* Scan(TracUdp* v, int32_t* i, char* t, int32_t l, int32_t* s) override { return Tag(v, i, t, l, s); }
  char* Scan(kzt::Complexes6* v, int32_t* i, char* t, int32_t l, int32_t* s) override {
    char* e = Tag(v, i, t, l, s);
    // For "0 6/1/0" the used count becomes 6; Tag skips the coefficients without storing them.
    if (*s == 0) v->SetUsed(m_llNum);
    return e;
  }

 private:
  template <class... A>
  static int32_t Fmt(char* p, int32_t l, int32_t need, const char* f, A... a) {
    if (l < need) return 0;
    const int n = std::snprintf(p, size_t(l), f, a...);
    // snprintf also needs room for the closing zero, so a text of exactly l characters counts as
    // not fitting. The buffer may then hold a cut text, which the 0 tells the caller to ignore.
    return (n < 0 || n >= l) ? 0 : n;
  }
  static char* Delim(char* t, int32_t l, char c, int32_t* s) {
    // On a mismatch the pointer stays where it was and the status is 2.
    if (l > 0 && *t == c) {
      *s = 0;
      return t + 1;
    }
    *s = 2;
    return t;
  }
  static char* Number(char* t, int32_t l, long long* v, int32_t* s) {
    int32_t k = 0;
    bool neg = false;
    if (k < l && (t[k] == '-' || t[k] == '+')) neg = t[k++] == '-';
    // Marks the first digit place after an optional sign. If k has not moved past it, as with a
    // lone "-", the status is 1 and the start of the text is returned, sign included.
    const int32_t d = k;
    // The loop's bound on x keeps the sum far below overflow; digits beyond it stay unread.
    long long x = 0;
    while (k < l && t[k] >= '0' && t[k] <= '9' && x < 100000000000ll) x = x * 10 + (t[k++] - '0');
    if (k == d) {
      *s = 1;
      return t;
    }
    *v = neg ? -x : x;
    *s = 0;
    return t + k;
  }
  // "index blank value"; nothing after the blank reads no value and stays status 0, as the
  // receiver's codec does.
  template <class V>
  char* Item(V* v, int32_t* i, char* t, int32_t l, int32_t* s, long long lo, long long hi) {
    // m_llNum carries first the index and then the value, so the index has to be copied out before
    // the second Number call.
    char* e = Number(t, l, &m_llNum, s);
    if (*s != 0) return e;
    *i = int32_t(m_llNum);
    if (e - t >= l || *e != ' ') {
      *s = 2;
      return e;
    }
    ++e;
    if (e - t >= l) return e;
    // The room shrinks by what the index and the blank have used.
    char* f = Number(e, l - int32_t(e - t), &m_llNum, s);
    if (*s != 0) return f;
    if (m_llNum < lo || m_llNum > hi) {
      *s = 3;
      return f;
    }
    *v = V(m_llNum);
    return f;
  }
  // "index blank number", the number kept in m_llNum; the value stays as built.
  template <class V>
  char* Tag(V*, int32_t* i, char* t, int32_t l, int32_t* s) {
    char* e = Number(t, l, &m_llNum, s);
    if (*s != 0) return e;
    *i = int32_t(m_llNum);
    if (e - t >= l || *e != ' ') {
      *s = 2;
      return e;
    }
    ++e;
    // After the number the rest of the record is skipped up to "," or ";": "0 9/1/2,3 4" keeps 9
    // and stops at the comma. Unlike in Item, a missing number gives status 1.
    e = Number(e, l - int32_t(e - t), &m_llNum, s);
    while (*s == 0 && e - t < l && *e != ',' && *e != ';') ++e;
    return e;
  }
  // Scratch shared by the scan methods; a failed Number leaves the former content in place.
  long long m_llNum = 0;
};
