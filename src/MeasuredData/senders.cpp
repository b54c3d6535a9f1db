// The blocks that arrive whole: audio, IF and video samples, spectra, panorama-scan blocks,
// selective calls, link frames and list values. A block too big for one datagram goes out in
// several, each holding whole items and headers that count exactly what it carries.
#include <algorithm>

#include "MeasuredData/distributor.h"
#include "database/container/datacontainer.h"

using namespace dg;

// Calls fn with the slot number and whether that slot wants its values byte-reversed. A slot is
// served in just one of the two passes, because its F_SWAP flag matches one value of nPass. The
// test is asked last, so it can count on a used slot that has the tag.
template <class Test, class F>
void DatagramDistributor::serve(uint32_t ulTag, Test test, F fn) {
  if (m_pList == nullptr) return;
  // Destinations in their own byte order first, then the byte-reversed ones.
  for (int32_t nPass = 0; nPass < 2; ++nPass) {
    for (int32_t i = 0; i < CDestinationList::SLOTS; ++i) {
      if (!m_pList->entryUsed(i) || (m_pList->getTags(i) & ulTag) == 0 || swapped(i) != (nPass == 1)) continue;
      if (test(i)) fn(i, nPass == 1);
    }
  }
}

namespace {
constexpr auto kAll = [](int32_t) { return true; };

// Sample words of an IF or video frame: two 16-bit words in 4 bytes, two 32-bit ones in 8.
uint32_t SampleWord(int16_t sFrameLength) { return sFrameLength == 4 ? 2u : sFrameLength == 8 ? 4u : 0u; }
}  // namespace

// ---- audio --------------------------------------------------------------------------------------

void DatagramDistributor::initAudioTrace(int32_t nSlot, int16_t sMode, int16_t sFrameLength, uint32_t ulFreq,
                                         uint32_t ulBandwidth, int32_t lDemod) {
  AudioTraceAttribute* pAttr = m_pList->audioAttribute(nSlot);
  Vn460DatagramFormat* pBuf = m_pList->buffer(nSlot, DgList::BUF_AUDIO);
  if (pAttr == nullptr || pBuf == nullptr) return;
  // Starts a new series in the slot's audio buffer, with the time of this moment. It does not
  // empty the buffer: its callers have called init or flushDatagram just before. The headers are
  // pending because the number of frames is not known yet.
  pAttr->init(m_pList->getFlags(nSlot), m_pList->GetChannelNumber(), sMode, sFrameLength, ulFreq, ulBandwidth, lDemod,
              now());
  appendHeaders(*pBuf, *pAttr, true);
}

