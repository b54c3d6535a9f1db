/*
 * Starts up, calibrates and queries the IF section with its DSP. Init fills the gain, filter and
 * level tables with defaults, lets module-data blocks replace them, and then has LoadDSP boot the
 * DSP and send part of these tables to it, so the tables must be final before the load. Afterwards
 * the same tables serve the gain calculation and the self-test, both of which work on the host
 * side. A failed load is kept in m_nLoadError and reported as a module error. The board variants
 * share this path and change a register write or the UPM programs.
 */
#include "DrvModule/dspifkz720.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "DrvInterface/testresult.h"
#include "DrvModule/dsp/dsp56k_images.h"
#include "OSLayer/timesrv.h"
#include "OSLayer/wait.h"
#include "board/hw.h"
#include "kernel/os.h"

using namespace moddata;

namespace {

// The IF and IF-panorama bandwidth selections in Hz, as the receiver's bandwidth converters
// hold them (selection = position).
constexpr int32_t kIfBw[] = {150,    300,    600,    1500,    2400,    6000,    9000,    12000,
                             15000,  30000,  50000,  120000,  150000,  250000,  300000,  500000,
                             800000, 1000000, 1250000, 1500000, 2000000, 5000000, 8000000, 10000000};
constexpr int32_t kIfPanBw[] = {10000,  25000,  50000,  100000,  150000,  256000,  300000,
                                400000, 600000, 800000, 1200000, 2400000, 4800000, 9600000};
constexpr int32_t kIfBwCount = int32_t(sizeof kIfBw / sizeof kIfBw[0]);

// Packs the two lowest decimal digits, one per nibble: 23 becomes 0x23. Higher digits are dropped.
uint32_t Bcd(int32_t v) { return uint32_t((v / 10) % 10) << 4 | uint32_t(v % 10); }

void Sleep(uint32_t us) {
  CWait w;
  w.Start(us);
  w.Wait();
}

}  // namespace

// ---- construction -------------------------------------------------------------------------------

CDSPIFKZ720::CDSPIFKZ720() {
  // The poll limits and the second boot wait are ten times the defaults of CModDSP56k.
  m_nFifoPoll = 1000000;
  m_nRxPoll = m_nTxPoll = m_nVectorPoll = m_nCommandPoll = 200000;
  m_nBootWait2 = 300000;
  m_nBootHandshake = dspimage::kHandshakeKZ720;
  m_nBootMask = dspimage::kHandshakeMaskKZ720;
  m_nBandwidth = 17;
  // Has no initializer in the class, and the destructor compares it with kNoTimer, so it must be
  // set here.
  m_nSpectrumTimer = CTimeSrv::kNoTimer;
  m_CommandTime.Start();
  m_TriggerTime.Start();
}

CDSPIFKZ720::~CDSPIFKZ720() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  // A timeout still pending must not outlive the object. The time server itself may already be
  // gone, hence the test of the pointer.
  if (m_nSpectrumTimer != CTimeSrv::kNoTimer && pTimeServer) pTimeServer->CancelTmo(m_nSpectrumTimer);
}

CModule* CDSPIFKZ720::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                                   MODULEDATA_IDENT_TYPE* ident) {
  return CreateNamedModule<CDSPIFKZ720>("IF SECTION", unit, bus, type, address, ident);
}

// The four factories use the same module name and differ in the class they build: Hw0 adds a step
// to Init, Hw4 and Hw5 bring their own UPM programs.
CModule* CDSPIFKZ720Hw0::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                                      MODULEDATA_IDENT_TYPE* ident) {
  return CreateNamedModule<CDSPIFKZ720Hw0>("IF SECTION", unit, bus, type, address, ident);
}

CModule* CDSPIFKZ720Hw4::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                                      MODULEDATA_IDENT_TYPE* ident) {
  return CreateNamedModule<CDSPIFKZ720Hw4>("IF SECTION", unit, bus, type, address, ident);
}

CModule* CDSPIFKZ720Hw5::CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                                      MODULEDATA_IDENT_TYPE* ident) {
  return CreateNamedModule<CDSPIFKZ720Hw5>("IF SECTION", unit, bus, type, address, ident);
}

// ---- bandwidth tables ---------------------------------------------------------------------------

int32_t CDSPIFKZ720::IfBandwidthHz(int32_t code) {
  return code >= 0 && code < kIfBwCount ? kIfBw[code] : 0;
}

int32_t CDSPIFKZ720::IfPanSpanHz(int32_t code) {
  return code >= 0 && code < int32_t(sizeof kIfPanBw / sizeof kIfPanBw[0]) ? kIfPanBw[code] : 0;
}

// ---- start-up and calibration -------------------------------------------------------------------

