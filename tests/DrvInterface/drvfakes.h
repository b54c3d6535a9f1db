// Test doubles for the driver interface: an IF section, a mainboard and signal-path modules
// that write what they are asked into one shared log, so that tests see the order of calls
// across modules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DrvInterface/drvmodules.h"
#include "DrvInterface/hwdrvkz720.h"
#include "DrvModule/dsp/moddsp56k.h"
#include "DrvModule/dsp/nulldsp.h"
#include "DrvModule/modpreselkz720.h"
#include "DrvModule/synrfc1.h"
#include "DrvModule/unit.h"

namespace drvtest {

using Log = std::vector<std::string>;

// Makes the one-argument form of a log entry, for example Str("SetVolume", 5) gives
// "SetVolume(5)". A bool passed as the value comes out as 1 or 0.
inline std::string Str(const char* name, long v) { return std::string(name) + "(" + std::to_string(v) + ")"; }

// The IF section: its DSP operations and its own settings.
class FakeIF : public dsptest::NullDspOps<CModDSP56k>, public CDrvIFSectionIF {
 public:
  // The log is borrowed and shared with the other doubles, so it must outlive this object.
  explicit FakeIF(Log* log) : m_pLog(log) { m_EEPromType = CEEProm::EEPROM_NONE; }
  // The "if." prefix marks the module in the shared log and is what DrvRig::Only can select on.
  void Put(const std::string& s) { m_pLog->push_back("if." + s); }

  // Module
  int32_t Init() override { Put("Init"); return 0; }
  MODULE_ERROR_TYPE GetModuleError() override { return {0, 0, 0}; }
  // The call is logged before the result is returned, so a failure set through freqResult still
  // leaves its entry.
  int32_t SetFrequency(uint64_t f) override { Put(Str("SetFrequency", long(f))); return freqResult; }
  // Plain queries like this one write nothing to the log, so they don't disturb a comparison of
  // command order. Both gain queries give the same field, whatever the frequency.
  int32_t GetModuleGain(long* g) override { *g = gain; return 0; }
  int32_t GetModuleGain_FromFreq(long* g, uint64_t) override { *g = gain; return 0; }
  int32_t CheckForErrors(CTestResult*) override { return errors; }
  void SetTemperature(int32_t t) override { Put(Str("SetTemperature", t)); }

  // DSP
  int32_t GetCodeVersion(int32_t* v, int32_t* d) override { *v = version; *d = date; return 0; }
  int32_t SignalInvalid() override { Put("SignalInvalid"); return 0; }
  int32_t StartSettling() override { Put("StartSettling"); return 0; }
  int32_t SetAGCAdjust(int16_t v) override { Put(Str("SetAGCAdjust", v)); return 0; }
  // Only the fifth argument is written, with a fixed 77 that a test can look for; the other three
  // pointers are left untouched and nothing is logged.
  int32_t SetPScan(bool, int16_t, int32_t*, int32_t*, int32_t* c, uint64_t*) override { *c = 77; return 0; }
  int32_t SetBandwidth(uint32_t c, uint32_t*, uint32_t*) override { Put(Str("SetBandwidth", c)); return 0; }
  int32_t SetDemod(int32_t m, uint32_t*, uint32_t*) override { Put(Str("SetDemod", m)); return 0; }
  // Str takes a single value, so two-argument calls build their text here: mode 1 and gain 20 give
  // "if.SetGainControl(1,20)".
  int32_t SetGainControl(int32_t m, int32_t g) override {
    Put("SetGainControl(" + std::to_string(m) + "," + std::to_string(g) + ")");
    return 0;
  }
  int32_t SetLevelDetector(int32_t) override { return 0; }
  int32_t SetSquelchControl(int32_t m, int32_t t) override {
    Put("SetSquelchControl(" + std::to_string(m) + "," + std::to_string(t) + ")");
    return 0;
  }
  // The level is stored even when levelResult reports a failure, so a caller that ignores the
  // result still sees the value.
  int32_t GetLevel(int32_t* l) override { *l = level; return levelResult; }
  int32_t GetFrequencyOffset(int32_t* o) override { *o = 5; return offsetResult; }
  // modResult is shared with GetFreqDev and GetPhaseDev: setting it makes all three fail together,
  // while level, offset and bandwidth have results of their own.
  int32_t GetModDepth(int32_t* a, int32_t* b, int32_t* c) override { *a = *b = *c = 1; return modResult; }
  int32_t GetFreqDev(int32_t* a, int32_t* b, int32_t* c) override { *a = *b = *c = 1; return modResult; }
  int32_t GetPhaseDev(int32_t* p) override { *p = 1; return modResult; }
  int32_t GetBw(int32_t* bw, int32_t*) override { *bw = 12500; return bwResult; }
  int32_t GetIFLevelRaw(int32_t* v) override { *v = 0; return 0; }
  // Answers at once from the level field, never signals the handler, and returns 0 even when
  // levelResult is set.
  int32_t MeasureLevel(int32_t* l, CSignalHandler*) override { *l = level; return 0; }
  void Abort() override { Put("Abort"); }
  int32_t SetReceiverGain(int32_t g) override { Put(Str("SetReceiverGain", g)); return 0; }
  int32_t SetAgcReset() override { Put("SetAgcReset"); return 0; }
  int32_t SetMeasureTime(uint32_t, bool) override { return 0; }
  int32_t Synchronize() override { return 0; }
  int32_t ResynchronizeTimestamp() override { return 0; }

