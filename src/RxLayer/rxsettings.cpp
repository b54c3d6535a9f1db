// Settings of the signal path: what each database change does to the hardware, through the
// driver interface. The container has stored the value already; a setter writes other elements
// only through the container with the receiver as origin, so every other client hears of them.
#include "Decoder/rdshtml.h"
#include "Decoder/tvdemod.h"
#include "DrvInterface/hwdrv.h"
#include "OSLayer/timesrv.h"
#include "Streams/ifpanorama.h"
#include "RxLayer/bwconv.h"
#include "RxLayer/measure.h"
#include "RxLayer/receiver.h"
#include "database/container/datacontainer.h"

namespace {

// Scan modes whose settings only the wideband path takes.
bool IsWideband(int16_t sMode) { return sMode == 4 || sMode == 5; }

}  // namespace

// The driver at the receiver-family level; a receiver without one (no unit yet) changes nothing.
#define RX_DRV_OR_RETURN()        \
  if (m_pDrv == nullptr) return;  \
  CHwDrv& drv = *m_pDrv

// ---- tuning, bandwidth, demodulation ----------------------------------------------------------

void CReceiverMon::setFrequency(uint32_t f, CParameterInterface* from) {
  CDataContainer& dc = *m_pDataContainer;
  // The panorama scan tunes by itself; a client's frequency waits for its end.
  if (dc.getStateRxState() == RX_SCAN && dc.getXScanMode() == 3 && from != this) return;
  RX_DRV_OR_RETURN();
  // Early returns stand above this line: once StopMeasuring has run, every path must reach the
  // ContMeasuring at the end, which is called only if a nonzero value came back here.
  const long lPause = StopMeasuring();
  // Output type 0 puts the frequency on the auxiliary port; setAuxOutputType sends it again when
  // the type is set to 0.
  if (dc.getAuxOutputType() == 0) drv.Freq2Aux(f);
  // The flag tells the driver whether the container itself is the origin; a call from
  // setIfPanCenterMode, which passes nullptr, gives false.
  drv.SetFrequency(f, from == &dc);
  RetuneSettled();
  DecodersNewFrequency(f);
  // The scan mode goes along because mode 6 shifts the demodulation frequency by the replay
  // offset.
  IFPanDemodFrequency(f, dc.getXScanMode());
  if (lPause) ContMeasuring();
}

// Takes the table index, sets the driver and writes the matching value in hertz to the container;
// setBandwidthVal works the other way round. The driver returns two rates through the pointers,
// and SamplerateChanged hands them on.
void CReceiverMon::setBandwidth(int16_t bw, CParameterInterface* from) {
  RX_DRV_OR_RETURN();
  CDataContainer& dc = *m_pDataContainer;
  const long lPause = StopMeasuring();
  // In a state above RX_SCAN_DWELL neither the driver nor the hertz value is touched; only the
  // index that the container has already stored is new.
  if (dc.getStateRxState() <= RX_SCAN_DWELL) {
    uint32_t ulVideo = 0, ulIQ = 0;
    drv.SetBandwidth(bw, &ulVideo, &ulIQ);
    if (pBwConvIF != nullptr) {
      CError e;
      const long lHz = pBwConvIF->ConvBw2BwVal(bw, e);
      // With the receiver as origin this write does not come back as setBandwidthVal, which would
      // set the driver a second time.
      if (!e.IsError()) dc.setBandwidthVal(int32_t(lHz), this);
    }
    SamplerateChanged(ulVideo, ulIQ);
  }
  if (lPause) ContMeasuring();
}

// Needs the converter before anything else, since the driver takes an index and not hertz.
// setBandwidth can do without it and then leaves only the hertz element as it was.
void CReceiverMon::setBandwidthVal(int32_t hz, CParameterInterface* from) {
  CDataContainer& dc = *m_pDataContainer;
  if (m_pDrv == nullptr || pBwConvIF == nullptr) return;
  const long lPause = StopMeasuring();
  if (dc.getStateRxState() <= RX_SCAN_DWELL) {
    CError e;
    // If the conversion reports an error, the driver, the sample rates and the stored index all
    // stay as they are.
    const long lBw = pBwConvIF->ConvBwVal2Bw(hz, e);
    // The consistency check admits only values of the table.
    if (!e.IsError()) {
      uint32_t ulVideo = 0, ulIQ = 0;
      m_pDrv->SetBandwidth(lBw, &ulVideo, &ulIQ);
      SamplerateChanged(ulVideo, ulIQ);
      dc.setBandwidth(int16_t(lBw), this);
    }
  }
  if (lPause) ContMeasuring();
}

