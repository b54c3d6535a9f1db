// Units with numeric data: scaling, settings, status registers, multi-item commands.
#include <cstdio>
#include <cstring>

#include "Scpi/remoteactionvn460.h"
#include "Scpi/scpihelp.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"

namespace {

// How a command's number is scaled and converted.
enum Conversion { PLAIN32, HUNDREDTHS, HERTZ, REPLAY, COUNT, MILLIS, MICROS, TENTHS, NO_NUMBER };

// Says which scale and range a number gets. DataAction uses it for the shift and ConvertNumber for
// the limits, so a new numeric command with a unit needs its case here; without one it is read as
// a plain 32-bit integer.
Conversion ConversionOf(COMMAND_MODE_TYPE code, uint16_t item) {
  switch (code) {
    case 0x10:
    case 0x11:
      return HUNDREDTHS;
    case 0xa4:
    case 0xa6:
    case 0xa8:
    case 0xa9:
    case 0xab:
    case 0xac:
    case 0xad:
    case 0xae:
    case 0xaf:
    case 0xc0:
    case 0xd2:
      return HERTZ;
    // The items of a memory record differ in kind: 2 is a frequency, while 1, 4 and 6, among them
    // the memory name and the antenna list, are not numbers and make ConvertNumber refuse.
    case 0x83:
      if (item == 2) return HERTZ;
      return item == 1 || item == 4 || item == 6 ? NO_NUMBER : PLAIN32;
    case 0xa5:
      return REPLAY;
    case 0xbd:
    case 0xc6:
    case 0xd1:
    case 0xd3:
      return COUNT;
    case 0xbf:
    case 0xc1:
    case 0xc8:
    case 0xc9:
      return MILLIS;
    case 0xd4:
    case 0x10e:
      return MICROS;
    case 0xde:
    case 0xe7:
    case 0x111:
      return TENTHS;
    default:
      return PLAIN32;
  }
}

// The decimal places by which a number is shifted so that it can be kept as an integer: with
// MILLIS, 0.25 becomes 250.
short OffsetOf(Conversion c) {
  switch (c) {
    case HUNDREDTHS:
      return 2;
    case MILLIS:
      return 3;
    case MICROS:
      return 6;
    case TENTHS:
      return 1;
    default:
      return 0;
  }
}

constexpr CError kRange(E_DATA_OUT_OF_RANGE, 0, 0);

// A count in the infinite state for -1, else a plain count.
CPar<int16_t> Count(int64_t v) { return v == -1 ? CPar<int16_t>(1, 1) : CPar<int16_t>(int16_t(v), 0); }
// A dwell time: the infinite state for -1.
CPar<int16_t> Dwell(int64_t v) { return CPar<int16_t>(int16_t(v), v == -1 ? 1 : 0); }

}  // namespace

// Converts the number once, then offers it to the setting, status register and multi-item handlers
// in turn. The first that returns true has dealt with the code, even if it set error; a code that
// none of them takes is an error.
void CRemoteActionVN460::DataAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* mantissa,
                                    short exponent, short suffixExponent, uint8_t query, char terminator,
                                    CError& error) {
  uint16_t asArrived[kSuffixCopy];
  // The copy is made before GetNumSuff works on the array, because CharacterAction is later given
  // the suffixes as they arrived. The array must hold at least kSuffixCopy entries.
  for (int i = 0; i < kSuffixCopy; ++i) asArrived[i] = suffixes[i];
  const uint16_t suffix = GetNumSuff(suffixes, code, error);
  if (error.IsError()) return;

  int64_t value = 0;
  // The typed exponent, the unit's exponent and the places of the conversion add up. A frequency
  // of 2.5 with a unit exponent of 6 shifts by 6 to 2500000; a MILLIS value of 0.25 without one
  // shifts by 3 to 250.
  const short shift = short(exponent + suffixExponent + OffsetOf(ConversionOf(code, item)));
  // Conversion comes before the query's commit, so a number out of range leaves the pending
  // settings uncommitted.
  if (!ConvertNumber(code, item, mantissa, exponent, shift, value, error)) return;

  if (query) {
    error = sendParameter();
    if (error.IsError()) return;
    return NumericQuery(code, item, value, terminator, error);
  }
  if (NumericSetting(code, suffix, value, error) || NumericStatusReg(code, value, error) ||
      NumericMultiItem(code, item, value, terminator, asArrived, error))
    return;
  error = CError(E_HEADER_SEPARATOR, 0, 0);
}