void DatagramDistributor::setAudioData(int16_t sMode, int16_t sFrameLength, char* pData, uint16_t usLength,
                                       uint32_t ulFreq, uint32_t ulBandwidth, int32_t lDemod) {
  // Frames are collected over several calls. They leave when the datagram is full, when more than
  // 455 bytes are waiting, when the series changes or when audio stops.
  serve(TAG_AUDIO, kAll, [&](int32_t nSlot, bool bSwap) {
    AudioTraceAttribute* pAttr = m_pList->audioAttribute(nSlot);
    Vn460DatagramFormat* pBuf = m_pList->buffer(nSlot, DgList::BUF_AUDIO);
    if (pAttr == nullptr || pBuf == nullptr) return;
    // Frames already collected belong to the old series, so they must leave before initAudioTrace
    // overwrites the attribute that describes them.
    auto restart = [&] {
      if (pAttr->getItems() > 0) flushDatagram(nSlot, *pBuf);
      pBuf->init();
      initAudioTrace(nSlot, sMode, sFrameLength, ulFreq, ulBandwidth, lDemod);
    };
    if (sMode == 0) {
      // Audio stopped: what was collected, then a datagram without frames.
      restart();
      flushDatagram(nSlot, *pBuf);
      return;
    }
    // The second condition covers a buffer that does not hold this attribute's pending headers at
    // the moment; frames added then would have no headers in front of them.
    if (!pAttr->sameSeries(sMode, ulFreq, ulBandwidth, lDemod) || pBuf->m_pPending != pAttr) restart();
    if (sFrameLength <= 0 || pData == nullptr) return;
    const uint32_t ulFrame = uint32_t(sFrameLength);
    const uint32_t ulMax = std::min<uint32_t>(Vn460DatagramFormat::m_nUDP_MAX_SIZE, UDP_PAYLOAD_MAX);
    const auto* p = reinterpret_cast<const uint8_t*>(pData);
    // An incomplete frame at the end is dropped: 1001 bytes in frames of 4 give 1000.
    uint32_t ulRest = usLength - usLength % ulFrame;
    auto append = [&](uint32_t n) {
      uint8_t* pAt = pBuf->add(p, n);
      // The bytes are reversed in the datagram, not in pData, because the same pData is read again
      // for the next slot.
      if (bSwap) SwapValues(pAt, n, ulFrame);
      pAttr->addItems(n / ulFrame, n);
      p += n;
      ulRest -= n;
    };
    for (;;) {
      // Compared before subtracting, since the unsigned difference would wrap to a huge room if
      // the buffer were already past the limit.
      const uint32_t ulRoom = ulMax > pBuf->m_nUsed ? ulMax - pBuf->m_nUsed : 0;
      if (ulRest <= ulRoom) break;
      // Fills the datagram with whole frames: with room for 10 bytes and frames of 4, 8 bytes go
      // in. If none fits behind frames already collected, n is 0 and the datagram is just sent to
      // make room. If none fits an empty one, a fresh datagram would not help and the loop would
      // not end, hence the return below.
      const uint32_t n = ulRoom - ulRoom % ulFrame;
      if (n == 0 && pAttr->getItems() == 0) return;  // not one frame fits a datagram
      append(n);
      flushDatagram(nSlot, *pBuf);
      initAudioTrace(nSlot, sMode, sFrameLength, ulFreq, ulBandwidth, lDemod);
    }
    append(ulRest);
    // The limit counts frame bytes without headers. With frames of 4 bytes, 113 frames (452 bytes)
    // wait for the next call and 114 (456 bytes) are sent at once.
    if (pAttr->getItems() * ulFrame > 455) {
      flushDatagram(nSlot, *pBuf);
      initAudioTrace(nSlot, sMode, sFrameLength, ulFreq, ulBandwidth, lDemod);
    }
  });
}

// ---- IF and video samples -----------------------------------------------------------------------

void DatagramDistributor::sendBlock(int32_t nSlot, bool bVideo, const IFTraceAttribute::Block& block,
                                    const char* pData, uint16_t usLength) {
  // Sends one block at once, in as many datagrams as it needs, and leaves nothing waiting for a
  // later call. The loop runs at least once, so a block without data still sends its headers.
  IFTraceAttribute* pAttr = m_pList->ifAttribute(nSlot, bVideo);
  Vn460DatagramFormat* pBuf = m_pList->buffer(nSlot, bVideo ? DgList::BUF_VIDEO : DgList::BUF_IF);
  if (pAttr == nullptr || pBuf == nullptr) return;
  if (pBuf->holdsData()) flushDatagram(nSlot, *pBuf);
  const uint32_t ulFrame = block.sFrameLength > 0 ? uint32_t(block.sFrameLength) : 1u;
  const bool bSwap = swapped(nSlot);
  const auto* p = reinterpret_cast<const uint8_t*>(pData);
  uint32_t ulRest = pData != nullptr ? usLength : 0;
  // A running copy: the caller passes the same block for each slot, and its sample count must
  // start from the original value every time.
  IFTraceAttribute::Block b = block;
  do {
    pBuf->init();
    pAttr->init(m_pList->getFlags(nSlot), m_pList->GetChannelNumber(), b);
    appendHeaders(*pBuf, *pAttr, true);
    // The room depends on the size of the headers, so it is asked only after the attribute has
    // been set up.
    const uint32_t n = std::min(ulRest, itemsPerDatagram(*pAttr, ulFrame) * ulFrame);
    if (n > 0) {
      uint8_t* pAt = pBuf->add(p, n);
      // Reversal goes by sample word, not by frame, which keeps the two words of a frame in order:
      // a 4-byte frame is reversed in two halves of 2 bytes, an 8-byte frame in two halves of 4.
      if (bSwap) SwapValues(pAt, n, SampleWord(block.sFrameLength));
      pAttr->addItems(n / ulFrame, n);
    }
    p += n;
    ulRest -= n;
    // The next part starts that many samples later.
    b.ullSampleCount += n / ulFrame;
    flushDatagram(nSlot, *pBuf);
  } while (ulRest > 0);
}

