/*
 * Drives the receiver by spreading each setting over the DSP, RF converter, synthesizer and
 * preselector, and by gathering gains, temperatures and faults back from them. Init must run
 * first, since it looks up module pointers the other methods use; a missing module is skipped or
 * reported as kErrNoModule. A change that disturbs the signal, such as a new frequency or IF2
 * filter, marks the DSP's signal invalid, programs the modules and then starts the DSP's settling.
 * The last frequency is kept, so that a synthesizer mode change can tune to it again.
 */
#include "DrvInterface/hwdrvkz720.h"

#include "DrvInterface/testresult.h"
#include "DrvModule/modpreselkz720.h"
#include "DrvModule/synrfc1.h"
#include "DrvModule/synrfc2.h"
#include "DrvModule/unit.h"
#include "OSLayer/wait.h"

namespace {
// Keeps the first error of a sequence of module results.
inline void Keep(long& first, long r) {
  if (first == 0 && r != 0) first = r;
}
}  // namespace

long CHwDrvKZ720::Init(CHwDrvClient* rx) {
  if (m_pUnit == nullptr) return kErrNoModule;
  m_pSynthPath = dynamic_cast<CModRFPath*>(m_pUnit->pGetInstanceById(SLOT_SYNTHESIZER));
  m_pRFConvPath = dynamic_cast<CModRFPath*>(m_pUnit->pGetInstanceById(SLOT_RFCONVERTER));
  m_pSynth = dynamic_cast<CSynRfc1*>(m_pSynthPath);
  m_pRFConv = dynamic_cast<CSynRfc2*>(m_pRFConvPath);
  if (m_pIFSection == nullptr)
    m_pIFSection = IFSectionOpsOf(m_pUnit->pGetInstanceById(SLOT_IFSECTION));
  m_pPresel = dynamic_cast<CModPreselKZ720*>(m_pUnit->pGetInstanceById(SLOT_PRESELECTOR));
  long first = CHwDrv::Init(rx);

  uint32_t slot = 0;
  const int32_t n = m_pUnit->GetInstanceCount();
  for (int32_t i = 0; i < n; i++) {
    // Walk by index: a module's Init may itself look through the unit's instances.
    CModule* m = m_pUnit->pGetFirstInstance(&slot);
    // For i = 2 the walk restarts at the first instance and steps twice, so slot ends up naming
    // the third one.
    for (int32_t k = 0; k < i && m != nullptr; k++) m = m_pUnit->pGetNextInstance(&slot);
    if (m == nullptr || slot == SLOT_MAINBOARD) continue;
    m->Init();  // results differ by module (the synthesizer's asks for settling)
    if (rx) rx->InitCallback(m, slot);
  }
  // The links between modules are made after the loop has initialised them.
  if (m_pSynth && m_pMainboard) m_pSynth->SetSweepTimer(m_pMainboard->GetSweepTimer());
  if (m_pPresel) m_pPresel->SetTestSpectrum(m_pSynth ? m_pSynth->GetTestSpectrum() : nullptr);
  m_pUnit->InitTestpointPreconditions();
  // Checked last, so that the modules which are fitted still get initialised. An earlier error
  // wins, and a missing preselector is no error.
  if (first == 0 && (m_pSynthPath == nullptr || m_pRFConvPath == nullptr || m_pDSP == nullptr)) first = kErrNoModule;
  return first;
}

// With fast set, the DSP is neither marked invalid nor made to settle, unless the synthesizer asks
// for it.
long CHwDrvKZ720::SetFrequency(uint64_t f, bool fast) {
  long first = 0;
  if (m_pMainboard) m_pMainboard->SetFChange(true);
  if (!fast && m_pDSP) m_pDSP->SignalInvalid();
  if (m_pDSP) Keep(first, m_pDSP->SetFrequency(f));
  if (m_pRFConvPath) Keep(first, m_pRFConvPath->SetFrequency(f));
  // A nonzero result is a request here and not an error, so it does not go through Keep.
  if (m_pSynthPath && m_pSynthPath->SetFrequency(f) != 0) {
    // The synthesizer asks for the IF DSP's settling.
    fast = false;
    if (m_pDSP) m_pDSP->SignalInvalid();
  }
  if (m_pRFConv) m_pRFConv->StartSettling();
  if (m_pPresel) Keep(first, m_pPresel->SetFrequency(f));
  // Stored even when a module reported an error; SetSynthMode tunes to this value again.
  m_nFrequency = f;
  Keep(first, TrackDSPValues());
  // The mainboard's change flag stays set until this wait returns, and the DSP's settling starts
  // only after that.
  if (m_pRFConvPath) m_pRFConvPath->WaitForSettling();
  if (m_pMainboard) m_pMainboard->SetFChange(false);
  if (!fast && m_pDSP) m_pDSP->StartSettling();
  if (first == 0 && (m_pDSP == nullptr || m_pRFConvPath == nullptr || m_pSynthPath == nullptr)) first = kErrNoModule;
  return first;
}