// Returns true with the scaled value, or false with error set. For the MILLIS and COUNT
// conversions -1 can stand for infinite, which Dwell() and Count() turn into a parameter state.
bool CRemoteActionVN460::ConvertNumber(COMMAND_MODE_TYPE code, uint16_t item, const char* mantissa, short exponent,
                                       short shift, int64_t& value, CError& error) {
  const Conversion conversion = ConversionOf(code, item);
  if (conversion == NO_NUMBER) {
    error = CError(E_EXECUTION, 0, 0);
    return false;
  }
  // The SCPI number for infinity is recognised by its spelling, before scaling, since it would not
  // fit in 32 bits.
  if (conversion == MILLIS && exponent == 37 && std::strcmp(mantissa, "9.9") == 0) {
    value = -1;
    return true;
  }
  char digits[96];
  if (cnvt_float_int(digits, mantissa, shift) != 0) {
    error = kRange;
    return false;
  }
  // Frequencies are read in 64 bits because their upper limit, 4294967295, lies beyond a signed
  // 32-bit value. The replay frequency may be negative and is limited to the signed 32-bit range
  // less its two end values.
  if (conversion == HERTZ || conversion == REPLAY) {
    uint64_t u = 0;
    if (ascbin64(digits, &u) != 0) {
      error = kRange;
      return false;
    }
    value = int64_t(u);
    const bool ok = conversion == HERTZ ? value >= 0 && value <= 0xFFFFFFFFll
                                        : value >= -2147483647ll && value <= 2147483646ll;
    if (!ok) error = kRange;
    return ok;
  }
  uint32_t u = 0;
  const int result = ascbin32(digits, &u);
  // For a count, -2 from ascbin32 is not an error but becomes the infinite marker; for other
  // conversions it falls through to the range error.
  if (result == -2 && conversion == COUNT) {
    value = -1;
    return true;
  }
  if (result != 0) {
    error = kRange;
    return false;
  }
  // The cast back to signed restores negative numbers: 0xFFFFFFFF becomes -1, which for a count
  // again means infinite.
  value = int32_t(u);
  return true;
}

void CRemoteActionVN460::NumericQuery(COMMAND_MODE_TYPE code, uint16_t item, int64_t value, char terminator,
                                      CError& error) {
  CDataContainer& dc = *Dc();
  switch (code) {
    case 0x6b: {
      // The trace keyword of item 1 chose the list: 3 start, 4 stop.
      CError e;
      const int16_t index = int16_t(value);
      if (value < 0 || value > 32767) {
        error = kRange;
        return;
      }
      const uint32_t f = m_alItem[0] == 4 ? dc.getFScanSuppFreqStop(index, &e) : dc.getFScanSuppFreqStart(index, &e);
      if (e.IsError()) {
        error = e;
        return;
      }
      ReplyF("%lu", static_cast<unsigned long>(f));
      return;
    }
    case 0x6c:
    case 0x77: {
      if (value < 0 || value >= 8) {
        error = kRange;
        return;
      }
      // Printing a destination is the destination list's own; without a list none is active.
      CDestinationList* list = dc.getDgList(0);
      if (list == nullptr || !PrintDestination(*list, int32_t(value), code == 0x77)) Reply("datagram not activated");
      delete list;
      return;
    }
    case 0xfa: {
      // Items 1 and 2 are kept for EepromReply; the length as item 3 must end the list and starts
      // the reply.
      if (item <= 2) {
        if (terminator != ',') {
          error = CError(E_MISSING_PARAMETER, 0, 0);
          return;
        }
        m_alItem[item - 1] = int32_t(value);
        return;
      }
      if (item > 3 || terminator == ',') {
        error = CError(E_INVALID_SEPARATOR, 0, 0);
        return;
      }
      if (value < 0 || value > 16384) {
        error = kRange;
        return;
      }
      EepromReply(int32_t(value), error);
      return;
    }
    default:
      error = CError(E_NUMERIC_NOT_ALLOWED, 0, 0);
      return;
  }
}