void DatagramDistributor::setIFData(int16_t sFormat, int16_t sFrameLength, uint32_t ulRate, int16_t sAtt,
                                    uint16_t usStatus, uint64_t ullSampleCount, uint64_t ullStartTime, int32_t lLevel,
                                    char* pData, uint16_t usLength, uint32_t ulFreq, uint32_t ulBandwidth,
                                    int32_t lDemod) {
  const IFTraceAttribute::Block b{sFormat, sFrameLength, ulRate, ulFreq,         ulBandwidth, lDemod,
                                  sAtt,    usStatus,     ullSampleCount, ullStartTime, lLevel};
  serve(TAG_IF, kAll, [&](int32_t nSlot, bool) { sendBlock(nSlot, false, b, pData, usLength); });
}

void DatagramDistributor::setVideoData(int16_t sFormat, int16_t sFrameLength, uint32_t ulRate, int16_t sAtt,
                                       uint16_t usStatus, uint64_t ullSampleCount, uint64_t ullStartTime, char* pData,
                                       uint16_t usLength) {
  // The caller gives no frequency, bandwidth, demodulation or level. The first three are taken
  // from the container below and stay 0 without one; the level is the fixed 32767.
  IFTraceAttribute::Block b{sFormat, sFrameLength, ulRate, 0, 0, 0, sAtt, usStatus, ullSampleCount, ullStartTime, 32767};
  if (m_pDc != nullptr) {
    b.ulFreq = m_pDc->getFrequency();
    b.ulBandwidth = uint32_t(m_pDc->getBandwidthVal());
    b.lDemod = m_pDc->getDemodulation();
  }
  serve(TAG_VIDEO, kAll, [&](int32_t nSlot, bool) { sendBlock(nSlot, true, b, pData, usLength); });
}

void DatagramDistributor::setIFDataKorvo(char* pData, uint32_t ulLength) {
  // The bytes go to sendData as they came, with no attribute headers and no byte reversal, even
  // for slots that ask for F_SWAP.
  if (m_pList == nullptr || pData == nullptr || ulLength == 0) return;
  for (int32_t i = 0; i < CDestinationList::SLOTS; ++i)
    if (m_pList->entryUsed(i) && (m_pList->getTags(i) & TAG_AIF) != 0)
      sendData(i, reinterpret_cast<const uint8_t*>(pData), ulLength);
}

// ---- spectra and panorama scans -----------------------------------------------------------------

