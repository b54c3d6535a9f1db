// The receiver's mainboard, which also carries the processor: bring-up of the port pins, the
// CPLD and the FPGA; audio volume, balance and mute; the auxiliary outputs (MHz digits, antenna
// number, control port), frequency-change and COR lines; the crosspoint switch; the VSC lines;
// FPDP output; temperatures, test points, versions and the module error.
#pragma once

#include <cstdint>

#include "DrvModule/procboard.h"

class CKZ720Mainboard : public CModProcKZ720 {
 public:
  // Local-bus blocks.
  static constexpr uint32_t kCPLD = 0xA0110000u;
  static constexpr uint32_t kCPLDControl = kCPLD + 2, kCPLDVersion = kCPLD + 4, kCPLDReset = kCPLD + 6;
  static constexpr uint16_t kCPLDResetCode = 0xA55A;
  static constexpr uint32_t kDCS = 0xA0120000u, kDCSCurrent = kDCS + 0x80;
  static constexpr uint32_t kFPGA = 0xA0130000u;
  static constexpr uint32_t kFPGAFpdpSelect = kFPGA + 0x14, kFPGAFpdpMode = kFPGA + 0x1C,
                            kFPGAVersion = kFPGA + 0xFC;
  // SPI devices.
  static constexpr long kSpiFpgaCtrl = 33, kSpiFpgaStatus = 34, kSpiFpgaData = 35, kSpiVolume = 40,
                        kSpiTestconv = 42;
  static constexpr uint32_t kFpgaChunk = 16384;
  static constexpr long kTempSensor = 0x98;
  static constexpr uint32_t kNoMHz = 1000000;
  static constexpr int kPortA = 0, kPortB = 1, kPortC = 2, kPortD = 3;
  // Why the FPGA load failed (0 none).
  static constexpr int32_t kFpgaLoadWrite = 1, kFpgaLoadNotDone = 2;

  static const uint8_t tabelle[101];
  static const uint8_t bitrev_bcd[16];
  static const int32_t Channel2DCSOutport[11];
  static const int32_t Channel2DCSInport[11];

  CKZ720Mainboard();
  ~CKZ720Mainboard() override = default;

  static CModule* CreateModule(CUnit* unit, BUS_TYPE bus, CEEProm::EEPromTypes type, long address,
                               MODULEDATA_IDENT_TYPE* ident);

  // Module
  int32_t MeasureTestpoint(int32_t index) override;
  MODULE_ERROR_TYPE GetModuleError() override;
  int32_t Init() override;
  // Processor board
  void HWReset() override;
  void SetVolume(long v) override;
  void SetAudioMute(bool on) override;
  void SetBalance(long b) override;
  void SetFreq(uint64_t f) override;
  void SetCtrlPort(uint16_t v) override;
  void SetCOR(bool on) override;
  virtual void InitPartA();
  virtual void InitPartB();
  virtual void InitPartC();

  uint16_t GetCPLDVersion();
  void SetResetCPLDPort0(uint16_t set, uint16_t reset);
  void ConfigOutputPort(long port, long pin, bool level);
  void ConfigInputPort(long port, long pin);
  void SetPort(long port, long pin);
  void ResetPort(long port, long pin);
  uint32_t GetPort(long port);

  // Audio and auxiliary lines.
  void KZ720SetNFVolume(uint8_t low, uint8_t high);
  void SetAntenna(uint8_t number);
  void SetFChange(bool on);
  // Crosspoint.
  void ResetDCS();
  void SetDCSOutPort(long output, long input, bool update);
  void SetDCSOutputCurrent(long output, uint16_t current, bool update);
  void UpdateDCS();
  // VSC device.
  void ResetVSC();
  void SetBist(bool on);
  void SetLoopbackA(long mode);
  void SetLoopbackB(long mode);
  void GetVSCStatus(long* a, long* b);
  // FPDP and inputs.
  void SetFpdpMode(int16_t mode);
  void SetFpdpOutputSelect(int16_t sel);
  void SetFPDPTxDisable(bool on);
  int32_t GetFPDPTxFault();
  int32_t GetFPDPPresent();
  int32_t GetFPDPLos();
  int32_t GetBlanking();
  int32_t GetMute();
  // Temperatures and versions.
  int32_t KZ720ReadTemperature(int8_t* out);
  void GetFPGAVersion(long* major, long* minor, long* year, long* month, long* day);

  // State, for the driver and tests.
  uint16_t GetControlShadow() const { return m_nControl; }
  long GetVolume() const { return m_nVolume; }
  long GetBalance() const { return m_nBalance; }
  long GetAudioMute() const { return m_nAudioMute; }
  uint32_t GetLastMHz() const { return m_nLastMHz; }
  int32_t GetFpgaLoadError() const { return m_nFpgaLoadError; }
  const int8_t* GetTemperatures() const { return m_aTemp; }
  CTestpoint* GetTempTestpoint(int i) const { return i >= 0 && i < 4 ? m_apTempTP[i] : nullptr; }
  uint16_t GetCPLDVersionRead() const { return m_nCPLDVersion; }
  // The bitstream to load (tests give a shorter one).
  void SetFPGAImage(const unsigned char* image, uint32_t words) {
    m_pFPGAImage = image;
    m_nFPGAImageLen = words;
  }

 protected:
  void WriteControl(uint16_t v);
  bool LoadFPGA();

  CBus* m_pI2cBus = nullptr;
  unsigned char* m_pI2cRead;
  alignas(2) unsigned char m_aI2cRead[2] = {};
  uint16_t m_nControl = 0;
  uint32_t m_nLastMHz = kNoMHz;
  int8_t m_aTemp[4] = {25, 25, 25, 25};
  uint16_t m_nCPLDVersion = 0x0101;
  long m_nVolume = 20;
  long m_nBalance = 0;
  long m_nAudioMute = 0;
  const unsigned char* m_pFPGAImage;
  uint32_t m_nFPGAImageLen;
  long m_nFPGADay, m_nFPGAMonth, m_nFPGAYear;
  CTestpoint* m_apTempTP[4] = {};
  int32_t m_nFpgaLoadError = 0;
};