// Sends the block in pieces of up to 256 bytes through m_szReply, so its length is not bound by
// that buffer: 600 bytes go as 256, 256 and 88.
void CRemoteActionVN460::EepromReply(int32_t length, CError& error) {
  constexpr int32_t kPiece = 256;
  bool first = true;
  for (int32_t done = 0; done < length;) {
    const int32_t n = length - done < kPiece ? length - done : kPiece;
    if (Dc()->getEepromDispatched(m_alItem[0], m_alItem[1] + done, n, reinterpret_cast<uint8_t*>(m_szReply)) !=
        0) {
      error = CError(E_EXECUTION, 0, 0);
      return;
    }
    // The header waits for the first good read, so a failure there leaves just the error and no
    // begun block. It announces the full length, not that of the piece.
    if (first) {
      BinPreFix prefix;
      const char* text = prefix.getPreFixBuffer(length);
      ReplyContd(text, long(std::strlen(text)));
      first = false;
    }
    ReplyContd(m_szReply, n);
    done += n;
  }
}

// Stages one value in the pending set, where it waits for a commit; true means that the code was
// recognised. The cases 0x33 and 0x4c go to the session instead and do not wait for that commit.
bool CRemoteActionVN460::NumericSetting(COMMAND_MODE_TYPE code, uint16_t suffix, int64_t value, CError& error) {
  CParameter& set = *Pending();
  const int16_t s = int16_t(value);
  const int16_t positive = value > 0 ? 1 : 0;
  switch (code) {
    case 0x10: set.setBalanceLeftRight(s); return true;
    case 0x11: set.setVolume(s); return true;
    case 0x12: set.setAudioMode(s); return true;
    case 0x2a: set.setLanPortPersistent(uint16_t(value)); return true;
    case 0x2d: set.setLanPing(positive); return true;
    case 0x2e: set.setLanPingPeriod(s); return true;
    case 0x31: set.setLanPort(uint16_t(value)); return true;
    case 0x8f: set.setTestCalSpectrum(positive); return true;
    case 0x93: set.setCalFilterState(positive); return true;
    case 0x95: set.setCalOCXOVal(s); return true;
    case 0x99: set.setBandwidthVal(int32_t(value)); return true;
    case 0x9b: set.setIFPrefilterMode(s, true); return true;
    case 0x9c: set.setSelcall(positive); return true;
    case 0x9d: set.setRDS(positive); return true;
    case 0xa3: set.setStereo(positive); return true;
    case 0xa4: set.setFrequency(uint32_t(value)); return true;
    case 0xa5: set.setIqReplayFrequency(int32_t(value)); return true;
    case 0xa6: set.setRollkeyIncrFreq(uint32_t(value)); return true;
    case 0xa7: set.setAfc(positive); return true;
    case 0xa8: set.setFScanFreqStart(uint32_t(value)); return true;
    case 0xa9: set.setFScanFreqStop(uint32_t(value)); return true;
    case 0xab: set.setIfPanFreqLimits(int32_t(value)); return true;
    case 0xac: set.setPScanFreqStart(uint32_t(value)); return true;
    case 0xad: set.setPScanFreqStop(uint32_t(value)); return true;
    case 0xae: set.setPScanFreqCenter(uint32_t(value)); return true;
    case 0xaf: set.setPScanFreqSpan(uint32_t(value)); return true;
    case 0xb7: set.setGain(s); return true;
    case 0xbb: set.setBFOFrequency(s); return true;
    case 0xbd: set.setFScanCycleCount(Count(value)); return true;
    case 0xc6: set.setMScanCycleCount(Count(value)); return true;
    case 0xd1: set.setPScanCycleCount(Count(value)); return true;
    case 0xd3: set.setWBMScanCycleCount(Count(value)); return true;
    case 0xbf: set.setFScanTDwell(Dwell(value)); return true;
    case 0xc8: set.setMScanTDwell(Dwell(value)); return true;
    case 0xc1:
    case 0xc9: {
      // The hold time keeps its on/off state: the pending one, else the live one.
      const bool fscan = code == 0xc1;
      bool on = false;
      // A null result means that the pending set holds no hold time; the live getter is then
      // called for the on state alone and its number is discarded.
      const int16_t* pending = fscan ? set.getFScanTNosig(&on) : set.getMScanTNosig(&on);
      if (pending == nullptr) (void)(fscan ? Dc()->getFScanTNosig(&on) : Dc()->getMScanTNosig(&on));
      if (fscan)
        set.setFScanTNosig(s, on);
      else
        set.setMScanTNosig(s, on);
      return true;
    }
    case 0xc0: set.setFScanFreqStep(uint32_t(value)); return true;
    case 0xd2: set.setPScanStepVal(int32_t(value)); return true;
    case 0xd4: set.setWBMScanTDwell(uint32_t(value)); return true;
    case 0xd7: set.setRfConvAttVal(s); return true;
    case 0xdb: set.setAtt(s, true); return true;
    // The live attenuation is kept and the flag is the opposite of the number given: 1 passes
    // false, 0 passes true, the same flag that an explicit attenuation in 0xdb uses.
    case 0xdc: {
      bool on = false;
      const int16_t att = Dc()->getAtt(&on);
      set.setAtt(att, !(value > 0));
      return true;
    }
    case 0xde: set.setAttHoldTime(s); return true;
    case 0xe6: set.setThresholdToggle(positive); return true;
    // The number arrives in tenths and is cut to whole units toward zero: 12.7 arrives as 127 and
    // is set as 12.
    case 0xe7: set.setThreshold(int16_t(value / 10)); return true;
    case 0xea: set.setCtrlPortNo(uint16_t(value)); return true;
    case 0xed: set.setIFOutputFrequency(uint32_t(value)); return true;
    case 0xfe: set.setIFAmplifier(s, int16_t(suffix - 1)); return true;
    case 0xff: set.setIFPrefilter(s); return true;
    case 0x100: set.setDither(s); return true;
    case 0x101: set.setIFNCO(uint32_t(value)); return true;
    case 0x102: set.setIFTestgen(s); return true;
    case 0x10e: {
      const int64_t min = Dc()->getGlobalMeasureTimeMin();
      // Rounds to the nearest multiple of the minimum: with a minimum of 500, 1200 becomes 1000
      // and 1300 becomes 1500. A minimum of 0 skips this and so avoids a division by zero.
      const int64_t rounded = min > 0 ? (value + min / 2) / min * min : value;
      set.setGlobalMeasureTime(int32_t(rounded), true);
      return true;
    }
    case 0x110: set.setConfBwConfigXdB(s); return true;
    case 0x111: set.setConfBwConfigBeta(s); return true;
    case 0x9a:
      if (value == 10000000)
        set.setIf2Filter(0);
      else if (value == 20000000)
        set.setIf2Filter(1);
      else if (value == 50000000)
        set.setIf2Filter(2);
      else
        error = CError(E_DATA_OUT_OF_RANGE, 7, 0);
      return true;
    case 0x33: {
      if (SessionByteEscape(value != 0 ? 1 : 0) < 0) error = CError(E_SETTINGS_CONFLICT, 0, 0);
      return true;
    }
    case 0x4c:
      SessionEnableRemoteParameter(value != 0);
      return true;
    default:
      return false;
  }
}