// The driver reports the rates that go with the new demodulation, so SamplerateChanged runs here
// as it does for a bandwidth. The decoders are told last, after the driver has been set.
void CReceiverMon::setDemodulation(int16_t mod, CParameterInterface* from) {
  RX_DRV_OR_RETURN();
  const long lPause = StopMeasuring();
  uint32_t ulVideo = 0, ulIQ = 0;
  drv.SetDemodulation(mod, &ulVideo, &ulIQ);
  SamplerateChanged(ulVideo, ulIQ);
  DecodersDemodulation(mod);
  if (lPause) ContMeasuring();
}

void CReceiverMon::setReferenceMode(int16_t m, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  // Mode 0 selects the external reference; every other value passes false.
  drv.SetRefExt(m == 0);
}

void CReceiverMon::setRfMode(int16_t m, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetRfMode(m);
}

void CReceiverMon::setRfConvAttVal(int16_t a, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  // Outside scan modes 4 and 5 the value stays in the container and the driver is not called.
  if (IsWideband(m_pDataContainer->getXScanMode())) drv.SetRFConvAtt(a);
}

void CReceiverMon::setIf2Filter(int16_t f, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  if (IsWideband(m_pDataContainer->getXScanMode())) drv.SetIF2Filter(f);
}

// The value is not used: the query that writes it wants the present path.
void CReceiverMon::setCalcAntIf2GainVal(int16_t, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  CDataContainer& dc = *m_pDataContainer;
  // Both results are written to container elements, where clients find them; without an IF
  // panorama the second one keeps its former value.
  dc.setAntIf2GainVal(int16_t(drv.GetConversionGainIF2Output()), this);
  if (m_pIFPanorama != nullptr) dc.setAntIQAttVal(int16_t(m_pIFPanorama->GetTotalAtt()), this);
}

void CReceiverMon::setTestCalSpectrum(int16_t on, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  if (!IsWideband(m_pDataContainer->getXScanMode())) return;
  if (on)
    drv.TestGeneratorOn(true);
  else
    drv.TestGeneratorOff();
}

// ---- gain and squelch -------------------------------------------------------------------------
// The driver adds the receiver gain and keeps the gain-control record (levels x 10).

void CReceiverMon::setGainToggle(int16_t mode, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  const long lPause = StopMeasuring();
  // The driver takes mode and level in one call, so each of the two gain setters fetches the other
  // value from the container. A stored gain of 45 goes out as 450.
  drv.SetGainControl(mode, long(m_pDataContainer->getGain()) * 10);
  if (lPause) ContMeasuring();
}

void CReceiverMon::setGain(int16_t level, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  const long lPause = StopMeasuring();
  drv.SetGainControl(m_pDataContainer->getGainToggle(), long(level) * 10);
  if (lPause) ContMeasuring();
}

void CReceiverMon::setGainTiming(int16_t t, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  const long lPause = StopMeasuring();
  drv.SetGainTiming(t);
  if (lPause) ContMeasuring();
}

// Switching on measures at once, so the new setting does not wait for the next regular
// measurement. Switching off clears what the squelch may have left behind: the mute, the active
// signal and the COR state.
void CReceiverMon::setThresholdToggle(int16_t on, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  CDataContainer& dc = *m_pDataContainer;
  drv.SetSquelchControl(on, long(dc.getThreshold()) * 10);
  if (on) {
    Measure();
    return;
  }
  // A scan keeps its own squelch state.
  if (dc.getStateRxState() == RX_SCAN) return;
  m_ulSquelchMute = 0;
  drv.SetAudioFrequencyMute(0);
  if (dc.getMute() == 0) drv.SetAudioFrequencyMute(0);
  dc.setSignalActive(0, this);
  // Without squelch the COR output is on.
  CalculateCOR(0, 0, 0);
}

void CReceiverMon::setThreshold(int16_t level, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  // The level goes out together with the stored toggle, and the measurement follows even if the
  // squelch is off.
  drv.SetSquelchControl(m_pDataContainer->getThresholdToggle(), long(level) * 10);
  Measure();
}

void CReceiverMon::setLevelIndicator(int16_t d, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  const long lPause = StopMeasuring();
  drv.SetLevelDetector(d);
  if (lPause) ContMeasuring();
}

// Switching off may be repeated; switching on while COR is already enabled returns early and
// causes no further measurement.
void CReceiverMon::setCORToggle(int16_t on) {
  if (on == 0) {
    m_nCorEnabled = 0;
    if (m_pHwDrv != nullptr) m_pHwDrv->COROff();
    // The handle is reset to kNoTimer after the cancel, so that a second switch-off does not
    // cancel the same timer again.
    if (m_ulCorTimer != kNoTimer && pTimeServer != nullptr) pTimeServer->CancelTmo(m_ulCorTimer);
    m_ulCorTimer = kNoTimer;
    return;
  }
  if (m_nCorEnabled != 0) return;
  // Set before Measure, so that the measurement already finds COR enabled.
  m_nCorEnabled = 1;
  Measure();
}

