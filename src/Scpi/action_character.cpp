// Units with character data (keywords) that change settings: plain keyword settings,
// MINimum/MAXimum/UP/DOWN, INFinity, the FORMat settings and the multi-item commands.
#include <limits>

#include "Scpi/remoteactionvn460.h"
#include "MeasuredData/sensfunc.h"
#include "RxLayer/bwconv.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"

namespace {

// Keyword classes of the MIN/MAX/UP/DOWN tables.
enum : uint8_t { CLS_MIN = 0, CLS_MAX = 1, CLS_DOWN = 2, CLS_UP = 3, CLS_INF = 4 };

// Pairs a command code with the setter that takes its keyword as a 16-bit number. CharacterSetting
// walks the table before its main switch, so a code entered here is finished by the table and a
// case for it in that switch would not be reached.
struct PlainRow {
  COMMAND_MODE_TYPE code;
  int32_t (CSubPara::*put)(const int16_t&);
};

// Settings whose keyword value is written as it stands.
const PlainRow kPlainRows[] = {
    {0x13, &CSubPara::setIFMode},          {0x14, &CSubPara::setVideoMode},
    {0x15, &CSubPara::setFpdpMode},        {0x2c, &CSubPara::setLanAutoConfigPersistent},
    {0x2d, &CSubPara::setLanPing},         {0x8c, &CSubPara::setDisplayVariants},
    {0x93, &CSubPara::setCalFilterState},  {0x9c, &CSubPara::setSelcall},
    {0x9d, &CSubPara::setRDS},             {0xa3, &CSubPara::setStereo},
    {0xa7, &CSubPara::setAfc},             {0xaa, &CSubPara::setXScanMode},
    {0xb0, &CSubPara::setSynthMode},       {0xb1, &CSubPara::setLevelIndicator},
    {0xb8, &CSubPara::setGainToggle},      {0xb9, &CSubPara::setGainTiming},
    {0xba, &CSubPara::setDemodulation},    {0xcd, &CSubPara::setReferenceMode},
    {0xd8, &CSubPara::setTVStandard},      {0xd9, &CSubPara::setTVPicture},
    {0xdd, &CSubPara::setRfMode},          {0xe6, &CSubPara::setThresholdToggle},
    {0xeb, &CSubPara::setAuxOutputType},   {0xec, &CSubPara::setWpmOutputSelect},
    {0xee, &CSubPara::setFpdpOutputSelect}, {0xef, &CSubPara::setAudioFilterMode},
    {0x100, &CSubPara::setDither},         {0x106, &CSubPara::setIfPanMode},
    {0x107, &CSubPara::setIfPanCenterMode}, {0x10d, &CSubPara::setMeasMode},
    {0x10f, &CSubPara::setConfBwMeasMode},
};

// Gives the free functions of this namespace the live data, the pending set and the action that
// commits. The pointers are borrowed, and CharacterSetting tests dc and set for null before
// passing the struct on, so the functions use both without a test of their own.
struct Link {
  CDataContainer* dc;
  CParameter* set;
  CRemoteAction* act;
};

// MINimum and MAXimum of one element; DOWN and UP step the live value of a second element (the
// same one for most commands) by step, 0 meaning the command takes no step. A step that leaves
// the type's range is refused here; the element's own range is checked by the set and reported
// at the commit, at once where the command commits at once.
template <class T, class U>
CError MinMaxStep(const Link& l, uint8_t cls, int32_t (CSubPara::*put)(const T&), T (CSubDaCo::*min)(),
                  T (CSubDaCo::*max)(), int32_t (CSubPara::*putStep)(const U&), U (CSubDaCo::*live)(),
                  int64_t step, bool commit) {
  // The commit flag has no effect on this branch: a limit is only written to the pending set, even
  // for commands whose steps are sent at once.
  if (cls == CLS_MIN || cls == CLS_MAX) {
    (l.set->*put)(cls == CLS_MIN ? (l.dc->*min)() : (l.dc->*max)());
    return CError();
  }
  // INFinity and unknown classes end here too, before the live value is read or the set is
  // touched.
  if ((cls != CLS_DOWN && cls != CLS_UP) || step == 0) return CError(E_INVALID_CHARACTER_DATA, 0, 0);
  // The sum is formed in 64 bits so that a step past the type's end can be seen instead of
  // wrapping: a 16-bit live value of 32767 with UP and step 1 gives 32768, which the upper check
  // refuses. The base is the live value, so a value still waiting in the set does not count.
  const int64_t v = int64_t((l.dc->*live)()) + (cls == CLS_UP ? step : -step);
  // Both range checks must come before the cast to U below, which would otherwise cut the value
  // down silently.
  if (v < int64_t(std::numeric_limits<U>::min())) return CError(E_DATA_OUT_OF_RANGE, E_CODE_TOO_LOW, 0);
  if (v > int64_t(std::numeric_limits<U>::max())) return CError(E_DATA_OUT_OF_RANGE, E_CODE_TOO_HIGH, 0);
  (l.set->*putStep)(U(v));
  // The outcome of the commit becomes the result of the step. Without commit the new value stays
  // in the set and success is returned.
  return commit ? l.act->sendParameter() : CError();
}

// Expands to three arguments, the setter and the two limit getters: KZ_LIMITS(Volume) gives
// setVolume, getVolumeMin and getVolumeMax. The stem must therefore match the member names
// exactly.
#define KZ_LIMITS(Stem) &CSubPara::set##Stem, &CSubDaCo::get##Stem##Min, &CSubDaCo::get##Stem##Max
// Supplies the setter and the live getter that UP and DOWN use. It is separate from KZ_LIMITS so
// that a command can take its limits from one element and step another.
#define KZ_STEPS(Stem) &CSubPara::set##Stem, &CSubDaCo::get##Stem
// Uses the names l and cls from the place of use, so it works only where both are in scope. Limits
// and steps share one stem here.
#define KZ_MINMAX(Stem, step, commit) MinMaxStep(l, cls, KZ_LIMITS(Stem), KZ_STEPS(Stem), step, commit)

// Counts and dwell times: MINimum, MAXimum and INFinity.
CError CountLimit(const Link& l, uint8_t cls, int32_t (CSubPara::*put)(const CPar<int16_t>&),
                  CPar<int16_t> (CSubDaCo::*min)(), CPar<int16_t> (CSubDaCo::*max)()) {
  switch (cls) {
    case CLS_MIN:
    case CLS_MAX:
      (l.set->*put)(CPar<int16_t>((cls == CLS_MIN ? (l.dc->*min)() : (l.dc->*max)()).GetValue(), 0));
      return CError();
    // Infinity is carried by the state of the CPar; the number beside it is just a filler of 0.
    case CLS_INF:
      (l.set->*put)(CPar<int16_t>(0, CPar<int16_t>::STATE_ABOVE_ALL));
      return CError();
    // DOWN and UP arrive here, as counts and dwell times are not stepped by keyword.
    default:
      return CError(E_INVALID_CHARACTER_DATA, 0, 0);
  }
}

// The no-signal hold times keep their on/off state: the pending one if the set carries the
// element, else the live one.
CError HoldLimit(const Link& l, uint8_t cls, int32_t (CSubPara::*put)(const int16_t&, bool),
                 const int16_t* (CSubPara::*carried)(bool*) const, int16_t (CSubDaCo::*live)(bool*),
                 int16_t (CSubDaCo::*min)(), int16_t (CSubDaCo::*max)()) {
  if (cls != CLS_MIN && cls != CLS_MAX) return CError(E_INVALID_CHARACTER_DATA, 0, 0);
  bool on = false;
  // The pointer returned by the pending getter only tells whether the element is present; the flag
  // comes back through the argument. The live getter is called for its flag alone and its time is
  // dropped, because the limit replaces it.
  if ((l.set->*carried)(&on) == nullptr) (l.dc->*live)(&on);
  (l.set->*put)(cls == CLS_MIN ? (l.dc->*min)() : (l.dc->*max)(), on);
  return CError();
}

}  // namespace