void CDSPIFKZ720::ApplyCalibration() {
  // Walks through the blocks of one type after another. Each block carries the index of the entry
  // it replaces, so entries without a block keep their defaults, and of two blocks with the same
  // index the later one wins.
  for (uint16_t type : {kBlockPreFilter, kBlockVarGain, kBlockLevel, kBlockStartup}) {
    int32_t off = 0;
    for (;;) {
      MODULEDATA_BLOCK_UNION* blk;
      int32_t at = ParseModuleData(type, off, &blk);
      // An empty block ends the search as well: with length 0 the offset would not move past it
      // and the loop could not end.
      if (at < 0 || !blk || blk->Length() == 0) break;
      off = at + blk->Length();
      const uint8_t* b = blk->Bytes();
      const uint16_t len = blk->Length();
      switch (type) {
        case kBlockPreFilter: {
          // This break leaves only the switch: a block too short for the fields read is skipped
          // and the search goes on behind it.
          if (len < 18) break;
          uint16_t i = Get16(b + 16);
          if (!(i & 0x8000) && i <= 3) m_aPreFilter[i].SetData(blk);
          break;
        }
        case kBlockVarGain: {
          if (len < 10) break;
          uint16_t i = Get16(b + 8);
          if (i < kVarGains) m_aVarGain[i].SetData(blk);
          break;
        }
        case kBlockLevel: {
          if (len < 16) break;
          uint16_t i = Get16(b + 8);
          if (i > 1) break;
          int32_t slope = GetS16(b + 14);
          m_aLevelSlope[i] = slope;
          // Intercept of a line through a reference point, with the slope in ten-thousandths.
          // Words of 40 at byte 10 and 100 at byte 12 with slope 4296 give 400 - 429600 / 10000 =
          // 400 - 42 = 358.
          m_aLevelOffset[i] = 10 * GetS16(b + 10) - (GetS16(b + 12) * slope) / 10000;
          break;
        }
        // Only kBlockStartup gets here, since the outer loop supplies no other type.
        default: {
          if (len < 14) break;
          uint16_t i = Get16(b + 8);
          if (i > 4) break;
          m_aStartup2[i] = int16_t(10 * GetS16(b + 10));
          m_aStartup[i] = GetS16(b + 12);
          break;
        }
      }
    }
  }
}

int32_t CDSPIFKZ720::Init() {
  CDSPIF::Init();
  static constexpr uint32_t kRange[4][2] = {{2500000, 10000000}, {700000, 2500000}, {100000, 700000}, {0, 100000}};
  for (int i = 0; i < kPreFilters; ++i) m_aPreFilter[i].SetDefault(kRange[i][0], kRange[i][1], 72, 0, 0);
  static const int16_t kAmp1[2] = {0, -30}, kAmp2[2] = {0, -60};
  m_aVarGain[0].SetDefault(160, 1050, 0, 1, 2, kAmp1);
  m_aVarGain[1].SetDefault(210, 880, 0, 1, 2, kAmp2);
  int16_t steps[32], zeros[32] = {};
  for (int k = 0; k < 32; ++k) steps[k] = int16_t(-10 * k);
  steps[17] = -179;
  // Gains 2 to 5 and 6 to 9 are the two sets of four tables that LoadDSP sends to the DSP.
  for (int i = 2; i <= 5; ++i) m_aVarGain[i].SetDefault(0, 910, 0, 1, 32, steps);
  for (int i = 6; i <= 9; ++i) m_aVarGain[i].SetDefault(0, 910, 0, 1, 32, zeros);
  m_aLevelOffset[0] = 395;
  m_aLevelOffset[1] = 228;
  m_aLevelSlope[0] = 4296;
  m_aLevelSlope[1] = 4055;
  m_aStartup[0] = 1320;
  m_aStartup[1] = 1452;
  // Must stay between the defaults, which it overwrites entry by entry, and the load below, which
  // sends the result to the DSP.
  if (IsEEPromAvailable()) ApplyCalibration();

  // The arguments are ignored; LoadDSP chooses the image.
  m_nLoadError = Init(nullptr, 0, 0, 0);
  if (m_nLoadError != 0) {
    // an IF section without its program measures nothing: reported through the module error
    os::log("IF SECTION: DSP program not started (0x%X)", unsigned(m_nLoadError));
    SetDefective(true);
  }
  // A single tap of 1 with the others 0 leaves the signal unshaped.
  const CComplex taps[6] = {{1.0, 0.0}, {}, {}, {}, {}, {}};
  SetEqualizer(23, taps, 6, 0.0);
  // Writes the whole register, leaving just kCtlReplayOff set. Bits such as kCtlDither have to be
  // set after this, or they would be lost.
  hw::wr32(kFPGAControl, 2);
  SetIFDither(true);
  hw::wr32(kFPGATvNco, TvNcoWord(0));
  return m_nLoadError;
}

