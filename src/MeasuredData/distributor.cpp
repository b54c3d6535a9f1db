/*
 * Turns measured values into scan datagrams and sends them to the registered destinations. The
 * setTrace methods add a row value by value to the scan attribute of each slot that asked for the
 * current scan kind, and setTraceChannelFreq closes the row. A full attribute, a tick or a change
 * of settings leads to flushTrace, which builds headers and rows in the slot's buffer and passes
 * it through flushDatagram to sendData. Attributes fix their flags and settings when created, so
 * collected rows have to be flushed before an attribute is replaced. The factory at the end
 * creates the matching table, distributor, watchdog and pending list.
 */
#include "MeasuredData/distributor.h"

#include "MeasuredData/clientalive.h"
#include "MeasuredData/pendingsockets.h"
#include "MeasuredData/sensfunc.h"
#include "database/container/datacontainer.h"
#include "inet/inet.h"

using namespace dg;

namespace {
// Scan rows stay within one Ethernet frame.
constexpr uint32_t kScanMaxBytes = SCAN_MAX - Vn460DatagramFormat::HEADER_SIZE;
// The flags a scan attribute keeps whatever the clients measure.
constexpr SENSFUNC_TYPE kScanShape(F_HIGH_WDE, F_CHANNEL | F_FREQ_RX | F_FREQ_HIGH | F_SWAP | F_SQUELCH | F_OPTIONAL);

// The five settings of a scan's optional header; -1 stands for an infinite count or dwell time.
void ScanSettings(ScanTraceAttribute::OptFields& o, int16_t sCycles, int16_t sNosig, bool bNosigOn, int16_t sDwell,
                  int16_t sDirection) {
  o.a = sCycles;
  o.b = sNosig;
  o.c = sDwell;
  o.d = sDirection;
  o.e = bNosigOn ? 1 : 0;
}
}  // namespace

DatagramDistributor::DatagramDistributor(CDataContainer* pDc, DgList* pList) : m_pDc(pDc), m_pList(pList) {}

DatagramDistributor::~DatagramDistributor() = default;

// Without a container the time is 0.
uint64_t DatagramDistributor::now() { return m_pDc != nullptr ? m_pDc->GetTime() : 0; }

void DatagramDistributor::setDemodString(uint32_t ulMode, const char* pszName) { dg::setDemodString(ulMode, pszName); }

// ---- scan kind, state, frequency, flags ---------------------------------------------------------

void DatagramDistributor::setXScanMode(int16_t sMode) {
  // Mode 0 creates its attributes at once. Modes 1 and 2 only record the kind, and the attributes
  // follow when the receiver state goes from 0 to 2 or the flags change. An unknown mode leaves
  // the kind as it was.
  switch (sMode) {
    case 0:
      m_ulScanKind = TAG_CW;
      createScanTraceAttribute();
      break;
    case 1:
      m_ulScanKind = TAG_MSCAN;
      break;
    case 2:
      m_ulScanKind = TAG_FSCAN;
      break;
    default:
      break;
  }
}

// Adds mode 3 and treats mode 6 as mode 0. Mode 3 leaves the attributes alone;
// createScanTraceAttribute has no tag number for TAG_PSCAN, so the next rebuild drops them.
void CDGDistExtended::setXScanMode(int16_t sMode) {
  if (sMode == 3) {
    m_ulScanKind = TAG_PSCAN;
    return;
  }
  DatagramDistributor::setXScanMode(sMode == 6 ? 0 : sMode);
}

void DatagramDistributor::setStateRxState(int16_t sState) {
  // Only a step from 0 straight to 2 makes new attributes, so their optional headers carry the
  // settings in force at that moment. Reaching 2 from another state keeps the present ones.
  if (m_sRxState == 0 && sState == 2 && m_ulScanKind != TAG_PSCAN) createScanTraceAttribute();
  m_sRxState = sState;
}

void DatagramDistributor::setFrequency(uint32_t) {
  if (m_ulScanKind != TAG_CW) return;
  // Rows taken at the old frequency must leave first, because the optional header's frequency is
  // read when the attribute is created.
  flushTraceCache();
  createScanTraceAttribute();
}

