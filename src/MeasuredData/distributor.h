// The output stage of the data container: packs measured values, scan rows, spectra, sample
// blocks and selective calls into datagrams for the destinations of its list and sends them by
// UDP or over the destinations' TCP connections. It runs inside the container's calls, in the
// container's process; no operation waits for the network.
#pragma once

#include <memory>
#include <vector>

#include "MeasuredData/destlist.h"
#include "database/container/containerhooks.h"

class CDataContainer;

class DatagramDistributor : public CDatagramSink {
 public:
  DatagramDistributor(CDataContainer* pDc, DgList* pList);
  ~DatagramDistributor() override;

  // ---- settings that shape the output ----
  void setDemodString(uint32_t ulMode, const char* pszName) override;
  void setFrequency(uint32_t ulFreq) override;
  void setDemodFrequency(uint32_t ulFreq) { setFrequency(ulFreq); }
  void setXScanMode(int16_t sMode) override;
  void setStateRxState(int16_t sState) override;
  void flagChanges(int32_t nWhat) override;
  void setTracUdp(TracUdp& request, CError& error) override;

  // ---- scan rows ----
  void setTraceLevel(int16_t v, bool bAbove) override;
  void setTraceOffset(int32_t v, bool bAbove) override;
  void setTraceFStrength(int16_t v, bool bAbove) override;
  void setTraceAmAmPosAmNeg(int16_t sAm, int16_t sPos, int16_t sNeg, bool bAbove) override;
  void setTraceFmFmPosFmNeg(int32_t lFm, int32_t lPos, int32_t lNeg, bool bAbove) override;
  void setTracePm(int16_t v, bool bAbove) override;
  void setTraceBand(int32_t v, bool bAbove) override;
  void setTraceBearing(int16_t sAzi, int16_t sQual, int16_t sLevel, int16_t sFStrength, int16_t sElev,
                       bool bAbove) override;
  void setTraceChannelFreq(int16_t sChannel, uint32_t ulFreq, bool bAbove) override;
  void flushTraceCache() override;

  // ---- blocks ----
  void setTraceLevelChannelFreqPScan(int32_t n1, int16_t* pLevels1, int16_t* pChannels1, uint32_t* pFreqs1,
                                     int32_t n2, int16_t* pLevels2, int16_t* pChannels2, uint32_t* pFreqs2) override;
  void setTraceIFPan(int32_t nPoints, int16_t* pLevels, uint32_t ulSpan, int32_t lPointIndex) override;
  void setTraceVideoPan(int32_t nPoints, int16_t* pLevels, uint32_t ulSpan, int32_t lPointIndex) override;
  void setAudioData(int16_t sMode, int16_t sFrameLength, char* pData, uint16_t usLength, uint32_t ulFreq,
                    uint32_t ulBandwidth, int32_t lDemod) override;
  void setIFData(int16_t sFormat, int16_t sFrameLength, uint32_t ulRate, int16_t sAtt, uint16_t usStatus,
                 uint64_t ullSampleCount, uint64_t ullStartTime, int32_t lLevel, char* pData, uint16_t usLength,
                 uint32_t ulFreq, uint32_t ulBandwidth, int32_t lDemod) override;
  void setIFDataKorvo(char* pData, uint32_t ulLength) override;
  void setVideoData(int16_t sFormat, int16_t sFrameLength, uint32_t ulRate, int16_t sAtt, uint16_t usStatus,
                    uint64_t ullSampleCount, uint64_t ullStartTime, char* pData, uint16_t usLength) override;
  int32_t setSelcallData(int16_t sMode, const char* pszModeName, int32_t nDigits, int32_t* pDigits) override;
  void setTraceList(int32_t n, int16_t* pValues) override;
  void setTraceListFlush() override;

  // ---- sending ----
  // 0 when the datagram was handed to the network, 1 when not.
  virtual int32_t sendData(int32_t nSlot, const uint8_t* pBuf, uint32_t ulLength);
  // Sends the scan datagram of every used slot.
  virtual void tick(bool);
  void flushDatagram(int32_t nSlot, Vn460DatagramFormat& buffer);
  void flushTrace(int32_t nSlot);
  void createScanTraceAttribute(int32_t nSlot);
  void createScanTraceAttribute();

  DgList* getDgList() const { return m_pList; }
  uint32_t getScanKind() const { return m_ulScanKind; }

 protected:
  // Appends the attribute's headers; pending ones are rewritten before the datagram leaves.
  static uint8_t* appendHeaders(Vn460DatagramFormat& buffer, TraceAttribute& attr, bool bPending);
  // The most whole items of this width that fit one datagram behind the attribute's headers.
  static uint32_t itemsPerDatagram(const TraceAttribute& attr, uint32_t ulItemBytes);
  // Slots that get scan rows now: used, asking for the scan kind, with an attribute, and above
  // the squelch threshold when they ask for it.
  template <class F>
  void forRowSlots(bool bAbove, F fn);
  // Slots with the tag bit (and whatever else the test asks), those without SWAP first.
  template <class Test, class F>
  void serve(uint32_t ulTag, Test test, F fn);
  bool swapped(int32_t nSlot) const { return (m_pList->getFlags(nSlot).m_nLow & dg::F_SWAP) != 0; }
  bool optional(int32_t nSlot) const { return (m_pList->getFlags(nSlot).m_nLow & dg::F_OPTIONAL) != 0; }
  uint64_t now();
  void initAudioTrace(int32_t nSlot, int16_t sMode, int16_t sFrameLength, uint32_t ulFreq, uint32_t ulBandwidth,
                      int32_t lDemod);
  void sendBlock(int32_t nSlot, bool bVideo, const IFTraceAttribute::Block& block, const char* pData,
                 uint16_t usLength);
  void sendSpectrum(uint16_t usTag, int32_t nPoints, const int16_t* pLevels, uint32_t ulSpan, int32_t lPointIndex);
  int32_t openUdpSocket(int32_t nSlot);

  CDataContainer* m_pDc;
  DgList* m_pList;
  uint32_t m_ulScanKind = dg::TAG_CW;
  int16_t m_sRxState = 0;
  SENSFUNC_TYPE m_ListFlags{0, dg::F_LEVEL};
  uint32_t m_ulChangeCode = 0;
  std::unique_ptr<TraceAttribute> m_apList[CDestinationList::SLOTS];  // list values per slot
};

// The distributor the container creates, with the receiver's extra scan kind.
class CDGDistExtended : public DatagramDistributor {
 public:
  using DatagramDistributor::DatagramDistributor;
  void setXScanMode(int16_t sMode) override;
  void setTraceDFPan() {}
  void setPIFPanData() {}
  void setTraceGpsCompass() {}
  void setRDTrace() {}
  void setSCDTrace() {}
  void setSDWTrace() {}
};

// What the data container's Init creates for the measured-data output. The watchdogs it made
// live as long as the factory: their processes run for the whole run.
class CDatagramFactory : public CContainerFactory {
 public:
  CDestinationList* NewList() override;
  CDatagramSink* NewDistributor(CDataContainer* pDc, CDestinationList* pList) override;
  CSignalHandler* NewWatchdog(CDataContainer* pDc) override;
  CPendingSockets* NewPendingSockets() override;
  // The sensor-function registry's device mask once start-up has made it.
  SENSFUNC_TYPE DeviceSensorMask() override;

 private:
  std::vector<std::unique_ptr<CSignalHandler>> m_Watchdogs;
};
