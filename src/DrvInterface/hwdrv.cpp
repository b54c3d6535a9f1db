/*
 * Carries receiver settings to the preselector, DSP, IF section and mainboard, and answers queries
 * about frequencies, temperatures, versions and time. Settings that affect gain go to their module
 * first and are then followed by TrackDSPValues, so the DSP works with values that match the new
 * signal path. Attenuator and RF mode changes are also framed by SignalInvalid before and
 * StartSettling after. A module pointer may be null, and the methods that use one check it first
 * and return an error code or a neutral value.
 */
#include "DrvInterface/hwdrv.h"

#include "DrvInterface/testresult.h"
#include "DrvModule/dsp/dspif.h"
#include "DrvModule/modpreselkz720.h"
#include "DrvModule/unit.h"
#include "Korvo/OS/tdr.h"
#include "board/hw.h"

// Looks up the mainboard here if it is not known yet, before the base class runs, so that the base
// step already finds m_pMainboard set. An existing pointer is kept, which makes repeated calls
// harmless to it.
long CHwDrv::InitRemoteIF(CHwDrvClient* rx) {
  if (m_pMainboard == nullptr && m_pUnit != nullptr)
    m_pMainboard = MainboardOpsOf(m_pUnit->pGetInstanceById(SLOT_MAINBOARD));
  return CHwDrvBase::InitRemoteIF(rx);
}

long CHwDrv::Init(CHwDrvClient* rx) { return CHwDrvDSP::Init(rx); }

// ---- settings with gain tracking --------------------------------------------------------------

long CHwDrv::SetAttenuator(int16_t att) {
  // The order of the two checks matters: without a preselector the result is 0, even if the DSP is
  // missing too.
  if (m_pPresel == nullptr) return 0;
  if (m_pDSP == nullptr) return kErrNoModule;
  // Must come before the hardware changes, so that the DSP is told before the level jumps.
  m_pDSP->SignalInvalid();
  m_pPresel->SetAttenuator(att);
  m_nAttenuator = att;
  // The old gain has to be saved before TrackDSPValues, because the AGC gets only the difference.
  // A gain going from 30 to 20 gives SetAGCAdjust(-10); an unchanged gain sends nothing.
  const long previous = m_nLastRxGain;
  TrackDSPValues();
  if (m_nLastRxGain != previous) m_pDSP->SetAGCAdjust(int16_t(m_nLastRxGain - previous));
  return m_pDSP->StartSettling();
}

long CHwDrv::SetRfMode(int16_t mode) {
  if (m_pPresel == nullptr) return 0;
  if (m_pDSP == nullptr) return kErrNoModule;
  // A mode the preselector does not know changes nothing anywhere.
  if (mode < 0 || mode > 2) return -1;
  m_pDSP->SignalInvalid();
  m_pPresel->SetRfMode(mode);
  // Mode 1 switches the amplifier on, modes 0 and 2 switch it off. The IF section is called
  // directly rather than through SetIFAmplifier of this class, which would run TrackDSPValues an
  // extra time.
  if (m_pIFSection) m_pIFSection->SetIFAmplifier(0, mode == 1);
  TrackDSPValues();
  return m_pDSP->StartSettling();
}

// The result is that of TrackDSPValues; what SetDemod returns is not passed on. The IF setters
// below work the same way.
long CHwDrv::SetDemodulation(long mode, uint32_t* a, uint32_t* b) {
  if (m_pDSP == nullptr) return kErrNoModule;
  m_pDSP->SetDemod(int32_t(mode), a, b);
  return TrackDSPValues();
}

long CHwDrv::SetIFAttenuation(long v) {
  if (m_pIFSection == nullptr) return kErrNoModule;
  m_pIFSection->SetIFAttenuation(v);
  return TrackDSPValues();
}

long CHwDrv::SetIFPreFilter(long v, bool on) {
  if (m_pIFSection == nullptr) return kErrNoModule;
  m_pIFSection->SetIFPreFilter(v, on);
  return TrackDSPValues();
}

long CHwDrv::SetIFAmplifier(long v, bool on) {
  if (m_pIFSection == nullptr) return kErrNoModule;
  m_pIFSection->SetIFAmplifier(v, on);
  return TrackDSPValues();
}

long CHwDrv::SetIFPanBandwidth(long bw) {
  if (m_pIFSection == nullptr) return kErrNoModule;
  m_pIFSection->SetIFPanBandwidth(uint32_t(bw));
  return TrackDSPValues();
}

// The argument is ignored. In wideband operation the gain is the conversion gain plus 60, so the
// default conversion gain of 0 gives 60; otherwise the last tracked gain is used.
long CHwDrv::TrackRxGain(long) {
  if (m_pDSP == nullptr) return kErrNoModule;
  ReapplyGainAndSquelch();
  long g = m_nWideband ? GetConversionGainIF2Output() + 60 : m_nLastRxGain;
  return m_pDSP->SetReceiverGain(int32_t(g));
}