int32_t CDSPIFKZ720Hw0::Init() {
  hw::wr32(kFPGAHw0, 1);
  return CDSPIFKZ720::Init();
}

int32_t CDSPIFKZ720::Init(const uint32_t*, uint32_t, uint32_t, uint32_t) {
  Open(0);
  DspReset();
  return LoadDSP();
}

// Two stages: DspBoot brings in the small first program, then DspLoad transfers the main one. The
// start values follow as a plain sequence of 3 + 2 * 4 * (2 + 32) = 275 words. Their meaning lies
// in their position, so order and number must not change without the DSP program.
int32_t CDSPIFKZ720::LoadDSP() {
  int32_t r = DspBoot(kz720ifb_tasking(), kz720ifb_tasking_size);
  if (r != 0) return r;
  if (m_pProgram) r = DspLoad(m_pProgram, m_nProgramLen);
  else r = DspLoad(if_dsp_main(), if_dsp_main_size);
  if (r != 0) return r;
  Sleep(5000);
  // Widening to 32 bits first keeps the sign, then the mask cuts to the DSP's 24-bit word: -10 is
  // sent as 0xFFFFF6.
  DspWriteTX(uint32_t(int32_t(m_aStartup[0])) & 0xFFFFFF);
  DspWriteTX(uint32_t(int32_t(m_aStartup[1])) & 0xFFFFFF);
  DspWriteTX(uint32_t(m_aLevelSlope[1]) & 0xFFFFFF);
  for (int set = 0; set < 2; ++set) {
    for (int i = 0; i < 4; ++i) {
      // Set 1, table 2 is gain 2 + 4 + 2 = 8. The DSP is told the table number within the set and
      // the length before the entries.
      const CVarGain& g = m_aVarGain[2 + 4 * set + i];
      DspWriteTX(uint32_t(i));
      DspWriteTX(32);
      for (int k = 0; k < 32; ++k) {
        int32_t v = int16_t(g.m_aTable[k]);
        // The tables are sent once, so they are corrected for a fixed 25 degrees instead of
        // m_nTemperature. With reference 20 and coefficient 4000 the correction is 5 * 4000 /
        // 10000 = 2.
        if (g.m_nCoeff != 0) v += (25 - g.m_nRef) * g.m_nCoeff / 10000;
        DspWriteTX(uint32_t(v) & 0xFFFFFF);
      }
    }
  }
  Sleep(200000);
  SetIFAmplifier(0, false);
  return SetIFAmplifier(1, false);
}

MODULE_ERROR_TYPE CDSPIFKZ720::GetModuleError() {
  // 59 "Component failure", 35 "IF Section defective"
  if (m_bDefective || m_nLoadError != 0) return MODULE_ERROR_TYPE{59, 35, 0};
  return MODULE_ERROR_TYPE{0, 0, 0};
}

int32_t CDSPIFKZ720::MeasureTestpoint(int32_t tp) {
  if (tp < 0 || tp > 7) return 0;
  // The lowest four bits of the reading are dropped before the conversion to millivolts.
  return Raw2mV(int32_t(ReadMAX192_147(41, uint8_t(tp)) >> 4));
}

int32_t CDSPIFKZ720::CheckForErrors(CTestResult* r) {
  // A pre-filter is defective when every self-test row within its pass band failed
  // (98 bypass, 99 3 MHz, 100 800 kHz, 101 120 kHz).
  if (r == nullptr) return 0;
  // A flag, not a count: it stays 1 however many filters are reported.
  int32_t added = 0;
  for (int32_t k = 0; k < kPreFilters; ++k) {
    if (r->GetBwRangeNotOk(m_aPreFilter[k].m_nLow, m_aPreFilter[k].m_nHigh)) {
      r->AddError(MODULE_ERROR_TYPE{37, 98 + k, 0});
      added = 1;
    }
  }
  return added;
}

int32_t CDSPIFKZ720::GetFirstTestBandwidth() {
  m_nTestBwStep = 0;
  return GetNextTestBandwidth();
}

// Gives one bandwidth per pre-filter, then 0 as the end mark. Step 0 is the second-widest
// selection, 8 MHz; the others take the widest selection strictly below the filter's upper limit.
// With the default limits the sequence is 8000000, 2000000, 500000, 50000, 0. For 2500000 the
// search stops at 5000000 and steps back to 2000000.
int32_t CDSPIFKZ720::GetNextTestBandwidth() {
  int32_t step = m_nTestBwStep;
  if (step >= 4) return 0;
  m_nTestBwStep++;
  if (step == 0) return kIfBw[kIfBwCount - 2];
  uint32_t limit = m_aPreFilter[step].m_nHigh;
  int32_t e = 0;
  while (e < kIfBwCount && uint32_t(kIfBw[e]) < limit) ++e;
  if (e >= kIfBwCount) return kIfBw[kIfBwCount - 1];
  return kIfBw[e > 0 ? e - 1 : 0];
}