// The flush comes before the rebuild, which would otherwise discard the rows collected so far. The
// change code is non-zero only while these two steps run.
void DatagramDistributor::flagChanges(int32_t nWhat) {
  m_ulChangeCode = uint32_t(nWhat);
  flushTraceCache();
  createScanTraceAttribute();
  m_ulChangeCode = 0;
}

void DatagramDistributor::setTracUdp(TracUdp& request, CError& error) {
  if (m_pList == nullptr) return;
  m_pList->setTracUdp(request, error);
  // Runs even when the request failed. The table has already changed, but collected rows still go
  // out with the flags their attribute was created with.
  flagChanges(int32_t(0x100));
}

// ---- scan attributes ----------------------------------------------------------------------------

void DatagramDistributor::createScanTraceAttribute(int32_t nSlot) {
  if (m_pList == nullptr || !DgList::valid(nSlot)) return;
  const uint16_t usTag = m_ulScanKind == TAG_FSCAN ? NR_FSCAN
                         : m_ulScanKind == TAG_MSCAN ? NR_MSCAN
                         : m_ulScanKind == TAG_CW    ? NR_CW
                                                     : 0;
  // Dropped before the checks, so that each early return leaves the slot without an attribute and
  // forRowSlots passes it over.
  m_pList->setScanAttribute(nSlot, nullptr);
  if (usTag == 0 || !m_pList->entryUsed(nSlot)) return;
  const SENSFUNC_TYPE slotFlags = m_pList->getFlags(nSlot);
  const SENSFUNC_TYPE total = m_pDc != nullptr ? m_pDc->getTotalSensorFunction() : SENSFUNC_TYPE(0, F_LEVEL);
  // Value flags need both the slot's request and the total, while shape flags need the request
  // alone. A slot with 0x20010001 (swap, channel, level) keeps all three if the total has level;
  // if the total is empty, 0x20010000 is left.
  const SENSFUNC_TYPE flags = (slotFlags & total) | (slotFlags & kScanShape);
  const uint32_t ulChannel = m_pList->GetChannelNumber();
  if ((slotFlags.m_nLow & F_OPTIONAL) == 0 || m_pDc == nullptr) {
    m_pList->setScanAttribute(nSlot, std::make_unique<ScanTraceAttribute>(usTag, kScanMaxBytes, flags, ulChannel, nullptr));
    return;
  }
  ScanTraceAttribute::OptFields o{};
  o.time = now();
  bool bCycles = false, bNosig = false, bDwell = false;
  if (usTag == NR_FSCAN) {
    // The getters fill the bools read in the next statement, so the calls must stay ahead of
    // ScanSettings and not move into its argument list.
    const int16_t sCycles = m_pDc->getFScanCycleCount(&bCycles), sNosig = m_pDc->getFScanTNosig(&bNosig),
                  sDwell = m_pDc->getFScanTDwell(&bDwell);
    ScanSettings(o, bCycles ? -1 : sCycles, sNosig, bNosig, bDwell ? -1 : sDwell, m_pDc->getFScanDirection());
    o.f = m_pDc->getFScanFreqStart();
    o.g = m_pDc->getFScanFreqStop();
    o.h = m_pDc->getFScanFreqStep();
  } else if (usTag == NR_MSCAN) {
    const int16_t sCycles = m_pDc->getMScanCycleCount(&bCycles), sNosig = m_pDc->getMScanTNosig(&bNosig),
                  sDwell = m_pDc->getMScanTDwell(&bDwell);
    // The frequency fields that the branch above fills stay zero here, from the initialisation of
    // o.
    ScanSettings(o, bCycles ? -1 : sCycles, sNosig, bNosig, bDwell ? -1 : sDwell, m_pDc->getMScanDirection());
  } else {
    o.f = m_pDc->getFrequency();
  }
  m_pList->setScanAttribute(nSlot, std::make_unique<ScanTraceAttribute>(usTag, kScanMaxBytes, flags, ulChannel, &o));
}

