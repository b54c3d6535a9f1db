// What the driver interface asks of the mainboard with its processor board and of the IF section
// beyond its DSP operations, and the receiver that hears of each module at start-up. The driver
// reaches this receiver's module classes through the adapters of drvadapters.h (a module may
// also take the interface as a second base); a slot without either is a missing module.
#pragma once

#include <cstdint>

#include "database/datatypes/complexes.h"
#include "database/datatypes/sensfunc.h"

class CModule;
class CRemoteIF;
class CSweepTimer;

// The mainboard (unit slot 4): processor board, auxiliary port, crosspoint switch, FPDP output,
// temperature sensor, FPGA and CPLD.
class CDrvMainboardIF {
 public:
  virtual ~CDrvMainboardIF() = default;
  // Processor board.
  virtual int32_t HWReset() = 0;
  virtual int32_t SetVolume(long v) = 0;
  virtual int32_t SetAudioMute(bool on) = 0;
  virtual int32_t SetBalance(long v) = 0;
  virtual int32_t SetFreq(uint64_t f) = 0;
  virtual int32_t SetCtrlPort(uint16_t v) = 0;
  virtual int32_t SetCOR(bool on) = 0;
  virtual int32_t SetFPGARegisters(uint32_t a, uint32_t reg, uint32_t b, uint32_t c) = 0;
  virtual int32_t GetFPGARegisters(uint32_t a, uint32_t reg, uint32_t b) = 0;
  virtual CRemoteIF* GetRemoteIF(uint32_t i) = 0;
  virtual uint32_t GetIPTraceServer() = 0;
  virtual int32_t SetIPTraceServer(uint32_t address) = 0;
  virtual CSweepTimer* GetSweepTimer() = 0;
  virtual uint32_t GetBoardSerialNumber() = 0;
  virtual const char* GetHostname() = 0;
  virtual const char* GetDeviceName() = 0;
  // Mainboard.
  virtual void SetFChange(bool on) = 0;
  virtual void SetAntenna(uint8_t n) = 0;
  virtual int32_t GetBlanking() = 0;
  virtual int32_t GetMute() = 0;
  virtual int32_t SetFpdpMode(int16_t m) = 0;
  virtual int32_t SetFpdpOutputSelect(int16_t s) = 0;
  virtual void SetDCSOutPort(long output, long input, bool flag) = 0;
  virtual void UpdateDCS() = 0;
  virtual int32_t KZ720ReadTemperature(int8_t* four) = 0;
  virtual int32_t GetFPGAVersion(long* a, long* b, long* c, long* d, long* e) = 0;
  virtual uint16_t GetCPLDVersion() = 0;
};

// The IF section's own settings (unit slot 3; its DSP operations are those of CModDSP56k).
class CDrvIFSectionIF {
 public:
  virtual ~CDrvIFSectionIF() = default;
  virtual int32_t SetIFAttenuation(long v) = 0;
  virtual int32_t SetIFPreFilter(long v, bool on) = 0;
  virtual int32_t SetIFAmplifier(long v, bool on) = 0;
  virtual int32_t SetIFOutputNCO(uint32_t f) = 0;
  virtual int32_t SetSignalSourceState(long s) = 0;
  virtual int32_t SetSignalSourceID(long n) = 0;
  virtual int32_t SetDataBlockCountLength(uint32_t count, uint32_t length) = 0;
  virtual int32_t SetFpdpOutputSelect(int16_t s) = 0;
  virtual int32_t SetTVStandard(int16_t s) = 0;
  virtual long GetOverloadLevel() = 0;
  // DSP settings whose types the DSP base does not know.
  virtual int32_t SetEqualizer(long n, CComplex* taps, long count, double scale) = 0;
  virtual int32_t SetSensorFunction(SENSFUNC_TYPE mask) = 0;
  virtual int32_t SetIFPanBandwidth(uint32_t code) = 0;
};

// The receiver as the driver's Init reports the modules to it.
class CHwDrvClient {
 public:
  virtual ~CHwDrvClient() = default;
  virtual void InitCallback(CModule* module, uint32_t slot) = 0;
};