  // IF section
  int32_t SetIFAttenuation(long v) override { Put(Str("SetIFAttenuation", v)); return 0; }
  int32_t SetIFPreFilter(long, bool) override { return 0; }
  int32_t SetIFAmplifier(long v, bool on) override {
    Put("SetIFAmplifier(" + std::to_string(v) + "," + std::to_string(on) + ")");
    return 0;
  }
  int32_t SetIFOutputNCO(uint32_t) override { return 0; }
  int32_t SetSignalSourceState(long) override { return 0; }
  int32_t SetSignalSourceID(long n) override { Put(Str("SetSignalSourceID", n)); return 0; }
  int32_t SetDataBlockCountLength(uint32_t, uint32_t) override { return 0; }
  int32_t SetFpdpOutputSelect(int16_t) override { return 0; }
  int32_t SetTVStandard(int16_t s) override { Put(Str("SetTVStandard", s)); return 0; }
  long GetOverloadLevel() override { return 0; }
  int32_t SetEqualizer(long, CComplex*, long, double) override { return 0; }
  int32_t SetSensorFunction(SENSFUNC_TYPE) override { return 0; }
  int32_t SetIFPanBandwidth(uint32_t c) override { Put(Str("SetIFPanBandwidth", c)); return 0; }

  Log* m_pLog;
  long gain = 0;
  // Tests change these to steer the answers; a result of 0 is the default and a nonzero one is
  // handed to the caller as it stands.
  int32_t freqResult = 0, level = 2000, levelResult = 0, offsetResult = 0, modResult = 0, bwResult = 0;
  int32_t errors = 0, version = 0, date = 0;
};

// A signal-path module (synthesizer or RF converter stand-in).
class FakePath : public CModPresel {
 public:
  // The name becomes the log prefix, which keeps two instances of this class apart: DrvRig creates
  // "rfc" and "syn".
  FakePath(Log* log, const char* name) : m_pLog(log), m_sName(name) { m_EEPromType = CEEProm::EEPROM_NONE; }
  void Put(const std::string& s) { m_pLog->push_back(m_sName + "." + s); }
  int32_t Init() override { Put("Init"); return initResult; }
  MODULE_ERROR_TYPE GetModuleError() override { return {0, 0, 0}; }
  int32_t SetFrequency(uint64_t f) override { Put(Str("SetFrequency", long(f))); return freqResult; }
  // Returns without waiting; the entry alone shows where the wait falls among the SetFrequency
  // calls of the modules.
  void WaitForSettling() override { Put("WaitForSettling"); }
  int32_t GetModuleGain(long* g) override { *g = gain; return 0; }
  int32_t GetModuleGain_FromFreq(long* g, uint64_t) override { *g = gain; return 0; }
  int32_t CheckForErrors(CTestResult*) override { return errors; }
  int32_t GetNoiseFigure() override { return 180; }
  // Keeps the value in the inherited member as well as logging it, unlike the IF double, which
  // only logs.
  void SetTemperature(int32_t t) override {
    Put(Str("SetTemperature", t));
    m_nTemperature = t;
  }
  Log* m_pLog;
  std::string m_sName;
  long gain = 0;
  int32_t freqResult = 0, initResult = 0, errors = 0;
};

// The mainboard with its processor board.
class FakeMainboard : public CModuleVN460, public CDrvMainboardIF {
 public:
  explicit FakeMainboard(Log* log) : m_pLog(log) { m_EEPromType = CEEProm::EEPROM_NONE; }
  void Put(const std::string& s) { m_pLog->push_back("mb." + s); }
  int32_t Init() override { Put("Init"); return 0; }
  MODULE_ERROR_TYPE GetModuleError() override { return {0, 0, 0}; }
  int32_t HWReset() override { Put("HWReset"); return 0; }
  int32_t SetVolume(long v) override { Put(Str("SetVolume", v)); return 0; }
  int32_t SetAudioMute(bool on) override { Put(Str("SetAudioMute", on)); return 0; }
  int32_t SetBalance(long) override { return 0; }
  int32_t SetFreq(uint64_t f) override { Put(Str("SetFreq", long(f))); return 0; }
  int32_t SetCtrlPort(uint16_t) override { return 0; }
  int32_t SetCOR(bool on) override { Put(Str("SetCOR", on)); return 0; }
  // Only the register number reaches the log; the values written to it can't be checked from
  // there.
  int32_t SetFPGARegisters(uint32_t, uint32_t reg, uint32_t, uint32_t) override {
    Put(Str("SetFPGARegisters", reg));
    return 0;
  }
  int32_t GetFPGARegisters(uint32_t, uint32_t, uint32_t) override { return 0; }
  // Index 0 gives the member object, which stays owned by this mainboard; any other index gives
  // null.
  CRemoteIF* GetRemoteIF(uint32_t i) override { return i == 0 ? &lan : nullptr; }
  uint32_t GetIPTraceServer() override { return trace; }
  // Stored without a log entry and read back by GetIPTraceServer.
  int32_t SetIPTraceServer(uint32_t a) override { trace = a; return 0; }
  CSweepTimer* GetSweepTimer() override { return nullptr; }
  uint32_t GetBoardSerialNumber() override { return 123456; }
  const char* GetHostname() override { return "kz720-1"; }
  const char* GetDeviceName() override { return "KZ720"; }
  void SetFChange(bool on) override { Put(Str("SetFChange", on)); }
  void SetAntenna(uint8_t n) override { Put(Str("SetAntenna", n)); }
  int32_t GetBlanking() override { return 0; }
  int32_t GetMute() override { return 0; }
  int32_t SetFpdpMode(int16_t) override { return 0; }
  int32_t SetFpdpOutputSelect(int16_t) override { return 0; }
  void SetDCSOutPort(long o, long i, bool) override {
    Put("SetDCSOutPort(" + std::to_string(o) + "," + std::to_string(i) + ")");
  }
  void UpdateDCS() override { Put("UpdateDCS"); }
  // Copies four signed bytes, so the caller's array needs room for at least four. With the
  // defaults the third is -5, which would read as 251 if taken as unsigned.
  int32_t KZ720ReadTemperature(int8_t* t) override {
    for (int i = 0; i < 4; i++) t[i] = temps[i];
    return 0;
  }
  // Five different values, so two outputs swapped on the way to a test would show.
  int32_t GetFPGAVersion(long* a, long* b, long* c, long* d, long* e) override {
    *a = 1, *b = 2, *c = 3, *d = 4, *e = 5;
    return 0;
  }
  uint16_t GetCPLDVersion() override { return 0x0203; }

