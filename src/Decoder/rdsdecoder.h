// RDS decoder: biphase sign samples of the IF DSP's RDS demodulator in, programme service name,
// radio text, PI, PTY, the flags, alternative-frequency lists and group counters out. Bit and
// block sync follow the broadcast standard's syndromes; only groups whose four syndromes match
// exactly are decoded. Runs in the root process with the receiver and the page requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "OSLayer/sighandler.h"
#include "database/datatypes/valuetypes.h"

class CDataContainer;
class CParameterInterface;

// One decoded number, optionally pushed into an RDSData instance of the database.
class CRDSValue {
 public:
  virtual ~CRDSValue() = default;
  // Links the value to RDSData instance `index` of `sink` (null: not linked).
  void Link(CParameterInterface* sink, CParameterInterface* origin, int32_t index);
  void Set(int32_t v);
  virtual void Invalid(bool valid);
  virtual const char* str();
  bool IsValid() const { return m_nValid != 0; }
  int32_t Get() const { return m_nValue; }

 protected:
  CParameterInterface* m_pSink = nullptr;
  CParameterInterface* m_pOrigin = nullptr;
  int32_t m_nIndex = -1;
  int32_t m_nValid = 0;
  int32_t m_nValue = 0;
  char m_acText[84] = {};
};

// The receive frequency (not in the database).
class CRDSValueLL {
 public:
  void Set(uint64_t v) { m_ullValue = v; m_nValid = 1; }
  void Invalid(bool valid) { m_nValid = valid ? 1 : 0; }
  bool IsValid() const { return m_nValid != 0; }
  uint64_t Get() const { return m_ullValue; }
  const char* str() const;

 private:
  int32_t m_nValid = 0;
  uint64_t m_ullValue = 0;
  mutable char m_acText[24] = {};
};

// A text assembled from pieces; characters not received read as '_'.
class CRDSString {
 public:
  using Setter = void (CParameterInterface::*)(DB_STRING, CParameterInterface*);
  static constexpr int32_t kMaxLength = 64;

  explicit CRDSString(int32_t length);
  virtual ~CRDSString() = default;
  void SetInterface(CParameterInterface* sink, CParameterInterface* origin, Setter setter);
  CRDSString& operator=(const char* text);
  // 1 when i is outside the text, else 0.
  virtual int32_t Set(int32_t i, char c);
  virtual void Clear();
  virtual const char* str();
  int32_t Length() const { return m_nLength; }

 protected:
  void Plain(char* out) const;
  virtual void CopyToDC();

  CParameterInterface* m_pSink = nullptr;
  CParameterInterface* m_pOrigin = nullptr;
  Setter m_pSetter = nullptr;
  int32_t m_nLength;
  uint32_t m_aValid[kMaxLength] = {};
  char m_acText[kMaxLength + 1] = {};
  char m_acOutput[kMaxLength + 1] = {};
};

// Group counters by type and version (index type + 16 x version).
class CCodeCounts {
 public:
  virtual ~CCodeCounts() = default;
  void Link(CParameterInterface* sink, CParameterInterface* origin) {
    m_pSink = sink;
    m_pOrigin = origin;
  }
  virtual const char* str() { return ""; }
  virtual void Init();
  void NewCode(int16_t type, int16_t version);
  uint32_t Count(int32_t i) const { return (i >= 0 && i < 32) ? m_aCount[i] : 0; }

 protected:
  CParameterInterface* m_pSink = nullptr;
  CParameterInterface* m_pOrigin = nullptr;
  uint32_t m_aCount[32] = {};
  uint32_t m_nLargest = 0;
};

class CRDSDecoder : public CSignalHandler {
 public:
  // The values, in the order the decoder keeps them.
  enum Value {
    V_DETECTOR, V_STEREO, V_ARI, V_SYNC, V_CI, V_COV, V_PRN, V_TP, V_PTY, V_TA, V_MS, V_PI, V_DI, V_COUNT
  };
  static constexpr int32_t kAfWords = 40;
  static constexpr int32_t kAfSets = 255;
  static constexpr int32_t kShiftLimit = 208;
  struct AfSet {
    uint32_t count;
    uint16_t word[kAfWords];
  };

  CRDSDecoder() = default;
  ~CRDSDecoder() override;
  CRDSDecoder(const CRDSDecoder&) = delete;
  CRDSDecoder& operator=(const CRDSDecoder&) = delete;

  virtual void Init();
  virtual void AddRawData(const int32_t* samples, int32_t count, int32_t flags);
  virtual void SetFrequency(uint64_t hz);
  void ClearAll();
  void ClearStatistics();
  // Where pushed values go (normally the data container) and whose change it is (the receiver).
  void SetDataContainer(CParameterInterface* sink) { m_pSink = sink; }
  void SetReceiver(CParameterInterface* origin) { m_pOrigin = origin; }

  // Read-outs for the pages and tests.
  CRDSValue* GetValue(Value v) const { return m_apValue[v]; }
  CRDSValue* GetAfSetCount() const { return m_pAfSetCount; }
  CRDSString* GetPS() const { return m_pPS; }
  CRDSString* GetRT() const { return m_pRT; }
  CCodeCounts* GetCounts() const { return m_pCounts; }
  const CRDSValueLL& GetFrequency() const { return m_Frequency; }
  int32_t StoredAfSets() const { return m_nAfSets; }
  const AfSet& GetAfSet(int32_t i) const { return m_aAfSets[i]; }
  bool IsSynchronised() const { return m_nSync != 0; }

  // Text of one AF code; `next` is the following code of the word (for LF/MF). Returns 1 when
  // `next` was used up, else 0.
  static int32_t CalcString(char* text, size_t size, uint8_t code, uint8_t next);

  static const uint16_t m_nParityCheck[26];   // rows of H, bit 9 = column 0
  static const uint16_t m_nSyndromsA[4];
  static const uint16_t m_nSyndromsB[4];
  static const int32_t m_nBiPhaseSynch[16];

 protected:
  virtual CRDSValue* MakeRDSValueInstance(Value which);
  virtual CRDSString* MakeRDSStringInstance(int32_t length);
  virtual CCodeCounts* MakeCodeCountsInstance();
  virtual void Decode(bool versionB);
  void OutputAltFreqs();
  void AppendAf(uint16_t word);
  void SetValue(Value v, int32_t x) { if (m_apValue[v] != nullptr) m_apValue[v]->Set(x); }
  uint32_t Bits(int32_t first, int32_t n) const;
  void TakeBit(int32_t d);
  void TestGroup();

  CParameterInterface* m_pSink = nullptr;
  CParameterInterface* m_pOrigin = nullptr;
  CRDSValueLL m_Frequency;
  int32_t m_nSync = 0, m_nShifts = 0, m_nPolarity = 0;
  int32_t m_aSample[5] = {};
  int32_t m_nSampleWrite = 0, m_nSampleRead = 0;
  int32_t m_nPrevBit = 0;
  uint8_t m_aBit[105] = {};
  int32_t m_nBitRead = 0, m_nBitWrite = 0;
  uint8_t m_aGroup[104] = {};
  CRDSValue* m_apValue[V_COUNT] = {};
  CRDSString* m_pPS = nullptr;
  int32_t m_nAfWords = 0;
  uint16_t m_aAfWord[kAfWords] = {};
  AfSet m_aAfSets[kAfSets] = {};
  int32_t m_nAfSets = 0;
  int32_t m_nAnnounced = 0;
  CRDSValue* m_pAfSetCount = nullptr;
  CRDSString* m_pRT = nullptr;
  int32_t m_nRtAB = -1;
  CCodeCounts* m_pCounts = nullptr;
};