// ---- forwarders -------------------------------------------------------------------------------

long CHwDrv::SetIFOutputNCO(uint32_t f) { return m_pIFSection ? m_pIFSection->SetIFOutputNCO(f) : kErrNoModule; }
long CHwDrv::SetSignalSourceState(long s) {
  return m_pIFSection ? m_pIFSection->SetSignalSourceState(s) : kErrNoModule;
}
long CHwDrv::SetDataBlockCountLength(uint32_t count, uint32_t length) {
  return m_pIFSection ? m_pIFSection->SetDataBlockCountLength(count, length) : kErrNoModule;
}
long CHwDrv::SetVideoOutput(long v) { return m_pDSP ? m_pDSP->SetVideoOutput(uint32_t(v)) : kErrNoModule; }
long CHwDrv::GetFirstTestBandwidth() { return m_pDSP ? m_pDSP->GetFirstTestBandwidth() : 0; }
long CHwDrv::GetNextTestBandwidth() { return m_pDSP ? m_pDSP->GetNextTestBandwidth() : 0; }
long CHwDrv::GetBlanking() { return m_pMainboard ? m_pMainboard->GetBlanking() : 0; }
long CHwDrv::GetMute() { return m_pMainboard ? m_pMainboard->GetMute() : 0; }
long CHwDrv::SetFpdpMode(int16_t m) { return m_pMainboard ? m_pMainboard->SetFpdpMode(m) : kErrNoModule; }
long CHwDrv::GetRemoteIFType() { return m_pRemoteIF ? m_pRemoteIF->GetRemoteIFType() : 0; }
const char* CHwDrv::GetRemoteIFName() { return m_pRemoteIF ? m_pRemoteIF->GetIFName() : nullptr; }
CUnit* CHwDrv::GetRemoteIFUnit() { return m_pRemoteIF ? m_pRemoteIF->GetUnit() : nullptr; }

// The mainboard gets only the low eight bits, the IF section the full number: 258 selects 2 on the
// mainboard and 258 as signal source. Only a missing IF section is reported as an error.
long CHwDrv::SetAntenna(long n) {
  if (m_pMainboard) m_pMainboard->SetAntenna(uint8_t(n & 255));
  return m_pIFSection ? m_pIFSection->SetSignalSourceID(n) : kErrNoModule;
}

long CHwDrv::SetFpdpOutputSelect(int16_t s) {
  if (m_pMainboard) m_pMainboard->SetFpdpOutputSelect(s);
  return m_pIFSection ? m_pIFSection->SetFpdpOutputSelect(s) : kErrNoModule;
}

const char* CHwDrv::GetHostname() { return m_pMainboard ? m_pMainboard->GetHostname() : nullptr; }
const char* CHwDrv::GetDeviceName() { return m_pMainboard ? m_pMainboard->GetDeviceName() : nullptr; }
uint32_t CHwDrv::GetSerialNumber() { return m_pMainboardOps ? m_pMainboardOps->GetBoardSerialNumber() : 0; }

// ---- test support -----------------------------------------------------------------------------

uint64_t CHwDrv::GetTestFreq(long* level) {
  // level is written without a check, so the caller must pass a valid pointer.
  if (m_pPresel == nullptr) {
    *level = 0;
    return 0;
  }
  // Starts at 0 so that a defined frequency is returned even if the preselector leaves it unset.
  uint64_t line = 0;
  m_pPresel->GetTestSpectrumLevel(m_nFrequency, &line, level);
  return line;
}

uint64_t CHwDrv::GetFirstTestFreq(long* level) {
  if (m_pPresel == nullptr) {
    *level = 0;
    return 0;
  }
  return m_pPresel->Get_First_TestFrequency(level);
}

uint64_t CHwDrv::GetNextTestFreq(long* level) {
  if (m_pPresel == nullptr) {
    *level = 0;
    return 0;
  }
  return m_pPresel->Get_Next_TestFrequency(level);
}

long CHwDrv::CheckForPreselectionError(CTestResult* r) {
  if (r == nullptr) return 0;
  // When the result object already says that everything failed, one general error is added and the
  // preselector is not asked for its own.
  if (r->GetAllNotOk()) {
    r->AddError(MODULE_ERROR_TYPE{37, 23, 0});
    return 1;
  }
  return m_pPresel != nullptr && m_pPresel->CheckForErrors(r) != 0 ? 1 : 0;
}

// ---- temperatures, versions, time -------------------------------------------------------------

long CHwDrv::GetMainTemperature() {
  // A missing mainboard gives a fixed 25 and leaves the stored readings alone.
  if (m_pMainboard == nullptr) return 25;
  // Refreshes all four stored readings, which GetTemperature then serves for indices 0 to 3.
  m_pMainboard->KZ720ReadTemperature(m_nTemperature);
  return m_nTemperature[3];
}