  Log* m_pLog;
  CRemoteIF lan;
  uint32_t trace = 0;
  int8_t temps[4] = {30, 31, -5, 42};
};

// An SPI bus that keeps every write: device address and bytes.
class RecordingBus : public CBus {
 public:
  struct Rec {
    long address;
    std::vector<uint8_t> bytes;
  };
  // Matches the BUS_SPI that DrvRig passes when it creates the real synthesizer.
  RecordingBus() { SetBusId(BUS_SPI); }
  // Reads deliver zeros and are not recorded.
  long Read(long, unsigned char* b, long n) override {
    for (long i = 0; i < n; i++) b[i] = 0;
    return 0;
  }
  long Write(long a, unsigned char* b, long n) override {
    // The bytes are copied, so the record stays valid after the caller reuses its buffer.
    writes.push_back({a, std::vector<uint8_t>(b, b + n)});
    return 0;
  }
  // Neither records the sent bytes nor fills the receive buffer, so a transfer made this way
  // leaves no trace in writes.
  long WriteRead(long, unsigned char*, long, unsigned char*, long) override { return 0; }
  long Open() override { return 0; }
  long Close() override { return 0; }
  long ReadByte(long, unsigned char* v) override {
    *v = 0;
    return 0;
  }
  // Goes through Write, so a single byte appears as a record of length one, in sequence with the
  // longer ones.
  long WriteByte(long a, unsigned char v) override { return Write(a, &v, 1); }
  // Writes to one device address, in order.
  std::vector<std::vector<uint8_t>> To(long address) const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& w : writes)
      if (w.address == address) out.push_back(w.bytes);
    return out;
  }
  std::vector<Rec> writes;
};