long CHwDrvKZ720::SetSynthMode(int16_t mode) {
  if (m_pSynth == nullptr) return kErrNoModule;
  // An unchanged mode returns before the DSP's signal is marked invalid, so a repeated call costs
  // no settling.
  if (m_pSynth->GetMode() == mode) return 0;
  if (m_pDSP) m_pDSP->SignalInvalid();
  m_pSynth->SetMode(mode);
  if (m_pRFConv) m_pRFConv->SetMode(mode);
  // Retuning with fast off programs all modules for the new mode and ends by starting the DSP's
  // settling.
  return SetFrequency(m_nFrequency, false);
}

long CHwDrvKZ720::SetRefExt(long ext) {
  if (m_pSynth == nullptr) return kErrNoModule;
  // The sense is inverted: ext = 0 passes 1 to SetRef, any other value passes 0.
  return m_pSynth->SetRef(ext == 0 ? 1 : 0);
}

long CHwDrvKZ720::GetReceiverGain() {
  long sum = 0, g = 0;
  // A module that is missing or whose query returns nonzero counts as gain 0, so the sum is always
  // delivered.
  if (m_pDSP && m_pDSP->GetModuleGain(&g) == 0) sum += g;
  g = 0;
  sum += GetConversionGainIF2Output();
  m_nLastRxGain = sum;
  return sum;
}

// The gain of the path without the DSP; GetReceiverGain and GetTestLevel add the DSP's share
// themselves.
long CHwDrvKZ720::GetConversionGainIF2Output() {
  long sum = 0, g = 0;
  if (m_pRFConvPath && m_pRFConvPath->GetModuleGain(&g) == 0) sum += g;
  g = 0;
  if (m_pSynthPath && m_pSynthPath->GetModuleGain(&g) == 0) sum += g;
  g = 0;
  if (m_pPresel && m_pPresel->GetModuleGain(&g) == 0) sum += g;
  return sum;
}

long CHwDrvKZ720::GetReceiverNoiseFigure() {
  // The preselector's figure stands alone when one is fitted and is not added to the
  // synthesizer's.
  if (m_pPresel) return m_pPresel->GetNoiseFigure();
  return m_pSynthPath ? m_pSynthPath->GetNoiseFigure() : 0;
}

long CHwDrvKZ720::SetTemperature(long t) {
  if (m_pDSP) m_pDSP->SetTemperature(int32_t(t));
  if (m_pSynthPath) m_pSynthPath->SetTemperature(int32_t(t));
  if (m_pRFConvPath) m_pRFConvPath->SetTemperature(int32_t(t));
  if (m_pPresel) m_pPresel->SetTemperature(int32_t(t));
  return TrackDSPValues();
}

long CHwDrvKZ720::SetWideband(long mode) {
  // Only 1 turns on the converter's IF2 output and LO3. The preselector gets the mode itself: for
  // mode 2 the first two are switched off while it still receives 2.
  m_nWideband = mode == 1 ? 1 : 0;
  if (m_pRFConv) m_pRFConv->SetIF2Output(m_nWideband != 0);
  if (m_pSynth) m_pSynth->Enable_LO3(m_nWideband != 0);
  if (m_pPresel) m_pPresel->SetBroadband(int16_t(mode));
  return TrackDSPValues();
}