// Rebuilds all slots. One without a scan tag loses its attribute, so removing the tag also stops
// its rows.
void DatagramDistributor::createScanTraceAttribute() {
  if (m_pList == nullptr) return;
  for (int32_t i = 0; i < CDestinationList::SLOTS; ++i) {
    if ((m_pList->getTags(i) & TAGS_SCAN) != 0)
      createScanTraceAttribute(i);
    else
      m_pList->setScanAttribute(i, nullptr);
  }
}

// ---- scan rows ----------------------------------------------------------------------------------

template <class F>
void DatagramDistributor::forRowSlots(bool bAbove, F fn) {
  // Having an attribute is not enough: a slot with only TAG_FSCAN (0x1) gets one while the kind is
  // TAG_CW (0x80), but 0x1 & 0x80 is 0 and it receives no rows. A slot with F_SQUELCH takes only
  // rows flagged as above.
  if (m_pList == nullptr) return;
  for (int32_t i = 0; i < CDestinationList::SLOTS; ++i) {
    ScanTraceAttribute* pAttr = m_pList->scanAttribute(i);
    if (pAttr == nullptr || !m_pList->entryUsed(i) || (m_pList->getTags(i) & m_ulScanKind) == 0) continue;
    if ((m_pList->getFlags(i).m_nLow & F_SQUELCH) != 0 && !bAbove) continue;
    fn(i, *pAttr);
  }
}

// This and the following setters each add their part of the current row. All calls for one row
// must pass the same bAbove, or a squelch slot would get some of its values and miss others.
void DatagramDistributor::setTraceLevel(int16_t v, bool bAbove) {
  forRowSlots(bAbove, [&](int32_t, ScanTraceAttribute& a) { a.addLevel(v); });
}
void DatagramDistributor::setTraceOffset(int32_t v, bool bAbove) {
  forRowSlots(bAbove, [&](int32_t, ScanTraceAttribute& a) { a.addOffset(v); });
}
void DatagramDistributor::setTraceFStrength(int16_t v, bool bAbove) {
  forRowSlots(bAbove, [&](int32_t, ScanTraceAttribute& a) { a.addFStrength(v); });
}
void DatagramDistributor::setTraceAmAmPosAmNeg(int16_t sAm, int16_t sPos, int16_t sNeg, bool bAbove) {
  forRowSlots(bAbove, [&](int32_t, ScanTraceAttribute& a) {
    a.addAm(sAm);
    a.addAmPos(sPos);
    a.addAmNeg(sNeg);
  });
}
void DatagramDistributor::setTraceFmFmPosFmNeg(int32_t lFm, int32_t lPos, int32_t lNeg, bool bAbove) {
  forRowSlots(bAbove, [&](int32_t, ScanTraceAttribute& a) {
    a.addFm(lFm);
    a.addFmPos(lPos);
    a.addFmNeg(lNeg);
  });
}
void DatagramDistributor::setTracePm(int16_t v, bool bAbove) {
  forRowSlots(bAbove, [&](int32_t, ScanTraceAttribute& a) { a.addPm(v); });
}
void DatagramDistributor::setTraceBand(int32_t v, bool bAbove) {
  forRowSlots(bAbove, [&](int32_t, ScanTraceAttribute& a) { a.addBand(v); });
}
void DatagramDistributor::setTraceBearing(int16_t sAzi, int16_t sQual, int16_t sLevel, int16_t sFStrength,
                                          int16_t sElev, bool bAbove) {
  forRowSlots(bAbove, [&](int32_t, ScanTraceAttribute& a) {
    a.addDFLevel(sLevel);
    a.addAzi(sAzi);
    a.addQual(sQual);
    a.addDFFStrength(sFStrength);
    a.addElev(sElev);
  });
}

// Must be the last call for a row, as it alone marks the row done. The full check follows that
// mark, so a flush from here sends whole rows.
void DatagramDistributor::setTraceChannelFreq(int16_t sChannel, uint32_t ulFreq, bool bAbove) {
  forRowSlots(bAbove, [&](int32_t nSlot, ScanTraceAttribute& a) {
    a.addChan(sChannel);
    a.addFreq(ulFreq);
    a.traceRowDone(bAbove);
    if (a.isFull()) flushTrace(nSlot);
  });
}

