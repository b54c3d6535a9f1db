// The processor's IDMA channels: single transfers and five-buffer rings between a peripheral and
// memory. The channel records are shared by all objects; each open channel has its interrupt
// process ("IDMA1".."IDMA4") that hands filled blocks to the owner and refills the ring.
#pragma once

#include <cstdint>

#include "DrvLowLevel/dma.h"

class CIdma final : public CDma {
 public:
  static constexpr int32_t kChannels = 4;
  static constexpr uint32_t kTransferSize = 480;   // the 512-byte internal buffer less 32
  static constexpr int kRing = 5;

  struct Channel {
    int32_t lOpen;
    int32_t lRunning;
    Boolean bExtRequest;
    int32_t lTransmit;
    uint32_t ulPram;       // parameter RAM
    uint32_t ulStartCmd;
    uint32_t ulStopCmd;
    uint32_t ulIdsr;
    uint32_t ulIdmr;
    CSignalHandler* pOwner;
    CDataReducer* pReducer;
    uint32_t ulComplete;   // next BD the CPM completes; 0 in single-transfer mode
    uint32_t ulTransmit;   // next BD WriteData fills
  };

  CIdma() = default;
  ~CIdma();
  CIdma(const CIdma&) = delete;
  CIdma& operator=(const CIdma&) = delete;

  int32_t Open(int32_t channel, Boolean bExtRequest) override;
  void Close() override;
  void SetPerMemContinous(uint32_t peripheral, uint32_t size, Boolean bLocalBus, Boolean bMemToPer,
                          uint32_t prefix) override;
  void SetMemPer(uint32_t source, uint32_t destination, uint32_t length, Boolean bSourceLocal,
                 Boolean bDestinationLocal, Boolean bPerToMem) override;
  int32_t WriteData(CDmaTxBuffer* buffer) override;
  uint32_t GetSourceTransferSize() override;
  uint32_t GetDestinationTransferSize() override;
  CDmaTxBuffer* TxAlloc(int32_t size) override;
  void SetReducer(CDataReducer* reducer) override;
  void DiscardSignals() override;
  void Start(CSignalHandler* owner) override;
  void Stop() override;
  void AbortContinous() override;
  Boolean IsReady() override;
  Boolean IsRunning() override;
  int32_t GetChannel() override { return m_lChannel; }
  int32_t Open() override;
  void SetMemMem(uint32_t source, uint32_t destination, int32_t length, Boolean bSourceLocal,
                 Boolean bDestinationLocal) override;
  void ReConfigure(uint32_t source, uint32_t destination, int32_t length);

  static void IntHandlerIdma1();
  static void IntHandlerIdma2();
  static void IntHandlerIdma3();
  static void IntHandlerIdma4();
  static void IntHandlerIdma(int32_t channel);

  static Channel m_nChannels[kChannels];
  static int32_t m_bFirstOpen;
  static uint32_t m_pImmr;

 private:
  static uint32_t BdBase(int32_t n) { return m_pImmr + 0x0D00 + 80 * uint32_t(n); }
  static uint32_t NextBd(uint32_t bd);
  static void FirstOpen();
  static void ReceiveWalk(int32_t n, Channel& c);
  static void TransmitWalk(Channel& c);
  void SetupSingle(uint32_t source, uint32_t destination, uint32_t length, uint16_t dcm, Boolean bSourceLocal,
                   Boolean bDestinationLocal);
  void Command(uint32_t cmd);
  Channel* Ch() { return m_lChannel >= 0 ? &m_nChannels[m_lChannel] : nullptr; }

  int32_t m_lChannel = -1;
  uint32_t m_nIntProc = 0;
};