long CHwDrvKZ720::SetIF2Filter(long f) {
  if (m_pDSP == nullptr || m_pRFConv == nullptr) return kErrNoModule;
  // Marked invalid before the filter changes, so that the DSP's signal does not count as valid
  // until it has settled again.
  m_pDSP->SignalInvalid();
  m_pRFConv->SetIF2BwSelect(int32_t(f));
  TrackDSPValues();
  return m_pDSP->StartSettling();
}

long CHwDrvKZ720::SetRFConvAtt(long a) {
  if (m_pDSP == nullptr || m_pRFConv == nullptr) return kErrNoModule;
  m_pDSP->SignalInvalid();
  m_pRFConv->SetStepAtt(int16_t(a));
  TrackDSPValues();
  return m_pDSP->StartSettling();
}

long CHwDrvKZ720::SetTVStandard(int16_t s) {
  return m_pIFSection ? m_pIFSection->SetTVStandard(s) : kErrNoModule;
}

long CHwDrvKZ720::SetCalOCXOVal(long v) { return m_pSynth ? m_pSynth->SetCalOCXOVal(int32_t(v)) : kErrNoModule; }

long CHwDrvKZ720::SetCalOCXOStore(long year, long month, long day) {
  return m_pSynth ? m_pSynth->SetCalOCXOStore(int32_t(year), int32_t(month), int32_t(day)) : kErrNoModule;
}

long CHwDrvKZ720::GetCalOCXOValues(long* v, long* y, long* m, long* d) {
  if (m_pSynth == nullptr) return kErrNoModule;
  m_pSynth->GetCalOCXOValues(v, y, m, d);
  return 0;
}

long CHwDrvKZ720::GetNextTemperature(long i) {
  switch (i) {
    case 4: return m_pRFConvPath ? m_pRFConvPath->GetTemperature() : kNoTemperature;
    case 5: return m_pSynthPath ? m_pSynthPath->GetTemperature() : kNoTemperature;
    case 6: return m_pPresel ? m_pPresel->GetTemperature() : kNoTemperature;
    // The OCXO sensor is read through the synthesizer's own class, so index 5 can deliver a value
    // while 7 has none.
    case 7: return m_pSynth ? m_pSynth->GetOCXOTemperature() : kNoTemperature;
    default: return kNoTemperature;
  }
}

uint64_t CHwDrvKZ720::Get_Next_SweepLimit(uint64_t f, uint32_t* time) {
  uint32_t t = 0;
  // Without a synthesizer, limit and time start at 0. CheckNextSweepLimit then gets both modules'
  // pairs when a preselector is fitted. The caller's time pointer must not be null.
  uint64_t limit = m_pSynth ? m_pSynth->Get_Next_SweepLimit(f, &t) : 0;
  if (m_pPresel) {
    uint32_t pt = 0;
    uint64_t plimit = m_pPresel->Get_Next_SweepLimit(f, &pt);
    CheckNextSweepLimit(limit, t, plimit, pt);
  }
  *time = t;
  return limit;
}

long CHwDrvKZ720::GetTestLevel() {
  if (m_pDSP == nullptr) return 2000;
  int32_t level = 2000;
  // 2000 stands for no level: this result code is mapped to it, and it is returned without gain
  // correction.
  if (m_pDSP->GetLevel(&level) == 0x810000) level = 2000;
  if (level == 2000) return 2000;
  long g = 0, sum = 0;
  if (m_pDSP->GetModuleGain(&g) == 0) sum += g;
  // Refers the DSP's level back to the input: level 500 with DSP gain 100 and conversion gain 50
  // gives 350.
  return level - (sum + GetConversionGainIF2Output());
}

long CHwDrvKZ720::CheckForSignalPathError(CTestResult* r) {
  if (r == nullptr) return 0;
  // When no row passes, one general error is recorded and no module is asked. Otherwise the DSP,
  // RF converter and synthesizer are asked in turn, and the first to report a fault ends the
  // search.
  if (r->GetAllNotOk()) {
    r->AddError(MODULE_ERROR_TYPE{37, 23, 0});
    return 1;
  }
  if (m_pDSP && m_pDSP->CheckForErrors(r)) return 1;
  if (m_pRFConvPath && m_pRFConvPath->CheckForErrors(r)) return 1;
  if (m_pSynthPath && m_pSynthPath->CheckForErrors(r)) return 1;
  return 0;
}

// ---- test generator ---------------------------------------------------------------------------