// ---- attenuation ------------------------------------------------------------------------------

void CReceiverMon::setAtt(int16_t att, bool manual, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  CDataContainer& dc = *m_pDataContainer;
  const long lPause = StopMeasuring();
  // Automatic attenuation starts at the minimum; the next measurement raises it.
  const int16_t sAtt = manual ? att : dc.getAttValMin();
  drv.SetAttenuator(sAtt);
  // Clients see the attenuation in force, not the one passed in: setAtt(20, false) with a minimum
  // of 0 stores 0 here.
  dc.setAttVal(sAtt, this);
  // Must follow the write of the minimum, because this measurement may already raise the
  // attenuation; in the other order the minimum would overwrite its result.
  if (!manual) Measure();
  if (lPause) ContMeasuring();
}

void CReceiverMon::setAttHoldTime(int16_t t, CParameterInterface*) {
  // Negative times count as 0. The product is unsigned because the largest input, 32767, gives
  // 3276700000, which fits 32 bits unsigned but not signed.
  m_AttHold.SetTimeout(uint32_t(t < 0 ? 0 : t) * 100000u);
}

// ---- antenna, auxiliary port, processor board -------------------------------------------------

void CReceiverMon::setAuxOutputType(int16_t t, CParameterInterface* from) {
  RX_DRV_OR_RETURN();
  CDataContainer& dc = *m_pDataContainer;
  // The container already holds the new type, and the two setters test it themselves: with type 1
  // both stored numbers go to the driver, with type 2, for instance, neither does.
  if (t != 0) {
    setAntennaNo(dc.getAntennaNo(), from);
    setCtrlPortNo(dc.getCtrlPortNo(), from);
  } else {
    drv.Freq2Aux(dc.getFrequency());
  }
}

void CReceiverMon::setAntennaNo(int16_t n, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  // With another type the number waits in the container until setAuxOutputType sends it on a
  // change to type 1.
  if (m_pDataContainer->getAuxOutputType() == 1) drv.SetAntenna(n);
}

void CReceiverMon::setCtrlPortNo(uint16_t p, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  if (m_pDataContainer->getAuxOutputType() == 1) drv.SetCtrlPort(p);
}

void CReceiverMon::setSignalSourceState(uint32_t s, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetSignalSourceState(long(s));
}

// The value is ignored: writing the element is what triggers the reset.
void CReceiverMon::setHWReset(int16_t, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetHWReset();
}

void CReceiverMon::setVolume(int16_t v, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetVolume(v);
}

void CReceiverMon::setBalanceLeftRight(int16_t b, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetBalance(b);
}

// ---- audio, decoders, TV ----------------------------------------------------------------------

void CReceiverMon::setAudioFilterMode(int16_t m, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetAudioFilterMode(m);
}

void CReceiverMon::setBFOFrequency(int16_t f, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetBFO(f);
}

void CReceiverMon::setStereo(int16_t on, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetStereo(on);
}

void CReceiverMon::setRDS(int16_t on, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetRDS(on);
  // Only the value 1 empties the decoder, so that data collected earlier does not mix with what
  // arrives from now on.
  if (on == 1 && m_pRDSDecoder != nullptr) m_pRDSDecoder->ClearAll();
}

void CReceiverMon::setSelcall(int16_t on, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetSelcallAnalog(on);
}

void CReceiverMon::setTVStandard(int16_t s, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetTVStandard(s);
  if (m_pTVDemodulator != nullptr) m_pTVDemodulator->SetTvStandard(s);
}

// ---- IF-DSP functions and IF path -------------------------------------------------------------

void CReceiverMon::setIFAmplifier(int16_t v, int16_t index, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  // Indexes 0 and 1 are switched in the inverted sense, 0 giving true and other values false.
  // Index 2 takes the value as it is, and any other index does nothing.
  if (index == 0 || index == 1)
    drv.SetIFAmplifier(index, v == 0);
  else if (index == 2)
    drv.SetIFAttenuation(v);
}

void CReceiverMon::setIFPrefilter(int16_t f, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  // Shares the driver call with setIFPrefilterMode, but with the flag fixed to true.
  drv.SetIFPreFilter(f, true);
}

void CReceiverMon::setIFPrefilterMode(int16_t m, bool flag, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetIFPreFilter(m, flag);
}