void DatagramDistributor::sendSpectrum(uint16_t usTag, int32_t nPoints, const int16_t* pLevels, uint32_t ulSpan,
                                       int32_t lPointIndex) {
  const uint32_t ulTag = usTag == NR_IFPAN ? TAG_IFPAN : TAG_VDPAN;
  // Values for slots that ask for optional fields; without a container they all stay zero. The
  // measure time is filled in only when the container reports it as on, and the point index only
  // for the IF panorama.
  IfPanTraceAttribute::OptFields o{};
  if (m_pDc != nullptr) {
    bool bOn = false;
    const int32_t lMeasure = m_pDc->getGlobalMeasureTime(&bOn);
    o = {m_pDc->getFrequency(), ulSpan,
         usTag == NR_IFPAN ? m_pDc->getIfPanMode() : m_pDc->getDisplayVariants(),
         bOn ? uint32_t(lMeasure) : 0u, usTag == NR_IFPAN ? uint32_t(lPointIndex) : 0u, now()};
  }
  const uint32_t ulPoints = nPoints > 0 ? uint32_t(nPoints) : 0;
  serve(ulTag, [&](int32_t i) { return (m_pList->getFlags(i).m_nLow & F_LEVEL) != 0; },
        [&](int32_t nSlot, bool bSwap) {
          Vn460DatagramFormat* pBuf = m_pList->buffer(nSlot, DgList::BUF_SCAN);
          if (pBuf == nullptr) return;
          // The scan buffer is shared with scan rows and list values, so what they have collected
          // goes out first.
          if (pBuf->holdsData()) flushDatagram(nSlot, *pBuf);
          // Built afresh rather than copied from the slot: this datagram carries levels alone, and
          // the slot's other column flags would announce columns that are not there.
          const SENSFUNC_TYPE flags(0, F_LEVEL | (bSwap ? F_SWAP : 0) | (optional(nSlot) ? F_OPTIONAL : 0));
          uint32_t ulDone = 0;
          do {
            // The attribute needs its item count when it is made, but the count depends on the
            // room its headers leave. The probe, with the same tag, flags and optional fields,
            // serves only to measure that. If 700 levels fit, 1601 points go out as 700, 700 and
            // 201.
            IfPanTraceAttribute probe(usTag, 0, flags, 0, optional(nSlot) ? &o : nullptr);
            const uint32_t n = std::min(ulPoints - ulDone, itemsPerDatagram(probe, 2));
            IfPanTraceAttribute attr(usTag, n, flags, m_pList->GetChannelNumber(), optional(nSlot) ? &o : nullptr);
            pBuf->init();
            // Not pending: n is final, and attr ends with this pass of the loop, so the buffer
            // must not refer to it later.
            appendHeaders(*pBuf, attr, false);
            pBuf->add16(pLevels != nullptr ? pLevels + ulDone : nullptr, n, bSwap);
            ulDone += n;
            flushDatagram(nSlot, *pBuf);
          } while (ulDone < ulPoints);
        });
}

void DatagramDistributor::setTraceIFPan(int32_t nPoints, int16_t* pLevels, uint32_t ulSpan, int32_t lPointIndex) {
  sendSpectrum(NR_IFPAN, nPoints, pLevels, ulSpan, lPointIndex);
}

void DatagramDistributor::setTraceVideoPan(int32_t nPoints, int16_t* pLevels, uint32_t ulSpan, int32_t lPointIndex) {
  sendSpectrum(NR_VDPAN, nPoints, pLevels, ulSpan, lPointIndex);
}