void DatagramDistributor::flushTraceCache() {
  if (m_pList == nullptr) return;
  const SENSFUNC_TYPE device = pSensFunc != nullptr ? pSensFunc->getSensorFunctionMask()
                               : m_pDc != nullptr    ? m_pDc->getSensorFunctionUpperLimit()
                                                     : SENSFUNC_TYPE(0, 0x7FF);
  for (int32_t i = 0; i < CDestinationList::SLOTS; ++i) {
    if (!m_pList->entryUsed(i) || (m_pList->getTags(i) & TAGS_SCAN) == 0) continue;
    // Skips a slot whose flags have nothing in common with what the device can measure.
    if ((m_pList->getFlags(i) & device).IsEmpty()) continue;
    flushTrace(i);
  }
}

// Reaches slots without collected rows as well, since flushTrace also pushes their TCP queue.
void DatagramDistributor::tick(bool) {
  for (int32_t i = 0; i < CDestinationList::SLOTS; ++i)
    if (m_pList != nullptr && m_pList->entryUsed(i)) flushTrace(i);
}

// ---- building and sending -----------------------------------------------------------------------

uint8_t* DatagramDistributor::appendHeaders(Vn460DatagramFormat& buffer, TraceAttribute& attr, bool bPending) {
  // Null means the headers did not fit, and the buffer is unchanged.
  if (buffer.room() < attr.headerLength()) return nullptr;
  uint8_t* p = buffer.add(nullptr, attr.headerLength());
  attr.writeHeaders(p);
  // A pending attribute remembers where its headers lie, and the buffer remembers the attribute,
  // so that flushDatagram can finalize it before sending. Scan attributes are passed with false
  // and are complete when added.
  if (bPending) {
    attr.m_pPosition = p;
    buffer.m_pPending = &attr;
  }
  return p;
}

// With 60 header bytes, 65507 - 16 - 60 leaves 65431, which holds 16357 items of 4 bytes. A zero
// item size gives 0 instead of a division by zero.
uint32_t DatagramDistributor::itemsPerDatagram(const TraceAttribute& attr, uint32_t ulItemBytes) {
  const uint32_t ulRoom = UDP_PAYLOAD_MAX - Vn460DatagramFormat::HEADER_SIZE - attr.headerLength();
  return ulItemBytes == 0 ? 0 : ulRoom / ulItemBytes;
}

void DatagramDistributor::flushTrace(int32_t nSlot) {
  if (m_pList == nullptr || !m_pList->entryUsed(nSlot)) return;
  // Comes before the test for rows, so that a waiting TCP rest moves on even when there is nothing
  // new to send.
  if (m_pList->isTcp(nSlot) && m_pList->getSocket(nSlot) >= 0) m_pList->sendTcpData(nSlot, nullptr, 0, 0);
  ScanTraceAttribute* pAttr = m_pList->scanAttribute(nSlot);
  Vn460DatagramFormat* pBuf = m_pList->buffer(nSlot, DgList::BUF_SCAN);
  if (pAttr == nullptr || pBuf == nullptr || pAttr->getItems() == 0) return;
  pAttr->setTime(now());
  pBuf->init();
  pAttr->prepareSend();
  appendHeaders(*pBuf, *pAttr, false);
  // The attribute hands out its data piece by piece; next() moves to the following piece until
  // getBuffer returns null.
  while (const uint8_t* p = pAttr->getBuffer()) {
    pBuf->add(p, pAttr->getBufferLength());
    pAttr->next();
  }
  flushDatagram(nSlot, *pBuf);
}

void DatagramDistributor::flushDatagram(int32_t nSlot, Vn460DatagramFormat& buffer) {
  // A buffer holding just the header is not sent and uses up no sequence number.
  if (buffer.m_nUsed <= Vn460DatagramFormat::HEADER_SIZE || m_pList == nullptr) return;
  TraceAttribute* pPending = buffer.m_pPending;
  if (pPending != nullptr) pPending->finalize();
  // Stamped after finalize and all appends, because the total length is written here. The number
  // is spent even if sending fails, which leaves a gap in the sequence.
  buffer.stamp(m_pList->takeSequence(nSlot));
  sendData(nSlot, buffer.m_pBuffer, buffer.m_nUsed);
  if (pPending != nullptr)
    pPending->init(pPending->getTag(), 0, pPending->getFlags(), 0, pPending->getChannel());
  buffer.init();
}