void CHwDrvKZ720::CombOff() {
  static const uint8_t a[4] = {0x00, 0x00, 0x17, 0x01}, b[4] = {0x00, 0x00, 0x00, 0x0F};
  m_pSynth->WriteDev(CSynRfc1::OFF_COMB, a, 4, m_pSynth->m_nSynClock);
  m_pSynth->WriteDev(CSynRfc1::OFF_COMB, b, 4, m_pSynth->m_nSynClock);
  // The mask clears bits 13 and 14 and keeps the rest. The callers have already checked m_pSynth
  // for null.
  m_pSynth->PutCtrl(uint16_t(m_pSynth->m_nCtrl & 0x9FFF), m_pSynth->m_nSynClock, true);
}

// k indexes both comb tables and is not checked here; the callers pass 1 or 6.
void CHwDrvKZ720::CombOn(int k) {
  static const uint8_t a[4] = {0x00, 0x00, 0x1F, 0x01}, b[4] = {0x00, 0x00, 0x00, 0x0F};
  const uint32_t fine = CSynRfc1::m_nFineCombTab[k], cpld = CSynRfc1::m_nFineCombTabCPLD[k];
  // Most significant byte first: 0x12345678 goes out as 12 34 56 78.
  const uint8_t c[4] = {uint8_t(fine >> 24), uint8_t(fine >> 16), uint8_t(fine >> 8), uint8_t(fine)};
  const uint8_t d[2] = {uint8_t(cpld >> 8), uint8_t(cpld)};
  m_pSynth->WriteDev(CSynRfc1::OFF_COMB, a, 4, m_pSynth->m_nSynClock);
  m_pSynth->WriteDev(CSynRfc1::OFF_COMB, b, 4, m_pSynth->m_nSynClock);
  m_pSynth->WriteDev(CSynRfc1::OFF_COMB, c, 4, m_pSynth->m_nSynClock);
  m_pSynth->WriteDev(CSynRfc1::OFF_COMBDIV, d, 2, m_pSynth->m_nSynClock);
  // Bit 13 is cleared and bit 14 set, whatever state they had before.
  m_pSynth->PutCtrl(uint16_t((m_pSynth->m_nCtrl & 0x9FFF) | 0x4000), m_pSynth->m_nSynClock, true);
}

void CHwDrvKZ720::ToneOn() {
  m_pSynth->SetDepend(m_pSynth->GetDepend() | kDepTone);
  // Bits 8 and 9 form one field: both are cleared, then bit 8 alone is set.
  m_pSynth->PutCtrl(uint16_t((m_pSynth->m_nCtrl & 0xFCFF) | 0x0100), m_pSynth->m_nSynClock);
}

void CHwDrvKZ720::ToneOff() {
  m_pSynth->SetDepend(m_pSynth->GetDepend() & ~kDepTone);
  m_pSynth->PutCtrl(uint16_t(m_pSynth->m_nCtrl & 0xFCFF), m_pSynth->m_nSynClock);
}

// Expects the generator to be programmed already. It connects the preselector to the test spectrum
// and waits 100000 µs before testing; without a preselector it returns 1.
long CHwDrvKZ720::AfterGenerator() {
  if (m_pPresel == nullptr) return 1;
  m_pPresel->Switch_Presel_Testspectrum(1);
  CWait w;
  w.Start(kTestGenWaitUs);
  w.Wait();
  return m_pPresel->TestTestgenerator();
}

long CHwDrvKZ720::TestGeneratorOn(bool comb) {
  if (m_pSynth == nullptr) return kErrNoModule;
  if (comb) {
    // Comb and tone exclude each other, so the other source is switched off first.
    ToneOff();
    CombOn(6);
  } else {
    CombOff();
    ToneOn();
  }
  return AfterGenerator();
}

long CHwDrvKZ720::TestGeneratorComb() {
  if (m_pSynth == nullptr) return kErrNoModule;
  ToneOff();
  CombOn(1);
  return AfterGenerator();
}

long CHwDrvKZ720::TestGeneratorOff() {
  if (m_pSynth == nullptr) return kErrNoModule;
  CombOff();
  ToneOff();
  if (m_pPresel) m_pPresel->Switch_Presel_Testspectrum(0);
  return 0;
}