void DatagramDistributor::setTraceLevelChannelFreqPScan(int32_t n1, int16_t* pLevels1, int16_t* pChannels1,
                                                        uint32_t* pFreqs1, int32_t n2, int16_t* pLevels2,
                                                        int16_t* pChannels2, uint32_t* pFreqs2) {
  constexpr uint32_t kColumns = F_LEVEL | F_CHANNEL | F_FREQ_RX | F_FREQ_HIGH;
  PScanTraceAttribute::OptFields o{};
  if (m_pDc != nullptr)
    o = {m_pDc->getPScanFreqStart(), m_pDc->getPScanFreqStop(), uint32_t(m_pDc->getPScanStepVal()), now()};
  // A slot that asks for none of the four columns is left out, since its datagram would have no
  // data.
  serve(TAG_PSCAN, [&](int32_t i) { return (m_pList->getFlags(i).m_nLow & kColumns) != 0; },
        [&](int32_t nSlot, bool bSwap) {
          Vn460DatagramFormat* pBuf = m_pList->buffer(nSlot, DgList::BUF_SCAN);
          if (pBuf == nullptr) return;
          if (pBuf->holdsData()) flushDatagram(nSlot, *pBuf);
          const uint32_t ulSlotFlags = m_pList->getFlags(nSlot).m_nLow;
          // The caller passes two sets of points. Slots with F_SQUELCH get the second, the others
          // the first; count and arrays must come from the same set. A negative count becomes 0
          // and sends headers alone.
          const bool bSquelch = (ulSlotFlags & F_SQUELCH) != 0;
          const uint32_t ulPoints = uint32_t(std::max(bSquelch ? n2 : n1, 0));
          const int16_t* pLevels = bSquelch ? pLevels2 : pLevels1;
          const int16_t* pChannels = bSquelch ? pChannels2 : pChannels1;
          const uint32_t* pFreqs = bSquelch ? pFreqs2 : pFreqs1;
          const uint32_t ulCols = ulSlotFlags & kColumns;
          const SENSFUNC_TYPE flags(0, ulCols | (bSquelch ? F_SQUELCH : 0) | (bSwap ? F_SWAP : 0) |
                                           (optional(nSlot) ? F_OPTIONAL : 0));
          const PScanTraceAttribute::OptFields* pOpt = optional(nSlot) ? &o : nullptr;
          uint32_t ulDone = 0;
          do {
            PScanTraceAttribute probe(0, flags, 0, pOpt);
            const uint32_t n = std::min(ulPoints - ulDone, itemsPerDatagram(probe, TraceAttribute::RowBytes(flags)));
            PScanTraceAttribute attr(n, flags, m_pList->GetChannelNumber(), pOpt);
            pBuf->init();
            appendHeaders(*pBuf, attr, false);
            // Moves a column to the first point not yet sent; a null array stays null instead of
            // becoming null plus an offset.
            auto at = [&](const auto* pArr) { return pArr != nullptr ? pArr + ulDone : nullptr; };
            // The data lies column by column, not point by point: first the n levels, then the n
            // channels, then the frequencies. Each column holds the same n points, so the parts of
            // a split block stay aligned.
            if ((ulCols & F_LEVEL) != 0) pBuf->add16(at(pLevels), n, bSwap);
            if ((ulCols & F_CHANNEL) != 0) pBuf->add16(at(pChannels), n, bSwap);
            if ((ulCols & F_FREQ_RX) != 0) pBuf->add32(at(pFreqs), n, bSwap);
            // No argument supplies this column, so null is passed with the same count.
            if ((ulCols & F_FREQ_HIGH) != 0) pBuf->add32(nullptr, n, bSwap);
            ulDone += n;
            flushDatagram(nSlot, *pBuf);
          } while (ulDone < ulPoints);
        });
}

// ---- selective calls ----------------------------------------------------------------------------

