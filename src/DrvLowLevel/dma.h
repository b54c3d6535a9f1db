// DMA channels between a fixed peripheral address and memory, the signals they deliver and the
// data-rate reducer that drops blocks while their consumer falls behind.
//
// Addresses on the processor's bus are 32-bit: a peripheral address as the board decodes it, or
// the bus address of a host buffer (hw::bus_addr).
#pragma once

#include <atomic>
#include <cstdint>

#include "OSLayer/sighandler.h"

inline constexpr SIGNAL_ROOT_TYPE kSigDmaReady = 0x310000, kSigDmaBuffer = 0x310001,
                                  kSigDmaOutOfBuffer = 0x310002, kSigDmaTxBuffer = 0x310003,
                                  kSigDmaReducedData = 0x310004;

// End of a single transfer (0x310000) or out of buffers (0x310002).
class CDmaChannelSignal : public CSignal {
 public:
  CDmaChannelSignal(SIGNAL_ROOT_TYPE root, int32_t channel) : CSignal(root), m_lChannel(channel) {}
  int32_t m_lChannel;
  int32_t m_lReserved = 0;
};

class CDmaReady : public CDmaChannelSignal {
 public:
  explicit CDmaReady(int32_t channel) : CDmaChannelSignal(kSigDmaReady, channel) {}
};

class CDmaOutOfBuffer : public CDmaChannelSignal {
 public:
  explicit CDmaOutOfBuffer(int32_t channel) : CDmaChannelSignal(kSigDmaOutOfBuffer, channel) {}
};

// A block of a continuous stream. The data area is 512-byte aligned, a multiple of the transfer
// size long, with m_ulPrefix bytes of header room in front and a 32-bit handle after it, through
// which the driver finds the buffer of a completed descriptor.
class CDmaBuffer : public CQueuedSignal {
 public:
  // A buffer in one signal allocation; null when no handle is free.
  static CDmaBuffer* Alloc(uint32_t size, uint32_t prefix, uint32_t transfer, bool transmit);
  // The buffer whose handle follows [data, data + size) at that bus address; null when none.
  static CDmaBuffer* FromBus(uint32_t data, uint32_t size);
  ~CDmaBuffer() override;

  uint32_t m_ulSize;       // data bytes
  uint32_t m_ulPrefix;     // header room in front of the data
  uint32_t m_ulReserved;   // 0; the driver does not use it
  unsigned char* m_pData;
  unsigned char* m_pPrefix;
  uint32_t m_ulHandle;     // index in the handle table + 1
  uint32_t m_ulBus = 0;    // bus address of the data area, the buffer's own while it lives

  uint32_t DataBus() const { return m_ulBus; }

 protected:
  explicit CDmaBuffer(SIGNAL_ROOT_TYPE root) : CQueuedSignal(root) {}
  friend class CDmaTxBuffer;
};

class CDmaTxBuffer : public CDmaBuffer {
 public:
  CDmaTxBuffer() : CDmaBuffer(kSigDmaTxBuffer) {}
};

// The reducer's summary of the blocks it dropped.
class CDmaReducedData : public CSignal {
 public:
  explicit CDmaReducedData(int32_t channel) : CSignal(kSigDmaReducedData), m_lChannel(channel) {}
  int32_t m_lChannel;
  uint32_t m_ulBytes = 0;
  uint32_t m_ulBlocks = 0;
};

// Sits between a DMA channel and its owner: while xoff blocks wait unprocessed it drops blocks
// (the driver reuses them) until the owner is down to xon, then sends the owner a summary.
class CDataReducer {
 public:
  CDataReducer(int32_t xon, int32_t xoff) : m_lXOn(xon), m_lXOff(xoff) {}
  virtual ~CDataReducer();
  virtual void SetXOnOff(int32_t xon, int32_t xoff) {
    m_lXOn = xon;
    m_lXOff = xoff;
  }
  virtual void Reset();
  // Null: the buffer went to the owner; else the buffer to reuse.
  virtual CSignal* Reduce(CSignalHandler* owner, CSignal* buffer, uint32_t size, int32_t channel);
  // The owner has handled one block.
  void Done() { m_lInFlight.fetch_sub(1); }

  int32_t m_lXOn;
  int32_t m_lXOff;
  std::atomic<int32_t> m_lInFlight{0};
  int32_t m_lReducing = 0;
  CDmaReducedData* m_pHeld = nullptr;
};

// An abstract DMA channel.
class CDma {
 public:
  virtual int32_t Open(int32_t channel, Boolean bExtRequest) = 0;
  virtual void Close() = 0;
  virtual uint32_t CeilSize(uint32_t n);
  virtual uint32_t FloorSize(uint32_t n);
  virtual void SetPerMemContinous(uint32_t peripheral, uint32_t size, Boolean bLocalBus, Boolean bMemToPer,
                                  uint32_t prefix) = 0;
  virtual void SetMemPer(uint32_t source, uint32_t destination, uint32_t length, Boolean bSourceLocal,
                         Boolean bDestinationLocal, Boolean bPerToMem) = 0;
  virtual int32_t WriteData(CDmaTxBuffer* buffer) = 0;
  virtual uint32_t GetSourceTransferSize() = 0;
  virtual uint32_t GetDestinationTransferSize() = 0;
  virtual CDmaTxBuffer* TxAlloc(int32_t size) = 0;
  virtual void SetReducer(CDataReducer* reducer) = 0;
  virtual void DiscardSignals() = 0;
  virtual void Start(CSignalHandler* owner) = 0;
  virtual void Stop() = 0;
  virtual void AbortContinous() = 0;
  virtual Boolean IsReady() = 0;
  virtual Boolean IsRunning() = 0;
  virtual int32_t GetChannel() = 0;
  virtual int32_t Open() = 0;
  virtual void SetMemMem(uint32_t source, uint32_t destination, int32_t length, Boolean bSourceLocal,
                         Boolean bDestinationLocal) = 0;

 protected:
  ~CDma() = default;
};