long CHwDrv::GetTemperature(long i) {
  if (i < 0 || i >= 8) return kNoTemperature;
  // Taken from the last GetMainTemperature call, without reading the sensor; the values are 0
  // until that has run.
  if (i < 4) return m_nTemperature[i];
  return GetNextTemperature(i);
}

long CHwDrv::GetSwVersion(long which, bool&, long& a, long& b, long& c, long& d, long& e) {
  switch (which) {
    case 1: {
      if (m_pDSP == nullptr) return 0;
      int32_t version = 0, date = 0;
      if (m_pDSP->GetCodeVersion(&version, &date) != 0) return 0;
      // One BCD byte each: version 0x0312 gives a = 3 and b = 12.
      a = BCD2Dec(uint8_t(version >> 8));
      b = BCD2Dec(uint8_t(version));
      // Without a date the version still counts as found, and c, d and e stay as the caller set
      // them.
      if (date <= 0) return 1;
      c = BCD2Dec(uint8_t(date)) + 1900;
      // The two-digit year is placed in 1990 to 2089: 97 stays 1997, while 05 first becomes 1905
      // and then 2005.
      if (c < 1990) c += 100;
      d = BCD2Dec(uint8_t(date >> 8));
      e = BCD2Dec(uint8_t(date >> 16));
      return 1;
    }
    case 2:
      if (m_pMainboard == nullptr) return 0;
      m_pMainboard->GetFPGAVersion(&a, &b, &c, &d, &e);
      return 1;
    case 3: {
      if (m_pMainboard == nullptr) return 0;
      uint16_t v = m_pMainboard->GetCPLDVersion();
      a = v >> 8;
      b = v & 0xFF;
      return 1;
    }
    case 4: {
      uint8_t v = hw::rd8(kBootFlashVersion);
      // A zero byte stands for 1.40. Larger values carry the tenths in the last digit: 25 gives a
      // = 2 and b = 50.
      if (v == 0) {
        a = 1;
        b = 40;
      } else if (v > 19) {
        a = v / 10;
        b = (v % 10) * 10;
      }
      return 1;
    }
    default: return 0;
  }
}

// The mainboard's time-stamp counter: the one clock of measured data, also of the IF and video
// streams and the binary protocol.
uint64_t CHwDrv::GetHRTime64() {
  bigtime t{};
  exTDR_ReadTimestamp(&t);
  return TDR_ToU64(t) * 1000;
}

long CHwDrv::SetHRTime64(uint64_t ns, bool, uint64_t, bool) {
  // Dividing first drops the fraction of a second: 2,500,000,000 ns becomes 2,000,000, the start
  // of second 2 in the counter's microseconds.
  const bigtime t = TDR_FromU64(ns / 1000000000ull * 1000000ull);
  for (int i = 0; i < 5; i++) {
    exTDR_ArmBigTime(t);
    exTDR_ArmBigTime(t);
    exTDR_SetBigTime(t);
  }
  return 1;
}

// ---- routing and overload ---------------------------------------------------------------------

long CHwDrv::SetDCSMatrix(const X_Y_MATRIX_TYPE<11, 11>* m) {
  if (m_pMainboard == nullptr || m == nullptr) return kErrNoModule;
  for (long o = 0; o < 11; o++) {
    bool any = false;
    for (long i = 0; i < 11; i++) {
      // Rows are outputs, columns inputs. If a row has several inputs set, each is sent in rising
      // order.
      if (m->Get(unsigned(o), unsigned(i)) == 0) continue;
      m_pMainboard->SetDCSOutPort(o, i, false);
      any = true;
    }
    // An output with no input is explicitly given -1, so it does not keep its earlier routing.
    if (!any) m_pMainboard->SetDCSOutPort(o, -1, false);
  }
  // Comes once, after all eleven outputs have been set.
  m_pMainboard->UpdateDCS();
  return 0;
}

long CHwDrv::CheckDriving(long level, long* inputLevel) {
  *inputLevel = level;
  if (m_pIFSection == nullptr || m_pDSP == nullptr) return 0;
  const long ovl = m_pIFSection->GetOverloadLevel();
  auto* dspif = dynamic_cast<CDSPIF*>(m_pDSP);
  const long in = dspif ? long(dspif->GetIFInputLevel()) : 0;
  long mg = 0;
  m_pDSP->GetModuleGain(&mg);
  // Below the overload level a negative result is given only when there is ample room: both the
  // level referred to the input and the IF level must be more than 60 under their limits. With in
  // 100 below ovl the result is -10.
  if (in < ovl) {
    long g = GetReceiverGain();
    long x = in - g + mg;
    if (x < level - 60 && in < ovl - 60) {
      *inputLevel = x;
      return (in - ovl) / 10;
    }
    return 0;
  }
  *inputLevel = in - GetReceiverGain() + mg;
  long q = (in - ovl) / 10;
  // At or above the overload level the result is at least 1: an excess of 25 gives 2, and an
  // excess of 5, which divides to 0, gives 1.
  return q > 0 ? q : 1;
}