int32_t DatagramDistributor::setSelcallData(int16_t sMode, const char* pszModeName, int32_t nDigits, int32_t* pDigits) {
  SelcallTraceAttribute::OptFields o{};
  if (m_pDc != nullptr)
    o = {m_pDc->getFrequency(), uint32_t(m_pDc->getBandwidthVal()), uint32_t(m_pDc->getDemodulation()),
         uint16_t(sMode),       pszModeName,                          now()};
  // A missing array counts as no digits, so the loop sends one datagram with headers alone and
  // reads nothing from pDigits.
  const uint32_t ulDigits = nDigits > 0 && pDigits != nullptr ? uint32_t(nDigits) : 0;
  serve(TAG_SELCALL, kAll, [&](int32_t nSlot, bool bSwap) {
    Vn460DatagramFormat* pBuf = m_pList->buffer(nSlot, DgList::BUF_SELCALL);
    if (pBuf == nullptr) return;
    if (pBuf->holdsData()) flushDatagram(nSlot, *pBuf);
    const SENSFUNC_TYPE flags(0, (bSwap ? F_SWAP : 0) | (optional(nSlot) ? F_OPTIONAL : 0));
    const SelcallTraceAttribute::OptFields* pOpt = optional(nSlot) ? &o : nullptr;
    uint32_t ulDone = 0;
    do {
      SelcallTraceAttribute probe(0, flags, 0, pOpt);
      const uint32_t n = std::min(ulDigits - ulDone, itemsPerDatagram(probe, 4));
      SelcallTraceAttribute attr(n, flags, m_pList->GetChannelNumber(), pOpt);
      // The digit count was already given to the constructor, so only bytes are added here: 5
      // digits add 20.
      attr.addItems(0, 4 * n);
      pBuf->init();
      appendHeaders(*pBuf, attr, false);
      pBuf->add32(reinterpret_cast<const uint32_t*>(pDigits) + ulDone, n, bSwap);
      ulDone += n;
      flushDatagram(nSlot, *pBuf);
    } while (ulDone < ulDigits);
  });
  // The result is 0 whether or not a datagram could be sent.
  return 0;
}

// ---- list values --------------------------------------------------------------------------------

void DatagramDistributor::setTraceList(int32_t n, int16_t* pValues) {
  if (n <= 0 || pValues == nullptr) return;
  serve(TAGS_LIST, kAll, [&](int32_t nSlot, bool bSwap) {
    Vn460DatagramFormat* pBuf = m_pList->buffer(nSlot, DgList::BUF_SCAN);
    if (pBuf == nullptr) return;
    // Made at the slot's first list values and kept between calls, because the buffer refers to it
    // while its headers are pending.
    std::unique_ptr<TraceAttribute>& pAttr = m_apList[nSlot];
    if (!pAttr) pAttr = std::make_unique<TraceAttribute>();
    const SENSFUNC_TYPE flags(m_ListFlags.m_nHigh, m_ListFlags.m_nLow | (bSwap ? F_SWAP : 0));
    uint32_t ulDone = 0;
    while (ulDone < uint32_t(n)) {
      // A full datagram is sent when the next value arrives, not when it fills up; until then it
      // waits for this test or for setTraceListFlush.
      if (pBuf->m_pPending == pAttr.get() && pAttr->getItems() >= pAttr->getItemLimit()) flushDatagram(nSlot, *pBuf);
      if (pBuf->m_pPending != pAttr.get()) {
        // Something else is in the shared scan buffer, such as scan rows, and has to leave before
        // init empties it.
        if (pBuf->holdsData()) flushDatagram(nSlot, *pBuf);
        pBuf->init();
        pAttr->init(NR_FASTLEV, 0, flags, 0, m_pList->GetChannelNumber());
        appendHeaders(*pBuf, *pAttr, true);
      }
      // With a limit of 100 and 90 values waiting, 25 new ones are split: 10 complete this
      // datagram and 15 open the next.
      const uint32_t k = std::min(uint32_t(n) - ulDone, pAttr->getItemLimit() - pAttr->getItems());
      pBuf->add16(pValues + ulDone, k, bSwap);
      pAttr->addItems(k, 2 * k);
      ulDone += k;
    }
  });
}

void DatagramDistributor::setTraceListFlush() {
  serve(TAGS_LIST, kAll, [&](int32_t nSlot, bool) {
    Vn460DatagramFormat* pBuf = m_pList->buffer(nSlot, DgList::BUF_SCAN);
    // The buffer may hold scan rows instead, which this call must leave alone; the item count
    // keeps a list datagram without values from going out.
    if (pBuf != nullptr && m_apList[nSlot] && pBuf->m_pPending == m_apList[nSlot].get() &&
        m_apList[nSlot]->getItems() > 0)
      flushDatagram(nSlot, *pBuf);
  });
}
