// Selective-call decoder: the IF DSP delivers, per time slot, the energy of every channel of six
// filter banks (and DCS code numbers directly); the decoder keeps a 256-slot history per bank,
// finds tones that stand out for a mode's duration, maps tone combinations to digits, assembles
// numbers, settles conflicts between modes sharing tones and reports each complete number.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"

class CDataContainer;

struct SelcallConfType {
  int32_t type;               // bank 0..5; 7: code numbers (DCS)
  char name[12];
  int32_t channels[64];       // bank channel per tone position, -1 ends
  int32_t digitMap[104];      // digit per combination index, -1 repeat tone
  int32_t groupWeight[64];
  SelcallConfType* related[14];
  int32_t minDuration, maxDuration, minDigits, maxGap, tonesPerDigit;
  double levelFactor;
  int32_t endEachDigit;
  // decoding state
  int32_t lastDigit, digitCount, complete, gap;
  int32_t digits[30];
  int32_t readSlot;
  int32_t lastSet[64];
  int32_t lastSetSize;
  double toneLevel;
};

class CSelcallDecoder : public CSignalHandler {
 public:
  static constexpr int32_t kSlots = 256;
  static constexpr int32_t kBanks = 6;
  static constexpr int32_t kChannels = 80;
  static constexpr int32_t kModes = 13;
  static constexpr int32_t kMaxDigits = 30;
  static constexpr int32_t kMaxCodes = 64;   // values of a code-number record that are looked at

  struct TONE_TIME_BUFFER_TYPE {
    int32_t writeSlot;
    double mean[kSlots], max[kSlots], noise[kSlots], peak[kSlots];
    float magnitude[kChannels][kSlots];
  };

  CSelcallDecoder();
  ~CSelcallDecoder() override;
  CSelcallDecoder(const CSelcallDecoder&) = delete;
  CSelcallDecoder& operator=(const CSelcallDecoder&) = delete;

  virtual void Init() {}
  virtual void AddRawData(const int32_t* words, int32_t count);
  virtual void SetFrequency(uint64_t hz);
  void SetDataContainer(CDataContainer* dc) { m_pDataContainer = dc; }
  void SetReceiver(void* rx) { m_pReceiver = rx; }
  void ClearAll();
  const SelcallConfType& Mode(int32_t i) const { return m_aModes[i]; }

 protected:
  // Reports a complete number (to the data container).
  virtual void Output(int32_t mode, SelcallConfType* row);
  void AddSlot(TONE_TIME_BUFFER_TYPE* bank, int32_t scale, const int32_t* values, int32_t n, double meanOthers,
               double maxOthers);
  void CalculateSelcall(SelcallConfType* row);
  void OutputNumbers();
  void EndOfNumber();
  static void EndOfNumber(SelcallConfType* row);
  // Positions of the tones active at a slot; returns their count.
  int32_t CheckActive(const TONE_TIME_BUFFER_TYPE* bank, const int32_t* channels, int32_t slot, int32_t* out,
                      double factor, double minimum) const;
  bool CheckGroup(const SelcallConfType* row, const int32_t* active, int32_t n) const;
  static int32_t IncTimeIndex(int32_t i, int32_t n) { return (i + n) & (kSlots - 1); }
  static int32_t DecTimeIndex(int32_t i, int32_t n) { return (i - n) & (kSlots - 1); }
  void CodeRecord(const int32_t* values, int32_t n);

  CDataContainer* m_pDataContainer = nullptr;
  void* m_pReceiver = nullptr;
  TONE_TIME_BUFFER_TYPE* m_apBank[kBanks] = {};
  int32_t m_aActive[64] = {};
  SelcallConfType m_aModes[kModes];
};