// The receiver as it hears of the modules.
struct FakeReceiver : CHwDrvClient {
  // Notes each module with its slot in the order of the calls; the module pointers are only
  // borrowed.
  void InitCallback(CModule* m, uint32_t slot) override { seen.emplace_back(m, slot); }
  std::vector<std::pair<CModule*, uint32_t>> seen;
};

// A unit holding the doubles (and a preselector without EEPROM or bus) in its slots.
class DrvRig {
 public:
  // realSynth: the synthesizer's own class in slot 2 on a recording SPI bus.
  explicit DrvRig(bool presel = true, bool path = true, bool realSynth = false) {
    // The bus joins the unit before CreateModule is called for the synthesizer with that unit and
    // BUS_SPI.
    if (realSynth) unit.AddBus(&spi);
    mb = new FakeMainboard(&log);
    unit.AddInstance(mb, SLOT_MAINBOARD);
    if (presel) {
      MODULEDATA_IDENT_TYPE id{};
      id.m_aRaw[17] = 1;  // hardware code 1: no settling waits
      pre = static_cast<CModPreselKZ720*>(
          CModPreselKZ720::CreateModule(&unit, BUS_I2C, CEEProm::EEPROM_NONE, 64, &id));
      unit.AddInstance(pre, SLOT_PRESELECTOR);
    }
    // Without the path, rfc, ifs, syn and synth all stay null, and realSynth then adds only the
    // bus.
    if (path) {
      rfc = new FakePath(&log, "rfc");
      ifs = new FakeIF(&log);
      unit.AddInstance(rfc, SLOT_RFCONVERTER);
      if (realSynth) {
        MODULEDATA_IDENT_TYPE id{};
        // Here syn stays null and no "syn." entries appear; what the synthesizer does is seen
        // through spi.writes or spi.To() instead. In the other branch synth is the null one.
        synth = static_cast<CSynRfc1*>(
            CSynRfc1::CreateModule(&unit, BUS_SPI, CEEProm::EEPROM_NONE, 213, &id));
        unit.AddInstance(synth, SLOT_SYNTHESIZER);
      } else {
        syn = new FakePath(&log, "syn");
        unit.AddInstance(syn, SLOT_SYNTHESIZER);
      }
      unit.AddInstance(ifs, SLOT_IFSECTION);
    }
    // The driver gets the unit only after the chosen slots are filled.
    drv.SetUnit(&unit);
  }
  // Kept apart from the constructor so that a test can first set fields such as initResult, errors
  // or temps. The remote interface is set up before Init, with the same receiver, and Init's
  // result is returned.
  long Start() {
    drv.InitRemoteIF(&rx);
    return drv.Init(&rx);
  }
  // The log entries that start with one of the prefixes.
  Log Only(std::initializer_list<const char*> prefixes) const {
    Log out;
    for (const auto& s : log)
      for (const char* p : prefixes)
        if (s.rfind(p, 0) == 0) {
          // Entries keep their order in the log. The break that follows stops an entry from being
          // taken twice: with the prefixes "mb." and "mb.Set", "mb.SetVolume(5)" comes out once.
          out.push_back(s);
          break;
        }
    return out;
  }

  // Declared ahead of the unit and the driver because members are destroyed in reverse order: the
  // log and the bus, which modules point to, outlast both.
  Log log;
  RecordingBus spi;
  CKZ720Unit unit;
  CHwDrvKZ720 drv;
  FakeReceiver rx;
  // Direct access to the objects placed in the unit's slots; a pointer stays null when the
  // constructor's options leave its module out.
  FakeMainboard* mb = nullptr;
  CModPreselKZ720* pre = nullptr;
  FakePath* rfc = nullptr;
  FakePath* syn = nullptr;
  CSynRfc1* synth = nullptr;
  FakeIF* ifs = nullptr;
};

}  // namespace drvtest
