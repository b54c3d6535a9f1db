// The destinations of measured-data datagrams: slot 0 the default destination, slots 1..7 those
// the clients registered. Each used slot owns its sending state: socket, datagram buffers,
// attributes, TCP queue, sequence counter and output flag. Changed only in the data container's
// process; copies for other processes hold the destinations alone.
#pragma once

#include <memory>
#include <vector>

#include "MeasuredData/datagram.h"
#include "MeasuredData/traceattr.h"
#include "database/container/containerhooks.h"

class CPendingSocketList;

enum : uint32_t { SIG_CLIENT_ALIVE_DG_LIST = 0x360001 };

class DgList : public CDestinationList {
 public:
  enum Buffer : int32_t { BUF_SCAN, BUF_AUDIO, BUF_IF, BUF_VIDEO, BUF_SELCALL, BUFFERS };
  enum : int32_t { NO_SLOT = 8, NO_MATCH = -1 };

  DgList();
  ~DgList() override;

  // Applies a registration request: the slot, NO_SLOT when none was free, NO_MATCH for a delete
  // that hit nothing.
  int32_t setTracUdp(TracUdp& request, CError& error);
  int32_t deleteEntry(const TracUdp& request);
  void deleteUnUsedTCPConfigurations() override;
  virtual void setPortNum(int32_t nSlot, uint16_t usPort);
  int32_t setTcpSocket(int32_t nPendingIndex) override;
  // 1 when the bytes were taken (sent or queued), 0 when not; null data pushes the queue only.
  int32_t sendTcpData(int32_t nSlot, const uint8_t* pData, uint32_t ulLength, int32_t nFlags);
  // The slot's connection failed.
  void rstTcpEntry(int32_t nSlot);
  // The pending list saw the connection end.
  void lostSocket(uint32_t ulAddress, uint16_t usPort, int32_t nSocket);

  void SetOutputFlag(uint32_t ulAddress, bool bOn) override;
  bool GetOutputFlag(int32_t nSlot) const { return valid(nSlot) && m_aSlot[nSlot].m_ulOutput != 0; }
  void UpdateClientAlive();
  void populate(const CDestinationList& source) override;
  void print(int32_t nSlot, char* pBuf, int32_t nLen, uint32_t ulTagMask, bool bTcp) const override;

  uint32_t getTags(int32_t nSlot) const override { return entryUsed(nSlot) ? m_aSlot[nSlot].m_ulTags : 0; }
  SENSFUNC_TYPE getFlags(int32_t nSlot) const override {
    return entryUsed(nSlot) ? m_aSlot[nSlot].m_Flags : SENSFUNC_TYPE();
  }
  bool isTcp(int32_t nSlot) const override { return valid(nSlot) && m_aSlot[nSlot].m_ulTcp != 0; }
  uint16_t getPortNum(int32_t nSlot) const override { return valid(nSlot) ? m_aSlot[nSlot].m_usPort : 0; }
  uint32_t getAddress(int32_t nSlot) const { return valid(nSlot) ? m_aSlot[nSlot].m_ulAddress : 0; }
  bool entryUsed(int32_t nSlot) const { return getPortNum(nSlot) != 0; }
  bool entryNotUsed(int32_t nSlot) const { return !entryUsed(nSlot); }
  // The channel is the index of the container's client that owns the table.
  void SetChannelNumber(uint32_t ulChannel) { m_nClientIndex = int32_t(ulChannel); }
  uint32_t GetChannelNumber() const { return uint32_t(m_nClientIndex); }
  void SetClientAlive(CSignalHandler* p) { m_pWatchdog = p; }
  void SetPendingSocketList(CPendingSockets* p) { m_pPendingSockets = p; }

  // Sending state of a used slot (null for a free one).
  int32_t getSocket(int32_t nSlot) const { return valid(nSlot) ? m_aSlot[nSlot].m_nSocket : -1; }
  void setSocket(int32_t nSlot, int32_t nSocket) {
    if (valid(nSlot)) m_aSlot[nSlot].m_nSocket = nSocket;
  }
  Vn460DatagramFormat* buffer(int32_t nSlot, Buffer b) const {
    return valid(nSlot) ? m_aOwned[nSlot].m_apBuffer[b].get() : nullptr;
  }
  ScanTraceAttribute* scanAttribute(int32_t nSlot) const {
    return valid(nSlot) ? m_aOwned[nSlot].m_pScan.get() : nullptr;
  }
  void setScanAttribute(int32_t nSlot, std::unique_ptr<ScanTraceAttribute> p) {
    if (valid(nSlot)) m_aOwned[nSlot].m_pScan = std::move(p);
  }
  AudioTraceAttribute* audioAttribute(int32_t nSlot) const {
    return valid(nSlot) ? m_aOwned[nSlot].m_pAudio.get() : nullptr;
  }
  IFTraceAttribute* ifAttribute(int32_t nSlot, bool bVideo) const {
    if (!valid(nSlot)) return nullptr;
    return bVideo ? m_aOwned[nSlot].m_pVideo.get() : m_aOwned[nSlot].m_pIF.get();
  }
  // The slot's sequence number for the next datagram; the counter moves on.
  uint16_t takeSequence(int32_t nSlot) { return valid(nSlot) ? m_aSlot[nSlot].m_usSeq++ : 0; }
  uint32_t queuedBytes(int32_t nSlot) const;

  static bool valid(int32_t nSlot) { return nSlot >= 0 && nSlot < SLOTS; }

 protected:
  // What a copy carries.
  struct Slot {
    int32_t m_nSocket = -1;
    uint32_t m_ulAddress = 0;
    uint32_t m_ulOutput = 0;
    uint32_t m_ulTcp = 0;
    uint16_t m_usPort = 0;
    uint16_t m_usSeq = 1;
    uint32_t m_ulTags = 0;
    SENSFUNC_TYPE m_Flags;
  };
  // What only the table itself owns.
  struct Owned {
    std::unique_ptr<Vn460DatagramFormat> m_apBuffer[BUFFERS];
    std::unique_ptr<ScanTraceAttribute> m_pScan;
    std::unique_ptr<AudioTraceAttribute> m_pAudio;
    std::unique_ptr<IFTraceAttribute> m_pIF;
    std::unique_ptr<VideoTraceAttribute> m_pVideo;
    std::vector<uint8_t> m_Queue;  // bytes a send did not take
    uint32_t m_ulQueueSent = 0;
  };

  int32_t findSlot(const TracUdp& request) const;
  // Closes the slot's socket; a TCP connection leaves the pending list with it.
  void closeSocket(int32_t nSlot);
  void clearSlot(int32_t nSlot);
  void dropQueue(int32_t nSlot);
  CPendingSocketList* pending() const;

  Slot m_aSlot[SLOTS];
  Owned m_aOwned[SLOTS];
};

// The table the container creates: room for two more buffers per slot that nothing fills.
class DgListExtended : public DgList {
 public:
  void setPortNum(int32_t nSlot, uint16_t usPort) override;

 private:
  std::unique_ptr<Vn460DatagramFormat> m_apExtra[SLOTS][2];
};