// Resolves the numeric suffix first, so a bad suffix stops settings and queries alike, then hands
// the keyword to the query or the setting path.
void CRemoteActionVN460::CharacterAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, uint8_t cls,
                                         uint32_t value, uint8_t query, char terminator, CError& error) {
  const uint16_t suffix = GetNumSuff(suffixes, code, error);
  if (error.IsError()) return;
  if (query) return CharacterQuery(code, suffix, item, cls, value, terminator, error);
  CharacterSetting(code, suffix, item, cls, value, terminator, error);
}

// Tries four stages in order: session settings, the plain table, the switch of special cases and
// finally CharacterMultiItem. The session stage comes first because it needs neither the live data
// nor a pending set.
void CRemoteActionVN460::CharacterSetting(COMMAND_MODE_TYPE code, uint16_t suffix, uint16_t item, uint8_t cls,
                                          uint32_t value, char terminator, CError& error) {
  const int16_t v = int16_t(value);
  // The FORMat settings belong to the session alone.
  switch (code) {
    case 0x58:
    case 0x59:
    case 0x5b:
    case 0x5c: {
      // Other values leave the format as it is and raise no error.
      if (value != 1 && value != 2) return;
      // NORMal and ASCii (1) are stored as 1, SWAPped and PACKed (2) as 0.
      const uint32_t stored = value == 1 ? 1 : 0;
      if (code == 0x58) m_Format.m_ulByteOrder = stored;
      if (code == 0x59) m_Format.m_ulData = stored;
      if (code == 0x5b) m_Format.m_ulMemory = stored;
      if (code == 0x5c) m_Format.m_ulMonitor = stored;
      return;
    }
    case 0x5a:
      if (value <= 2) m_Format.m_ulStatusReg = value;
      if (CStateProtected* state = State()) state->SetRegQuery(SREG_QUERY_TYPE(value));
      return;
    case 0x4c:
      return SessionEnableRemoteParameter(value == 1);
    case 0x33:
      // A negative result means the session refused the change.
      if (SessionByteEscape(value != 0 ? 1 : 0) < 0) error = CError(E_SETTINGS_CONFLICT, 0, 0);
      return;
    default:
      break;
  }
  const Link l{Dc(), Pending(), this};
  // All stages below use both pointers, and CharacterMultiItem repeats no null test of its own, so
  // this check has to stay ahead of them.
  if (l.dc == nullptr || l.set == nullptr) {
    error = CError(E_EXECUTION, 0, 0);
    return;
  }
  for (const PlainRow& row : kPlainRows)
    if (row.code == code) {
      (l.set->*row.put)(v);
      return;
    }
  switch (code) {
    // Kept out of the plain table because each nonzero value is folded to 1 first.
    case 0x8f: l.set->setTestCalSpectrum(v != 0 ? 1 : 0); return;
    case 0x10: error = KZ_MINMAX(BalanceLeftRight, 0, false); return;
    case 0x11: error = KZ_MINMAX(Volume, 0, false); return;
    case 0x2a: error = KZ_MINMAX(LanPortPersistent, 0, false); return;
    case 0x2e: error = KZ_MINMAX(LanPingPeriod, 1, true); return;
    case 0x31: error = KZ_MINMAX(LanPort, 0, false); return;
    case 0x95: error = KZ_MINMAX(CalOCXOVal, 1, true); return;
    case 0x99:
      // The next bandwidth comes from the converter, not from adding a number to the live one.
      // MinMaxStep therefore gets step 0 further down: it serves the limits and refuses the
      // remaining keywords.
      if (cls == CLS_DOWN || cls == CLS_UP) {
        if (pBwConvIF == nullptr) {
          error = CError(E_EXECUTION, 0, 0);
          return;
        }
        const long bw = l.dc->getBandwidth();
        const long next = cls == CLS_UP ? pBwConvIF->IncEnum(bw, error) : pBwConvIF->DecEnum(bw, error);
        // Leaves before the set is touched, so a failed lookup changes nothing.
        if (error.IsError()) return;
        l.set->setBandwidth(int16_t(next));
        error = sendParameter();
        return;
      }
      error = KZ_MINMAX(Bandwidth, 0, false);
      return;
    case 0x9a: error = KZ_MINMAX(If2Filter, 1, true); return;
    // The step is the live roll key increment: at 100000000 with an increment of 1000, UP writes
    // 100001000. An increment of 0 makes UP and DOWN invalid, as for commands without a step.
    case 0xa4: error = KZ_MINMAX(Frequency, l.dc->getRollkeyIncrFreq(), true); return;
    case 0xa5: error = KZ_MINMAX(IqReplayFrequency, l.dc->getRollkeyIncrFreq(), true); return;
    case 0xa6: error = KZ_MINMAX(RollkeyIncrFreq, 0, false); return;
    case 0xa8: error = KZ_MINMAX(FScanFreqStart, 0, false); return;
    case 0xa9: error = KZ_MINMAX(FScanFreqStop, 0, false); return;
    // The limits go to IfPanFreqLimits while UP and DOWN move IfPanFreqRange by 1, so the one-stem
    // macro does not fit. The PScanStepVal and PScanStep pair below is split in the same way.
    case 0xab: error = MinMaxStep(l, cls, KZ_LIMITS(IfPanFreqLimits), KZ_STEPS(IfPanFreqRange), 1, false); return;
    case 0xac: error = KZ_MINMAX(PScanFreqStart, 0, false); return;
    case 0xad: error = KZ_MINMAX(PScanFreqStop, 0, false); return;
    case 0xae: error = KZ_MINMAX(PScanFreqCenter, 0, false); return;
    case 0xaf: error = KZ_MINMAX(PScanFreqSpan, 0, false); return;
    case 0xb7: error = KZ_MINMAX(Gain, 0, false); return;
    case 0xbb: error = KZ_MINMAX(BFOFrequency, 0, false); return;
    case 0xc0: error = KZ_MINMAX(FScanFreqStep, 0, false); return;
    case 0xc1:
      // MinMaxStep cannot serve the hold times, because their setter takes an on/off flag besides
      // the time.
      error = HoldLimit(l, cls, &CSubPara::setFScanTNosig, &CSubPara::getFScanTNosig, &CSubDaCo::getFScanTNosig,
                        &CSubDaCo::getFScanTNosigMin, &CSubDaCo::getFScanTNosigMax);
      return;
    case 0xc9:
      error = HoldLimit(l, cls, &CSubPara::setMScanTNosig, &CSubPara::getMScanTNosig, &CSubDaCo::getMScanTNosig,
                        &CSubDaCo::getMScanTNosigMin, &CSubDaCo::getMScanTNosigMax);
      return;
    case 0xd2: error = MinMaxStep(l, cls, KZ_LIMITS(PScanStepVal), KZ_STEPS(PScanStep), 1, false); return;
    case 0xd4: error = KZ_MINMAX(WBMScanTDwell, 0, false); return;
    case 0xd7: error = KZ_MINMAX(RfConvAttVal, 1, true); return;
    case 0xdb: {
      // The attenuation is always switched on by a keyword.
      if (cls == CLS_MIN || cls == CLS_MAX) {
        l.set->setAtt(cls == CLS_MIN ? l.dc->getAttMin() : l.dc->getAttMax(), true);
        return;
      }
      if (cls != CLS_DOWN && cls != CLS_UP) {
        error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
        return;
      }
      bool on = false;
      // The flag is read only because the getter fills it in; true is written whatever it was. A
      // live value of 10 becomes 9 with DOWN.
      const int32_t next = l.dc->getAtt(&on) + (cls == CLS_UP ? 1 : -1);
      l.set->setAtt(int16_t(next), true);
      error = sendParameter();
      return;
    }
    case 0xde: error = KZ_MINMAX(AttHoldTime, 1, true); return;
    case 0xe3:
      // Keywords are accepted for suffix 1 only.
      if (suffix != 1) {
        error = CError(E_CHARACTER_NOT_ALLOWED, 0, 0);
        return;
      }
      error = KZ_MINMAX(AntennaNo, 1, true);
      return;
    case 0xe7: error = KZ_MINMAX(Threshold, 0, false); return;
    case 0xed: error = KZ_MINMAX(IFOutputFrequency, 0, false); return;
    case 0xbd: error = CountLimit(l, cls, KZ_LIMITS(FScanCycleCount)); return;
    case 0xc6: error = CountLimit(l, cls, KZ_LIMITS(MScanCycleCount)); return;
    case 0xd1: error = CountLimit(l, cls, KZ_LIMITS(PScanCycleCount)); return;
    case 0xd3: error = CountLimit(l, cls, KZ_LIMITS(WBMScanCycleCount)); return;
    case 0xbf: error = CountLimit(l, cls, KZ_LIMITS(FScanTDwell)); return;
    case 0xc8: error = CountLimit(l, cls, KZ_LIMITS(MScanTDwell)); return;
    // Here the keywords name a scan direction to store, not a step, so value decides and cls is
    // not looked at.
    case 0xbe:
    case 0xc7:
      // DOWN 0, UP 1.
      if (value <= 1) (code == 0xbe ? l.set->setFScanDirection(v) : l.set->setMScanDirection(v));
      return;
    case 0x9b: {
      bool on = false;
      // The live mode is written back with the flag false, so the keyword changes the flag and
      // leaves the mode alone.
      l.set->setIFPrefilterMode(l.dc->getIFPrefilterMode(&on), false);
      return;
    }
    case 0xdc: {
      // ON is automatic attenuation: the value kept, the element switched off.
      bool on = false;
      // With a live attenuation of 20, ON writes 20 with the flag false and OFF writes 20 with the
      // flag true.
      l.set->setAtt(l.dc->getAtt(&on), value == 0);
      return;
    }
    case 0xb2:
      SessionSetFunctionConcurrent(value != 0);
      // Once concurrency is off, a selection of two or more functions is replaced by one fixed
      // selection; a selection of one or none is left alone.
      if (value == 0 && pSensFunc != nullptr && pSensFunc->getCount(SessionSensorFunction()) >= 2)
        l.set->setSensorFunction(SENSFUNC_TYPE(0, 1));
      return;
    case 0xe8:
      // A keyword of the wrong class and a wrong keyword of the right class give different errors,
      // so the class is tested first.
      if (cls != 0) {
        error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
        return;
      }
      // MEMory 2, NONE 3.
      if (value == 2 || value == 3) l.set->setMScanSquelchFromMem(value == 2 ? 1 : 0);
      else error = CError(E_EXECUTION, 0, 0);
      return;
    case 0xe9: {
      if (suffix < 1 || suffix > 8) {
        error = CError(E_HEADER_SUFFIX, 0, 0);
        return;
      }
      // Suffix 1 to 8 selects bit 0 to 7. Suffix 3 gives 4, so ON turns a port value of 0x11 into
      // 0x15 and OFF turns it back, with the other bits kept.
      const uint16_t bit = uint16_t(1u << (suffix - 1));
      const uint16_t ctrl = l.dc->getCtrlPortNo();
      l.set->setCtrlPortNo(value != 0 ? uint16_t(ctrl | bit) : uint16_t(ctrl & ~bit));
      return;
    }
    // The number of the keyword decides, not its class; LimitQuery treats this code the same way.
    case 0x10e:
      // MINimum 0, MAXimum 1, DEFault 2 (the minimum, switched off).
      if (value == 0 || value == 2) l.set->setGlobalMeasureTime(l.dc->getGlobalMeasureTimeMin(), value == 0);
      else if (value == 1) l.set->setGlobalMeasureTime(l.dc->getGlobalMeasureTimeMax(), true);
      return;
    default:
      break;
  }
  // Codes no stage has claimed end here too, and the default case there reports them as an error.
  CharacterMultiItem(code, item, cls, value, terminator, error);
}