bool CRemoteActionVN460::NumericStatusReg(COMMAND_MODE_TYPE code, int64_t value, CError& error) {
  CVN460State* vn = dynamic_cast<CVN460State*>(State());
  REGISTER_TYPE reg = -1;
  WHAT what = WHAT_ENABLE;
  // Enable, positive and negative transition of the registers written in triples.
  auto triple = [&](COMMAND_MODE_TYPE first, REGISTER_TYPE r) {
    if (code < first || code > first + 2) return false;
    static const WHAT kWhat[3] = {WHAT_ENABLE, WHAT_PTRANSITION, WHAT_NTRANSITION};
    reg = r;
    what = kWhat[code - first];
    return true;
  };
  if (code == 0x02)
    reg = REG_ESR;
  else if (code == 0x08)
    reg = REG_PPR;
  else if (code == 0x0a)
    reg = REG_STB;
  else if (!triple(0x39, REG_OPERATION) && !triple(0x3e, vn ? vn->GetSweeping() : -1) &&
           !triple(0x43, REG_QUESTIONABLE) && !triple(0x48, vn ? vn->GetExtension() : -1) &&
           !triple(0x54, vn ? vn->GetTrace() : -1))
    return false;
  // The range is tested after the code is known to be a register's, so larger values of other
  // commands still reach their handler.
  if (value < 0 || value > 65535) {
    error = kRange;
    return true;
  }
  uint16_t v = uint16_t(value);
  // The request bit is taken out of the enable mask, so it cannot cause a request by itself.
  if (code == 0x0a) v = uint16_t(v & ~kStbRqs);
  // Without a CVN460State the registers asked from vn have reg -1: nothing is written, yet the
  // code counts as handled.
  if (State() != nullptr && reg >= 0) State()->SetStatusReg(reg, what, v);
  return true;
}