int32_t DatagramDistributor::openUdpSocket(int32_t nSlot) {
  const int32_t s = inet::socket(inet::kDgram);
  if (s < 0) return -1;
  const uint32_t ulAddress = m_pList->getAddress(nSlot);
  // A broadcast destination needs the option before it can be connected.
  const bool bOk = (ulAddress != inet::kBroadcast || inet::setsockopt(s, inet::kSolSocket, inet::kSoBroadcast, 1) == 0) &&
                   inet::connect(s, inet::Addr{ulAddress, m_pList->getPortNum(nSlot)}) == 0;
  if (!bOk) {
    // The caller gets only -1 and could not close the socket itself.
    inet::close(s);
    return -1;
  }
  // Nobody is told of its events; it never waits.
  inet::setsockopt(s, inet::kSolSocket, inet::kSoEventOwner, 0);
  inet::setsockopt(s, inet::kSolSocket, inet::kSoSndBuf, Vn460DatagramFormat::m_nUDP_MAX_SIZE);
  inet::set_nonblocking(s, true);
  return s;
}

// Returns 0 for success, the opposite of sendTcpData, whose result is therefore turned round
// below.
int32_t DatagramDistributor::sendData(int32_t nSlot, const uint8_t* pBuf, uint32_t ulLength) {
  if (m_pList == nullptr || !m_pList->entryUsed(nSlot)) return 1;
  if (m_pList->isTcp(nSlot)) {
    // Nothing goes out until a connection is bound.
    if (m_pList->getSocket(nSlot) < 0) return 0;
    return m_pList->sendTcpData(nSlot, pBuf, ulLength, 0) != 0 ? 0 : 1;
  }
  // The UDP socket is opened with the first datagram and then kept; after a failure the next
  // datagram tries again.
  if (m_pList->getSocket(nSlot) < 0) {
    const int32_t s = openUdpSocket(nSlot);
    if (s < 0) return 1;
    m_pList->setSocket(nSlot, s);
  }
  if (!m_pList->GetOutputFlag(nSlot)) return 1;
  const long n = inet::send(m_pList->getSocket(nSlot), pBuf, ulLength);
  // A full socket is not an error, but unlike TCP the datagram is not queued for later.
  return n < 0 && inet::error() != inet::kEWOULDBLOCK ? 1 : 0;
}

// ---- the factory --------------------------------------------------------------------------------

CDestinationList* CDatagramFactory::NewList() { return new DgListExtended; }

CDatagramSink* CDatagramFactory::NewDistributor(CDataContainer* pDc, CDestinationList* pList) {
  // Audio collects up to one large datagram; a TCP datagram may fill a whole buffer.
  if (Vn460DatagramFormat::m_nUDP_MAX_SIZE < 64000) Vn460DatagramFormat::m_nUDP_MAX_SIZE = 64000;
  if (Vn460DatagramFormat::m_nTCP_MAX_SIZE < 65535) Vn460DatagramFormat::m_nTCP_MAX_SIZE = 65535;
  auto* p = dynamic_cast<DgList*>(pList);
  // A table of another type gives no distributor, and the caller has to expect null.
  return p != nullptr ? new CDGDistExtended(pDc, p) : nullptr;
}

CSignalHandler* CDatagramFactory::NewWatchdog(CDataContainer* pDc) {
  auto* p = new CClientAlive;
  p->SetDataContainer(pDc);
  m_Watchdogs.emplace_back(p);
  return p;
}

// Must be this type, because DgList::pending() casts to it and would treat another as no list.
CPendingSockets* CDatagramFactory::NewPendingSockets() { return new CPendingSocketList; }

SENSFUNC_TYPE CDatagramFactory::DeviceSensorMask() {
  // Without a sensor function object the low eleven flags are assumed, the same last resort as in
  // flushTraceCache.
  return pSensFunc != nullptr ? pSensFunc->getSensorFunctionMask() : SENSFUNC_TYPE(0, 0x7FF);
}
