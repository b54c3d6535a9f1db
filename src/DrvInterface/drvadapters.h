// The module classes of this receiver as the driver sees them: the processor board with the
// mainboard, and the IF section's own settings. The driver makes one of each when the unit's
// slot holds the module's own class.
#pragma once

#include "DrvInterface/drvmodules.h"

class CModProc8260;
class CKZ720Mainboard;
class CDSPIFKZ720;

class CMainboardOps : public CDrvMainboardIF {
 public:
  explicit CMainboardOps(CModProc8260* proc);
  int32_t HWReset() override;
  int32_t SetVolume(long v) override;
  int32_t SetAudioMute(bool on) override;
  int32_t SetBalance(long v) override;
  int32_t SetFreq(uint64_t f) override;
  int32_t SetCtrlPort(uint16_t v) override;
  int32_t SetCOR(bool on) override;
  int32_t SetFPGARegisters(uint32_t a, uint32_t reg, uint32_t b, uint32_t c) override;
  int32_t GetFPGARegisters(uint32_t a, uint32_t reg, uint32_t b) override;
  CRemoteIF* GetRemoteIF(uint32_t i) override;
  uint32_t GetIPTraceServer() override;
  int32_t SetIPTraceServer(uint32_t address) override;
  CSweepTimer* GetSweepTimer() override;
  uint32_t GetBoardSerialNumber() override;
  const char* GetHostname() override;
  const char* GetDeviceName() override;
  void SetFChange(bool on) override;
  void SetAntenna(uint8_t n) override;
  int32_t GetBlanking() override;
  int32_t GetMute() override;
  int32_t SetFpdpMode(int16_t m) override;
  int32_t SetFpdpOutputSelect(int16_t s) override;
  void SetDCSOutPort(long output, long input, bool flag) override;
  void UpdateDCS() override;
  int32_t KZ720ReadTemperature(int8_t* four) override;
  int32_t GetFPGAVersion(long* a, long* b, long* c, long* d, long* e) override;
  uint16_t GetCPLDVersion() override;

 private:
  CModProc8260* m_pProc;
  CKZ720Mainboard* m_pMain;  // null on a processor board without the mainboard's parts
};

class CIFSectionOps : public CDrvIFSectionIF {
 public:
  explicit CIFSectionOps(CDSPIFKZ720* m) : m_pIF(m) {}
  int32_t SetIFAttenuation(long v) override;
  int32_t SetIFPreFilter(long v, bool on) override;
  int32_t SetIFAmplifier(long v, bool on) override;
  int32_t SetIFOutputNCO(uint32_t f) override;
  int32_t SetSignalSourceState(long s) override;
  int32_t SetSignalSourceID(long n) override;
  int32_t SetDataBlockCountLength(uint32_t count, uint32_t length) override;
  int32_t SetFpdpOutputSelect(int16_t s) override;
  int32_t SetTVStandard(int16_t s) override;
  long GetOverloadLevel() override;
  int32_t SetEqualizer(long n, CComplex* taps, long count, double scale) override;
  int32_t SetSensorFunction(SENSFUNC_TYPE mask) override;
  int32_t SetIFPanBandwidth(uint32_t code) override;

 private:
  CDSPIFKZ720* m_pIF;
};