// Called once per number, with item counting from 1. Times, dates, indices and trace destinations
// build up in members between the calls, which is why each case checks the item against the
// terminator or a fixed position.
bool CRemoteActionVN460::NumericMultiItem(COMMAND_MODE_TYPE code, uint16_t item, int64_t value, char terminator,
                                          uint16_t* suffixesAsArrived, CError& error) {
  CParameter& set = *Pending();
  const bool last = terminator != ',';
  const int32_t v = int32_t(value);
  switch (code) {
    case 0x16:
      if (item == 1) m_Time.clear();
      m_Time.setTime(item - 1, v);
      if (item == 3) {
        // The whole time is checked before its parts are staged, so a wrong one changes nothing.
        error = m_Time.checkTime();
        if (error.IsError()) return true;
        for (int16_t i = 0; i < 3; ++i) set.setRtcTime(int16_t(m_Time.get(i)), i);
      }
      return true;
    case 0x17:
    case 0x96:
      if (item == 1) m_Date.clear();
      m_Date.setDate(item - 1, v);
      if (item == 3) {
        error = m_Date.checkDate();
        if (error.IsError()) return true;
        for (int16_t i = 0; i < 3; ++i) {
          if (code == 0x17)
            set.setRtcDate(int16_t(m_Date.get(i)), i);
          else
            set.setCalOCXODate(int16_t(m_Date.get(i)), i);
        }
      }
      return true;
    case 0x18:
      if (item > 2 || (item == 2 && !last)) {
        error = CError(E_INVALID_SEPARATOR, 0, 0);
        return true;
      }
      if (item == 1) m_TimeZone.clear();
      m_TimeZone.setTimeZone(item - 1, v);
      if (!last) return true;
      error = m_TimeZone.checkTimeZone();
      if (error.IsError()) return true;
      set.setRtcTimeZone(int16_t(m_TimeZone.get(0)), 0);
      set.setRtcTimeZone(int16_t(item == 2 ? m_TimeZone.get(1) : 0), 1);
      return true;
    case 0x65: {
      // Entries of the suppression list chosen by the keyword of item 1 (3 start, 4 stop).
      if (item < 2 || (m_alItem[0] != 3 && m_alItem[0] != 4)) return true;
      const bool start = m_alItem[0] == 3;
      auto put = [&](int16_t index, uint32_t f) {
        if (start)
          set.setFScanSuppFreqStart(f, index);
        else
          set.setFScanSuppFreqStop(f, index);
      };
      put(int16_t(item - 2), uint32_t(value));
      // The list replaces the old one: if item 4 is the last, it fills entry 2, and entries 3 to
      // 99 are set to 0.
      if (last)
        for (int32_t i = item - 1; i < 100; ++i) put(int16_t(i), 0);
      return true;
    }
    case 0x68:
      if (value < 0 || value > 100)
        error = kRange;
      else
        SessionSetTraceLimit(m_alItem[0], v);
      return true;
    case 0x6b:
      // Item 2 is the index and needs a frequency after it; item 3 is that frequency and must end
      // the list. The index is checked before it is narrowed to 16 bits.
      if (item == 2 && !last)
        m_alItem[1] = v;
      else if (item == 3 && last && m_alItem[1] >= 0 && m_alItem[1] < 32768)
        (m_alItem[0] == 4 ? set.setFScanSuppFreqStop(uint32_t(value), int16_t(m_alItem[1]))
                          : set.setFScanSuppFreqStart(uint32_t(value), int16_t(m_alItem[1])));
      else
        error = CError(E_PARAMETER_NOT_ALLOWED, 0, 0);
      return true;
    case 0x6d:
    case 0x72:
    case 0x78:
      // The port completes the destination, so m_TracUdp, which gathers its parts over several
      // calls, is staged now.
      if (item == 2 && last) {
        m_TracUdp.m_nPort = uint16_t(value);
        set.setTracUdp(m_TracUdp);
      } else {
        error = CError(E_INVALID_SEPARATOR, 0, 0);
      }
      return true;
    case 0x6e:
    case 0x6f:
    case 0x70:
    case 0x71:
    case 0x73:
    case 0x74:
    case 0x75:
    case 0x76:
    case 0x7b:
    case 0x7c:
    case 0x7d:
    case 0x7e:
      // Here more parameters must follow the port, so it is stored in m_TracUdp and nothing is
      // staged yet.
      if (item != 2 || last)
        error = CError(E_INVALID_SEPARATOR, 0, 0);
      else if (value < 0 || value > 65535)
        error = kRange;
      else
        m_TracUdp.m_nPort = uint16_t(value);
      return true;
    case 0x80:
      set.setChannelFunction(MEMFCT_S(MEMFCT_S::FCT_CLEAR, int16_t(m_alItem[0]), int16_t(m_alItem[0] + v - 1)));
      return true;
    case 0x83:
      if (last && item != 11) {
        error = CError(E_MISSING_PARAMETER, 0, 0);
        return true;
      }
      switch (item) {
        case 2:
          m_MemSet.setFrequency(uint32_t(value));
          m_MemSet.setFlag(2);
          return true;
        case 3:
          m_MemSet.setThreshold(int16_t(value * 10));
          m_MemSet.setFlag(3);
          return true;
        case 5:
          m_MemSet.m_ulBandwidth = uint32_t(value);
          m_MemSet.setFlag(5);
          return true;
        case 7:
          m_MemSet.setAttOn(int16_t(value));
          return true;
        case 8:
        case 9:
        case 10:
        case 11:
          break;
        default:
          return true;
      }
      // Items 8 to 11 are switches and join the on/off commands below, which hand a 1 or 0 to
      // CharacterAction.
      [[fallthrough]];
    case 0x84:
    case 0xb2:
    case 0xe9:
      // ON and OFF given as numbers go to the keyword action.
      CharacterAction(code, suffixesAsArrived, item, 0, value > 0 ? 1 : 0, 0, terminator, error);
      return true;
    // Unlike in NumericQuery, a further parameter must follow the length here.
    case 0xfa:
      if (item <= 2) {
        if (last)
          error = CError(E_MISSING_PARAMETER, 0, 0);
        else
          m_alItem[item - 1] = v;
      } else if (item == 3 && !last) {
        if (value < 0 || value > 16384)
          error = kRange;
        else
          m_alItem[2] = v;
      } else {
        error = CError(E_INVALID_SEPARATOR, 0, 0);
      }
      return true;
    default:
      return false;
  }
}