int32_t CDSPIFKZ720::GetCodeVersion(int32_t* version, int32_t* date) {
  // Cleared first, so that a caller sees zeros when the DSP is busy.
  if (version) *version = 0;
  if (date) *date = 0;
  // a DSP that does not answer is reported, not taken for version 0
  if (int32_t r = Busy()) return r;
  int32_t r = CModDSP56kVN460::GetCodeVersion(version, date);
  if (r != 0) return r;
  // The date comes from the constants of the built-in image and replaces what the base class
  // stored: day in bits 16 to 23, month in 8 to 15, year in 0 to 7, all BCD.
  if (date)
    *date = int32_t(Bcd(if_dsp_main_genday) << 16 | Bcd(if_dsp_main_genmonth) << 8 | Bcd(if_dsp_main_genyear % 100));
  return 0;
}

int32_t CDSPIFKZ720::InterpretOffset(uint32_t w) { return Sext24(w); }

// ---- gain and temperature -----------------------------------------------------------------------

int32_t CDSPIFKZ720::AmplifierPart(int gain, int entry) const {
  // Only the lowest bit of entry counts, choosing one of two table values. The temperature drift
  // is added in ten-thousandths per degree: 10 degrees above the reference with coefficient -2000
  // gives -2.
  const CVarGain& g = m_aVarGain[gain];
  int32_t v = int16_t(g.m_aTable[entry & 1]);
  if (g.m_nCoeff != 0) v += (m_nTemperature - g.m_nRef) * g.m_nCoeff / 10000;
  return v;
}

int32_t CDSPIFKZ720::GetModuleGain(long* gain) {
  int32_t a = AmplifierPart(0, int(m_nAmp1Off));
  int32_t b = AmplifierPart(1, int(m_nAmp2Off));
  int32_t p = 0;
  // The pre-filter table has one entry per degree from -40 on, so 25 degrees is entry 65. Outside
  // the table the filter contributes 0.
  int32_t i = m_nTemperature + 40;
  if (m_nPreFilter >= 0 && m_nPreFilter < kPreFilters && i >= 0 && i < CIFPreFilter::kEntries)
    p = m_aPreFilter[m_nPreFilter].m_aTable[i];
  if (gain) *gain = a + b + p;
  return 0;
}

int32_t CDSPIFKZ720::GetModuleGain_FromFreq(long* gain, uint64_t) { return GetModuleGain(gain); }

void CDSPIFKZ720::SetTemperature(int32_t t) {
  m_nTemperature = t;
  // The bit is set from 20 degrees downwards on hardware code 102 and cleared in every other case.
  if (t < 21 && GetHwCode() == 102) hw::set32(kFPGAControl, kCtlLowTemp);
  else hw::clr32(kFPGAControl, kCtlLowTemp);
}

// ---- board variants -----------------------------------------------------------------------------

// The Hw4 and Hw5 boards time the write cycle (and Hw5 the read cycle) of the host port
// otherwise than the DSP's default programs.
const CModDSP56k::UpmProgram CDSPIFKZ720Hw4::m_cUPMBootHw4 =
    Patched(m_cUPMBoot, {{25, 0x0CFBFC00}, {26, 0x00F3FC00}});
const CModDSP56k::UpmProgram CDSPIFKZ720Hw4::m_cUPMRdWrHw4 =
    Patched(m_cUPMRdWr, {{25, 0x0CFBFC00}, {26, 0x00F3FC00}, {27, 0x03F7FC04}});
const CModDSP56k::UpmProgram CDSPIFKZ720Hw5::m_cUPMBootHw5 =
    Patched(m_cUPMBoot, {{25, 0x0CFBEC00}, {26, 0x00F3CC00}});
// Compared with Hw4, word 3 is replaced too; it is the one for the read cycle.
const CModDSP56k::UpmProgram CDSPIFKZ720Hw5::m_cUPMRdWrHw5 =
    Patched(m_cUPMRdWr, {{3, 0x0FFDFC04}, {25, 0x0CFBEC00}, {26, 0x00F3CC00}, {27, 0x03F7DC04}});

CDSPIFKZ720Hw4::CDSPIFKZ720Hw4() {
  // Swapped in the constructor, thus before Init opens and boots the DSP. The arrays are static,
  // so the pointers stay valid.
  m_pUPMBoot = m_cUPMBootHw4.data();
  m_pUPMRdWr = m_cUPMRdWrHw4.data();
}

CDSPIFKZ720Hw5::CDSPIFKZ720Hw5() {
  m_pUPMBoot = m_cUPMBootHw5.data();
  m_pUPMRdWr = m_cUPMRdWrHw5.data();
}