void CReceiverMon::setDither(int16_t on, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetIFDither(on != 0);
}

void CReceiverMon::setIFNCO(uint32_t f, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetIFNCO(f);
}

void CReceiverMon::setIFTestgen(int16_t v, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetIFTestgen(v);
}

void CReceiverMon::setSensorFunction(SENSFUNC_TYPE mask, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  const long lPause = StopMeasuring();
  // Only the mask sent to the DSP is widened; the clients' mask in the container is not written
  // back.
  drv.SetSensorFunction(DspSensorFunction(mask, m_pDataContainer->getAfc()));
  if (lPause) ContMeasuring();
}

// What the DSP is asked to measure: what the clients ask for, and the offset while the AFC needs
// it, whatever the clients display.
SENSFUNC_TYPE CReceiverMon::DspSensorFunction(SENSFUNC_TYPE clients, int16_t afc) {
  // Works on its own copy of the mask. Only the value 1 counts as AFC on; the offset is then added
  // to the bits already set.
  if (afc == 1) clients |= SENSFUNC_TYPE(0, SF_OFFSET);
  return clients;
}

void CReceiverMon::setConfBwMeasMode(int16_t m, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  // Nothing is sent while m_pIFPan is null. InitStreams calls this setter and the two below once
  // the object exists, so values stored earlier still arrive.
  if (m_pIFPan != nullptr) drv.SetBwMeasMode(m);
}

void CReceiverMon::setConfBwConfigXdB(int16_t x, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  // The driver wants beta and x dB as a pair, so the partner comes from the container;
  // setConfBwConfigBeta does the reverse.
  if (m_pIFPan != nullptr) drv.SetBwMeasConfig(m_pDataContainer->getConfBwConfigBeta(), x);
}

void CReceiverMon::setConfBwConfigBeta(int16_t b, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  if (m_pIFPan != nullptr) drv.SetBwMeasConfig(b, m_pDataContainer->getConfBwConfigXdB());
}

// ---- outputs, crosspoint, calibration ---------------------------------------------------------

void CReceiverMon::setWpmOutputSelect(int16_t s, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetVideoOutput(s);
}

void CReceiverMon::setIFOutputFrequency(uint32_t f, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetIFOutputNCO(f);
}

void CReceiverMon::setFpdpMode(int16_t m, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetFpdpMode(m);
}

void CReceiverMon::setFpdpOutputSelect(int16_t s, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetFpdpOutputSelect(s);
}

void CReceiverMon::setCrosspointSwitch(DB_XY_MATRIX matrix, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  // The matrix is this call's own copy, so its address is valid only until the method returns.
  drv.SetDCSMatrix(&matrix);
}

void CReceiverMon::setCalOCXOVal(int16_t v, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  drv.SetCalOCXOVal(v);
}

void CReceiverMon::setCalOCXOStore(int16_t, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  CDataContainer& dc = *m_pDataContainer;
  CError e;
  // The value written is only a trigger. The date must be in the container beforehand: elements 0,
  // 1 and 2 go to the driver in that order.
  const int16_t y = dc.getCalOCXODate(0, &e), m = dc.getCalOCXODate(1, &e), d = dc.getCalOCXODate(2, &e);
  drv.SetCalOCXOStore(y, m, d);
}

// Off neutralises only the widest bandwidth's equaliser: the calibration measures that one.
void CReceiverMon::setCalFilterState(int16_t on, CParameterInterface*) {
  RX_DRV_OR_RETURN();
  CDataContainer& dc = *m_pDataContainer;
  const int16_t sWidest = dc.getBandwidthMax();
  // The setting for off is a single unit tap, which lets the signal through unchanged; the taps
  // stored for the widest bandwidth replace it when the filter is on.
  CComplex taps[6] = {CComplex(1.0, 0.0)};
  if (on != 0) {
    CError e;
    const DB_COMPLEXES data = dc.getCalFilterData(sWidest, &e);
    for (unsigned i = 0; i < 6; ++i) taps[i] = data[i];
  }
  drv.SetEqualizer(sWidest, taps, 6, 0.0);
}

void CReceiverMon::setCalFilterData(DB_COMPLEXES, int16_t index, CParameterInterface* from) {
  CDataContainer& dc = *m_pDataContainer;
  // The data argument is not needed, since setCalFilterState reads the stored taps. New taps are
  // applied only while the filter is on and only for the widest bandwidth; others just stay in the
  // container.
  if (dc.getCalFilterState() != 0 && index == dc.getBandwidthMax()) setCalFilterState(dc.getCalFilterState(), from);
}

#undef RX_DRV_OR_RETURN
