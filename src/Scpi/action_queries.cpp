// Queries without data: common, status, system, format and diagnostic queries, and the
// queries of receiver settings.
#include <cstdio>
#include <cstring>

#include "Scpi/chartables.h"
#include "Scpi/remoteactionvn460.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"

namespace {

// Register and part of each status query, in code order from 0x37: OPERation, SWEeping,
// QUEStionable, EXTension (five parts each: event, condition, enable, ptr, ntr).
constexpr WHAT kParts[5] = {WHAT_EVENT, WHAT_CONDITION, WHAT_ENABLE, WHAT_PTRANSITION, WHAT_NTRANSITION};

// Dotted IPv4 text of an address a.b.c.d held as a << 24 | b << 16 | c << 8 | d.
void Dotted(char* out, size_t size, uint32_t a) {
  std::snprintf(out, size, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

// "-" for a negative value, then whole and fractional part of the magnitude.
void Signed(char* out, size_t size, long value, long scale, const char* format) {
  // The sign is split off first because integer division drops it for small values: -5 / 100 is 0.
  // With scale 100 and "%d.%02d", -5 becomes -0.05 and -1234 becomes -12.34. The format must take
  // exactly two ints, and its digits after the point must match the scale.
  const long mag = value < 0 ? -value : value;
  // n is 1 after a minus sign and 0 otherwise; the magnitude is written from there on.
  const int n = std::snprintf(out, size, "%s", value < 0 ? "-" : "");
  std::snprintf(out + n, size - size_t(n), format, int(mag / scale), int(mag % scale));
}

using Indexed16 = int16_t (CSubDaCo::*)(int16_t, CError*);

}  // namespace

// Returns true once the code belongs to this method, even if the query failed; the failure is then
// in error and not in the return value. False comes only from the default branch. Dc() must not be
// null, whereas State() may be: the status queries test it and then write nothing. vn is null both
// for a null state and for a state of another class.
bool CRemoteActionVN460::NoDataQueryCommon(COMMAND_MODE_TYPE code, uint16_t suffix, CError& error) {
  CDataContainer& dc = *Dc();
  CStateProtected* state = State();
  CVN460State* vn = dynamic_cast<CVN460State*>(state);
  auto readReg = [state](REGISTER_TYPE reg, WHAT what) {
    if (state) state->ReadStatusRegister2ScpiOut(reg, what);
  };
  // Four address bytes of an indexed element, "%03hd" each, in double quotes.
  auto address = [&](Indexed16 getter) {
    int16_t b[4];
    for (int16_t i = 0; i < 4; ++i) b[i] = (dc.*getter)(i, nullptr);
    ReplyF("\"%03hd.%03hd.%03hd.%03hd\"", b[0], b[1], b[2], b[3]);
  };

  // Twenty consecutive codes map to four registers with five parts each. For 0x43 the offset is
  // 12: group 12 / 5 = 2 is REG_QUESTIONABLE, part 12 % 5 = 2 is WHAT_ENABLE. A code inserted into
  // this range would shift all that follow it.
  if (code >= 0x37 && code <= 0x4A) {
    const uint32_t group = (code - 0x37) / 5;
    // Two of the register numbers are known only to CVN460State; with any other state, -1 takes
    // their place. The order of the entries must follow the order of the codes.
    const REGISTER_TYPE regs[4] = {REG_OPERATION, vn ? vn->GetSweeping() : -1, REG_QUESTIONABLE,
                                   vn ? vn->GetExtension() : -1};
    readReg(regs[group], kParts[(code - 0x37) % 5]);
    return true;
  }
  // One more register with the same five parts in the order of kParts, handled apart because its
  // codes do not adjoin the range above.
  if (code >= 0x52 && code <= 0x56) {
    readReg(vn ? vn->GetTrace() : -1, kParts[code - 0x52]);
    return true;
  }

  switch (code) {
    case 0x2:
      readReg(REG_ESR, WHAT_ENABLE);
      return true;
    case 0x3:
      readReg(REG_ESR, WHAT_EVENT);
      return true;
    case 0x4: {
      // version is a named local, so the text behind c_str() lives as long as v, whether or not v
      // keeps the pointer. The same holds for the three strings whose pointers go to ReplyF.
      DB_STRING version = dc.getConfSwVersion(0, nullptr);
      LocDatSwVersion v(version.c_str());
      const DB_STRING name = dc.getDeviceName();
      const DB_STRING serial = dc.getSerialNumber();
      const DB_STRING ident = dc.getSwIdentNum();
      ReplyF("VELTRONA,%s,%s,%.100s-%.100s", name.c_str(), serial.c_str(), v.getVersion(), ident.c_str());
      return true;
    }
    case 0x5:
      if (state) state->ReadIst2ScpiOut();
      return true;
    case 0x6:
      Reply("1");
      return true;
    case 0x8:
      readReg(REG_PPR, WHAT_ENABLE);
      return true;
    case 0xA:
      readReg(REG_STB, WHAT_ENABLE);
      return true;
    case 0xB:
      readReg(REG_STB, WHAT_EVENT);
      return true;
    case 0xC:
      // The request is put into the pending parameters first and takes effect with sendParameter.
      // The result is read only after a send without error; otherwise no reply is written and
      // error goes back to the caller.
      Pending()->setTest(1);
      error = sendParameter();
      if (!error.IsError()) ReplyF("%hd", SessionTestResult());
      return true;
    case 0x35:
    case 0x1A:
      if (state) state->ReadErrQueue2ScpiOut();
      return true;
    case 0x1B:
      if (state) state->ReadErrQueueAll2ScpiOut();
      return true;
    case 0x1C:
      if (state) state->ReadErrQueueCount2ScpiOut();
      return true;
    case 0x4B:
      SessionTransferRemoteParameter();
      return true;
    case 0x4C:
      onOff(SessionRemoteParameterEnabled() ? 1 : 0);
      return true;
    case 0x10: {
      // The value is in hundredths, so -7 gives -0.07. The sign is a text of its own because the
      // whole part is a literal 0, which cannot carry it.
      const int16_t v = dc.getBalanceLeftRight();
      const int mag = v < 0 ? -v : v;
      ReplyF("%s0.%02d", v < 0 ? "-" : "", mag % 100);
      return true;
    }
    case 0x11: {
      // Also in hundredths: 75 gives 0.75, and 5 gives 0.05 thanks to the two-digit padding.
      const int16_t v = dc.getVolume();
      ReplyF("%hd.%02hd", int16_t(v / 100), int16_t(v % 100));
      return true;
    }
    case 0x12:
      ReplyF("%hd", dc.getAudioMode());
      return true;
    case 0x13:
      outputEnum(uint16_t(dc.getIFMode()), scpi::if_mode_tab, false, false);
      return true;
    case 0x14:
      outputEnum(uint16_t(dc.getVideoMode()), scpi::if_mode_tab, false, false);
      return true;
    case 0x15:
      outputEnum(uint16_t(dc.getFpdpMode()), scpi::fpdp_mode_tab, false, false);
      return true;
    case 0x16:
      ReplyF("%hd,%hd,%hd", dc.getRtcTime(0, nullptr), dc.getRtcTime(1, nullptr), dc.getRtcTime(2, nullptr));
      return true;
    case 0x17:
      ReplyF("%hd,%hd,%hd", dc.getRtcDate(0, nullptr), dc.getRtcDate(1, nullptr), dc.getRtcDate(2, nullptr));
      return true;
    case 0x18:
      ReplyF("%hd,%hd", dc.getRtcTimeZone(0, nullptr), dc.getRtcTimeZone(1, nullptr));
      return true;
    case 0x19: {
      char text[20];
      Dotted(text, sizeof(text), dc.getNtpQueryServer());
      ReplyF("\"%s\"", text);
      return true;
    }
    case 0x1D:
      Reply("1996.0");
      return true;
    case 0x23:
      // A refused lock answers 0 and is not an error of this client.
      Pending()->setLock(1);
      // Every error of sendParameter ends up as 0, whatever its cause. It is not stored in error,
      // which is reset below, so the client sees just the digit.
      Reply(sendParameter().IsError() ? "0" : "1");
      error = CError();
      return true;
    case 0x25: {
      // The qualified name selects the getter of CSubDaCo itself, even if CDataContainer has one
      // of the same name. The value 0xFFFFFFFF means that nobody holds the lock.
      const uint32_t owner = dc.CSubDaCo::getLockOwner();
      if (owner == 0xFFFFFFFFu) {
        Reply("\"NONE\"");
        return true;
      }
      char text[20];
      Dotted(text, sizeof(text), owner);
      ReplyF("\"%s\"", text);
      return true;
    }
    case 0x26: {
      char text[20];
      int len = 0;
      // The buffer is ended at once, so that the reply is an empty text and not the remains of an
      // earlier one if no slot yields an address.
      m_szReply[0] = 0;
      // Appends one quoted address at len. A slot whose getter fails or which holds 0xFFFFFFFF is
      // left out without a trace, so the position in the list does not tell the slot number.
      auto add = [&](int32_t slot, bool first) {
        CError e;
        const uint32_t a = dc.getClients(int16_t(slot), &e);
        if (e.IsError() || a == 0xFFFFFFFFu) return;
        Dotted(text, sizeof(text), a);
        len += std::snprintf(m_szReply + len, sizeof(m_szReply) - size_t(len), first ? "\"%s\"" : ",\"%s\"", text);
      };
      const int32_t own = SessionClientSlot();
      // The client's own address leads the list. With own = 3 and slots 1 and 3 in use, the reply
      // has the address of slot 3, then that of slot 1.
      if (own >= 0) add(own, true);
      // Slots 1 to 11 follow, without the own one, which would otherwise appear twice. Slot 0 is
      // listed only if it is the client's own. The test len == 0 keeps a leading comma away when
      // nothing has been written yet.
      for (int32_t slot = 1; slot < 12; ++slot)
        if (slot != own) add(slot, len == 0);
      Reply(m_szReply);
      return true;
    }
    case 0x27:
      address(&CSubDaCo::getLanAddressPersistent);
      return true;
    case 0x28:
      address(&CSubDaCo::getLanGatewayPersistent);
      return true;
    case 0x2B:
      address(&CSubDaCo::getLanSubnetmaskPersistent);
      return true;
    case 0x2F:
      address(&CSubDaCo::getLanAddress);
      return true;
    case 0x30:
      address(&CSubDaCo::getLanGateway);
      return true;
    case 0x32:
      address(&CSubDaCo::getLanSubnetmask);
      return true;
    case 0x2A:
      ReplyF("%hd", int16_t(dc.getLanPortPersistent()));
      return true;
    case 0x31:
      ReplyF("%hd", int16_t(dc.getLanPort()));
      return true;
    case 0x2C:
      outputEnum(uint16_t(dc.getLanAutoConfigPersistent()), scpi::lan_auto_tab, false, false);
      return true;
    case 0x2D:
      onOff(dc.getLanPing());
      return true;
    case 0x2E:
      ReplyF("%hd", dc.getLanPingPeriod());
      return true;
    case 0x29: {
      // Six bytes as two hex digits each, so 10 is written 0a. An element must lie within 0 to 255
      // to keep to two digits.
      int16_t b[6];
      for (int16_t i = 0; i < 6; ++i) b[i] = dc.getEthernetAddress(i, nullptr);
      ReplyF("\"%02hx-%02hx-%02hx-%02hx-%02hx-%02hx\"", b[0], b[1], b[2], b[3], b[4], b[5]);
      return true;
    }
    case 0x33: {
      // A negative result means there is no state to report: the query ends with a settings
      // conflict and without a reply.
      const int32_t escape = SessionByteEscape(-1);
      if (escape < 0)
        error = CError(E_SETTINGS_CONFLICT, 0, 0);
      else
        onOff(int16_t(escape));
      return true;
    }
    case 0x58:
      // The keyword value is 1 for any nonzero setting and 2 for zero, not the setting itself. The
      // data, memory and monitor formats below use the same mapping.
      outputEnum(m_Format.m_ulByteOrder ? 1 : 2, scpi::form_bord_paras, false, false);
      return true;
    case 0x59:
      outputEnum(m_Format.m_ulData ? 1 : 2, scpi::form_data_paras, false, false);
      return true;
    case 0x5A: {
      // Only 1 and 2 are passed on as they are; every other setting is answered with the keyword
      // of value 0.
      const uint32_t f = m_Format.m_ulStatusReg;
      outputEnum(f == 1 || f == 2 ? f : 0, scpi::form_sreg_paras, false, false);
      return true;
    }
    case 0x5B:
      outputEnum(m_Format.m_ulMemory ? 1 : 2, scpi::form_data_paras, false, false);
      return true;
    case 0x5C:
      outputEnum(m_Format.m_ulMonitor ? 1 : 2, scpi::form_data_paras, false, false);
      return true;
    case 0xF1:
    case 0xF2: {
      CError e;
      // Header suffixes count from 1 and the container from 0, so suffix 3 reads element 2. The
      // range check is left to the getter, and any error it reports is turned into a suffix error.
      DB_STRING text = dc.getConfSwVersion(int16_t(suffix - 1), &e);
      if (e.IsError()) {
        error = CError(E_HEADER_SUFFIX, 0, 0);
        return true;
      }
      LocDatSwVersion v(text.c_str());
      if (code == 0xF1) {
        if (v.noDate()) {
          Reply("");
        } else if (v.noBuild()) {
          // The parts are fetched in separate statements because C++ leaves the order in which
          // arguments are evaluated open. This way year, month and day are always read in that
          // order.
          char* year = v.getYear();
          char* month = v.getMonth();
          char* day = v.getDay();
          ReplyF("%s,%s,%s %s", year, month, day, v.getBuild());
        } else {
          char* year = v.getYear();
          char* month = v.getMonth();
          ReplyF("%s,%s,%s", year, month, v.getDay());
        }
        return true;
      }
      const bool blank = v.noVersion();
      // The size of this buffer cuts the version to 7 characters. Both replies below use the cut
      // text.
      char version[8];
      std::snprintf(version, sizeof(version), "%s", blank ? "" : v.getVersion());
      // Only the first element gets the ident number added. The dash is written only if a version
      // precedes it, so a blank version leaves the ident number alone.
      if (suffix == 1) {
        const DB_STRING ident = dc.getSwIdentNum();
        ReplyF("%s%s%.100s", version, version[0] ? "-" : "", ident.c_str());
      } else {
        Reply(version);
      }
      return true;
    }
    case 0xF7: {
      CError e;
      // Suffix 1 reads element 0. Here the getter's own error is handed on unchanged, unlike the
      // version queries, which replace it.
      const int16_t t = dc.getTemperature(int16_t(suffix - 1), &e);
      if (e.IsError())
        error = e;
      else
        ReplyF("%hd", t);
      return true;
    }
    case 0xF8: {
      // Both loads are in tenths: 123 and 45 give 12.3,4.5.
      const int16_t a = dc.getDSPLoad(0, nullptr);
      const int16_t b = dc.getDSPLoad(1, nullptr);
      ReplyF("%hd.%hd,%hd.%hd", int16_t(a / 10), int16_t(a % 10), int16_t(b / 10), int16_t(b % 10));
      return true;
    }
    case 0xFC: {
      char text[20];
      // This address is sent without quotes, unlike the one of 0x19.
      Dotted(text, sizeof(text), dc.getIPTraceServer());
      Reply(text);
      return true;
    }
    case 0xFD: {
      // The levels are read only after the send has succeeded. All seven must be readable: the
      // first one that fails ends the query with its error, and the part of the list already in
      // m_szReply is not sent.
      Pending()->setInitiate(1);
      error = sendParameter();
      if (error.IsError()) return true;
      int len = 0;
      for (int16_t i = 0; i < 7; ++i) {
        CError e;
        const int32_t v = dc.getIFLevelRaw(i, &e);
        if (e.IsError()) {
          error = e;
          return true;
        }
        // Elements 0 to 3 are in hundredths and may be negative, so they go through Signed: -1234
        // gives -12.34. Elements 4 to 6 are plain integers. The longest 32-bit text, -21474836.48
        // with 12 characters, fits easily.
        char part[24];
        if (i < 4)
          Signed(part, sizeof(part), v, 100, "%d.%02d");
        else
          std::snprintf(part, sizeof(part), "%d", int(v));
        len += std::snprintf(m_szReply + len, sizeof(m_szReply) - size_t(len), "%s%s", i ? "," : "", part);
      }
      Reply(m_szReply);
      return true;
    }
    case 0xFE: {
      CError e;
      // Same scheme as the temperature: suffix 1 is element 0, and an error of the getter is
      // passed on.
      const int16_t v = dc.getIFAmplifier(int16_t(suffix - 1), &e);
      if (e.IsError())
        error = e;
      else
        ReplyF("%hd", v);
      return true;
    }
    case 0xFF:
      ReplyF("%hd", dc.getIFPrefilter());
      return true;
    case 0x100:
      ReplyF("%hd", dc.getDither());
      return true;
    case 0x101:
      ReplyF("%u", unsigned(dc.getIFNCO()));
      return true;
    case 0x102:
      ReplyF("%hd", dc.getIFTestgen());
      return true;
    // An unknown code leaves both reply and error untouched.
    default:
      return false;
  }
}

// Follows the same contract as NoDataQueryCommon: true means the code was dealt with, and failures
// travel in error. Most cases only format a stored value; 0xD5 and 0xD6 call sendParameter first.
// suffix matters just for 0xE9, 0xE2 and 0xE4.
bool CRemoteActionVN460::NoDataQuerySettings(COMMAND_MODE_TYPE code, uint16_t suffix, CError& error) {
  CDataContainer& dc = *Dc();
  auto keyword = [this](long value, const scpi::chartabelement* table) {
    outputEnum(static_cast<unsigned long>(value), table, false, false);
  };
  // Expects a non-negative value, since both / and % would carry a minus sign. 260 gives 26.0.
  auto tenths = [this](int16_t v) { ReplyF("%hd.%hd", int16_t(v / 10), int16_t(v % 10)); };
  // The padding to three digits matters: 1005 must read 1.005 and not 1.5. The value must not be
  // negative here either.
  auto thousandths = [this](int16_t v) { ReplyF("%hd.%03hd", int16_t(v / 1000), int16_t(v % 1000)); };
  // 9.9E37 is the SCPI number for infinity. When special is set, v is ignored; otherwise it is
  // written as thousandths or as a plain count.
  auto infiniteOr = [this, &thousandths](int16_t v, bool special, bool asTime) {
    if (special)
      Reply("9.9E37");
    else if (asTime)
      thousandths(v);
    else
      ReplyF("%hd", v);
  };
  auto stopSign = [this](bool on) { Reply(on ? "\"STOP:SIGN\"" : "\"\""); };
  // Shared by the cases below as the output flag of their getters.
  bool special = false;

  switch (code) {
    case 0xA4:
      ReplyF("%lu", static_cast<unsigned long>(dc.getFrequency()));
      return true;
    case 0xA5:
      ReplyF("%ld", static_cast<long>(dc.getIqReplayFrequency()));
      return true;
    case 0xA6:
      ReplyF("%lu", static_cast<unsigned long>(dc.getRollkeyIncrFreq()));
      return true;
    case 0xA7:
      onOff(dc.getAfc());
      return true;
    case 0xA8:
      ReplyF("%lu", static_cast<unsigned long>(dc.getFScanFreqStart()));
      return true;
    case 0xA9:
      ReplyF("%lu", static_cast<unsigned long>(dc.getFScanFreqStop()));
      return true;
    case 0xAA:
      keyword(dc.getXScanMode(), scpi::freq_mode_paras);
      return true;
    case 0xAB:
      // The step through uint32_t keeps a negative 32-bit value from being sign-extended where
      // long has 64 bits.
      ReplyF("%lu", static_cast<unsigned long>(uint32_t(dc.getIfPanFreqLimits())));
      return true;
    case 0xAC:
      ReplyF("%lu", static_cast<unsigned long>(dc.getPScanFreqStart()));
      return true;
    case 0xAD:
      ReplyF("%lu", static_cast<unsigned long>(dc.getPScanFreqStop()));
      return true;
    case 0xAE:
      ReplyF("%lu", static_cast<unsigned long>(dc.getPScanFreqCenter()));
      return true;
    case 0xAF:
      ReplyF("%lu", static_cast<unsigned long>(dc.getPScanFreqSpan()));
      return true;
    case 0xB0:
      keyword(dc.getSynthMode(), scpi::freq_synt_mode_tab);
      return true;
    case 0x99:
      ReplyF("%d", int(dc.getBandwidthVal()));
      return true;
    case 0x9A: {
      // The selection is an index into this table, so 1 answers 20000000. An index outside 0 to 2
      // gives an empty reply and no error.
      static const unsigned kHz[3] = {10000000, 20000000, 50000000};
      const int16_t sel = dc.getIf2Filter();
      if (sel >= 0 && sel < 3)
        ReplyF("%u", kHz[sel]);
      else
        Reply("");
      return true;
    }
    case 0x9B: {
      // The flag decides between a number and AUTO. The cast to uint16_t prints values above 32767
      // correctly: a stored -15536 reads 50000.
      bool on = false;
      const int16_t v = dc.getIFPrefilterMode(&on);
      if (on)
        ReplyF("%u", unsigned(uint16_t(v)));
      else
        Reply("AUTO");
      return true;
    }
    case 0xB1:
      keyword(dc.getLevelIndicator(), scpi::det_func_paras);
      return true;
    case 0xB2:
      onOff(SessionFunctionConcurrent() ? 1 : 0);
      return true;
    case 0xB7:
      ReplyF("%d", int(dc.getGain()));
      return true;
    case 0xB8:
      keyword(dc.getGainToggle(), scpi::gcon_mode_paras);
      return true;
    case 0xB9:
      keyword(dc.getGainTiming(), scpi::gc_timing_tab);
      return true;
    case 0xBA:
      keyword(dc.getDemodulation(), scpi::demod_paras);
      return true;
    case 0xBB:
      ReplyF("%hd", dc.getBFOFrequency());
      return true;
    case 0xBD: {
      // The getter runs in a statement of its own so that special is set before it is passed by
      // value. Within one argument list the order would be open. The other calls of infiniteOr
      // with this flag rely on the same split.
      const int16_t v = dc.getFScanCycleCount(&special);
      infiniteOr(v, special, false);
      return true;
    }
    case 0xBE:
      keyword(dc.getFScanDirection(), scpi::swe_dir_paras);
      return true;
    case 0xBF: {
      const int16_t v = dc.getFScanTDwell(&special);
      infiniteOr(v, special, true);
      return true;
    }
    case 0xC0:
      ReplyF("%lu", static_cast<unsigned long>(dc.getFScanFreqStep()));
      return true;
    case 0xC1: {
      // The getter needs somewhere to put its flag, but the time is answered whatever the flag
      // says. Whether the function is enabled is what 0xC4 and 0xC5 tell.
      bool on = false;
      thousandths(dc.getFScanTNosig(&on));
      return true;
    }
    case 0xC4:
      // This code and the next read the same flag in opposite senses, so at any setting exactly
      // one of them names STOP:SIGN and the other gives an empty string in quotes.
      stopSign(dc.getFScanTNosigEnable());
      return true;
    case 0xC5:
      stopSign(!dc.getFScanTNosigEnable());
      return true;
    case 0xC6: {
      const int16_t v = dc.getMScanCycleCount(&special);
      infiniteOr(v, special, false);
      return true;
    }
    case 0xC7:
      keyword(dc.getMScanDirection(), scpi::swe_dir_paras);
      return true;
    case 0xC8: {
      const int16_t v = dc.getMScanTDwell(&special);
      infiniteOr(v, special, true);
      return true;
    }
    case 0xC9: {
      bool on = false;
      thousandths(dc.getMScanTNosig(&on));
      return true;
    }
    case 0xCA:
      stopSign(dc.getMScanTNosigEnable());
      return true;
    case 0xCB:
      stopSign(!dc.getMScanTNosigEnable());
      return true;
    case 0xCC:
      ReplyF("%hd", dc.getMemNo());
      return true;
    case 0xD1:
    case 0xD3: {
      // Here the value and its mark come together in a CPar: a nonzero state takes the role that
      // special has elsewhere and is answered as infinity.
      const CPar<int16_t> v = code == 0xD1 ? dc.getPScanCycleCount() : dc.getWBMScanCycleCount();
      infiniteOr(v.GetValue(), v.GetState() != 0, false);
      return true;
    }
    case 0xD2:
      ReplyF("%lu", static_cast<unsigned long>(uint32_t(dc.getPScanStepVal())));
      return true;
    case 0xD4: {
      // The value counts millionths: 2500 gives 0.002500. The fraction needs all six digits to
      // keep its place value.
      const uint32_t v = dc.getWBMScanTDwell();
      ReplyF("%u.%06u", v / 1000000, v % 1000000);
      return true;
    }
    case 0xCD:
      keyword(dc.getReferenceMode(), scpi::rosc_sour_paras);
      return true;
    case 0xCE:
    case 0xCF:
      ReplyF("%lu", static_cast<unsigned long>(dc.getReferenceFrequency()));
      return true;
    case 0xD5:
    case 0xD6: {
      // The receiver writes its present gain and attenuation on this element.
      Pending()->setCalcAntIf2GainVal(0);
      // The send must come before either getter, otherwise the reply would show what was stored
      // before this query. If it fails, nothing is replied.
      error = sendParameter();
      if (error.IsError()) return true;
      if (code == 0xD6) {
        ReplyF("%d", int(dc.getAntIQAttVal()));
      } else {
        // The gain is in tenths and may be negative; -5 gives -0.5. One digit is enough after the
        // point because the remainder lies within 0 to 9.
        Signed(m_szReply, sizeof(m_szReply), dc.getAntIf2GainVal(), 10, "%d.%d");
        Reply(m_szReply);
      }
      return true;
    }
    case 0xD7:
      ReplyF("%d", int(dc.getRfConvAttVal()));
      return true;
    case 0xD8:
      keyword(dc.getTVStandard(), scpi::tv_norm_tab);
      return true;
    case 0xD9:
      keyword(dc.getTVPicture(), scpi::tv_picture_tab);
      return true;
    case 0xA3:
      onOff(dc.getStereo());
      return true;
    case 0x9D:
      onOff(dc.getRDS());
      return true;
    case 0x9C:
      onOff(dc.getSelcall());
      return true;
    case 0xDB:
      ReplyF("%d", int(dc.getAttVal()));
      return true;
    case 0xDC: {
      // The attenuation returned is dropped and only the flag counts, with its sense reversed:
      // true is answered with 0.
      bool on = false;
      dc.getAtt(&on);
      Reply(on ? "0" : "1");
      return true;
    }
    case 0xDD:
      keyword(dc.getRfMode(), scpi::inp_att_mode_tab);
      return true;
    case 0xDE: {
      const int16_t v = dc.getAttHoldTime();
      ReplyF("%hd.%01hd", int16_t(v / 10), int16_t(v % 10));
      return true;
    }
    case 0xE6:
      onOff(dc.getThresholdToggle());
      return true;
    case 0xE7:
      ReplyF("%d", int(dc.getThreshold()));
      return true;
    case 0xE8:
      // Translates the flag to keyword values: 1 becomes 2, anything else becomes 3.
      keyword(dc.getMScanSquelchFromMem() == 1 ? 2 : 3, scpi::bitaux_control_paras);
      return true;
    case 0xE9:
      // The port has eight lines, numbered from 1. The suffix must be at least 1, as it sets the
      // shift count below: with a port value of 5, suffix 3 shifts by 2 and answers 1, suffix 2
      // answers 0.
      if (suffix > 8) {
        error = CError(E_HEADER_SUFFIX, 0, 0);
        return true;
      }
      ReplyF("%d", (dc.getCtrlPortNo() >> (suffix - 1)) & 1);
      return true;
    case 0xEA: {
      insertFormatted(m_szReply, short(dc.getCtrlPortNo()));
      Reply(m_szReply);
      return true;
    }
    case 0xEB:
      keyword(dc.getAuxOutputType(), scpi::outp_auxm_tab);
      return true;
    case 0xEC:
      keyword(dc.getWpmOutputSelect(), scpi::outp_vid_mode_tab);
      return true;
    case 0xED:
      ReplyF("%ld", static_cast<long>(dc.getIFOutputFrequency()));
      return true;
    case 0xEE:
      keyword(dc.getFpdpOutputSelect(), scpi::outp_fpdp_mode_tab);
      return true;
    case 0xEF:
      keyword(dc.getAudioFilterMode(), scpi::audiofilter_tab);
      return true;
    case 0xE2:
      if (suffix == 1) {
        // Builds a definite-length block by hand: #, the count of length digits, the length, then
        // the data. Antenna 7 gives #14(@7) and antenna 12 gives #15(@12). The lengths 4 and 5
        // hold only for numbers from 0 to 99.
        const int16_t a = dc.getAntennaNo();
        ReplyF("#1%d(@%d)", a < 10 ? 4 : 5, int(a));
        return true;
      }
      RouteState();
      return true;
    case 0xE4:
      Reply(suffix == 1 ? "\"\"" : "\"default\"");
      return true;
    case 0x10D:
      keyword(dc.getMeasMode(), scpi::meas_mode_tab);
      return true;
    case 0x10E: {
      // Without the flag there is no fixed time, and a keyword is sent instead. Otherwise the
      // value counts millionths: 250000 gives 0.250000.
      bool on = false;
      const int32_t v = dc.getGlobalMeasureTime(&on);
      if (!on)
        keyword(2, scpi::default_min_max_name);
      else
        ReplyF("%ld.%06ld", static_cast<long>(v / 1000000), static_cast<long>(v % 1000000));
      return true;
    }
    case 0x10F:
      keyword(dc.getConfBwMeasMode(), scpi::meas_band_mode_paras);
      return true;
    case 0x110:
      tenths(dc.getConfBwConfigXdB());
      return true;
    case 0x111:
      tenths(dc.getConfBwConfigBeta());
      return true;
    case 0x106:
      keyword(dc.getIfPanMode(), scpi::calc_ifpan_aver_type_paras);
      return true;
    case 0x93:
      onOff(dc.getCalFilterState());
      return true;
    case 0x95:
      ReplyF("%hd", dc.getCalOCXOVal());
      return true;
    case 0x96:
      ReplyF("%hd,%hd,%hd", dc.getCalOCXODate(0, nullptr), dc.getCalOCXODate(1, nullptr),
             dc.getCalOCXODate(2, nullptr));
      return true;
    case 0x92: {
      // The swap setting is made before Fill runs, and Used() is read only after it. Prefix and
      // data take their length from the same Used(), so the announced count matches the bytes
      // sent. The data goes out with an explicit length because binary content may contain zero
      // bytes.
      m_Equalizers.SetSwap(m_Format.m_ulByteOrder != Format::BORDER_NORMAL);
      m_Equalizers.Fill(&dc);
      BinPreFix prefix;
      Reply(prefix.getPreFixBuffer(int(m_Equalizers.Used())));
      ReplyContd(m_Equalizers.Buffer(), long(m_Equalizers.Used()));
      return true;
    }
    case 0x8C:
      keyword(dc.getDisplayVariants(), scpi::disp_menu_paras);
      return true;
    case 0x8F:
      onOff(dc.getTestCalSpectrum());
      return true;
    default:
      return false;
  }
}

// Answers the closed crosspoints as a channel list inside a length-prefixed block. Entries are
// ordered by second index, then by first, and both are written counting from 1: a set cell (0, 2)
// reads 1!3. With no cell set the list is (@), three characters long.
void CRemoteActionVN460::RouteState() {
  const DB_XY_MATRIX m = Dc()->getCrosspointSwitch();
  // Every cell may be set: 121 entries do not fit the reply buffer, so the list has its own.
  char list[8 + 121 * 6];
  // The longest entry, ",11!11", has 6 characters, which gives the 121 * 6 of the buffer. The
  // other 8 bytes cover the opening, the closing bracket and the terminator.
  int len = std::snprintf(list, sizeof(list), "(@");
  bool any = false;
  for (unsigned second = 0; second < 11; ++second)
    for (unsigned first = 0; first < 11; ++first)
      if (m.Get(first, second) != 0) {
        len += std::snprintf(list + len, sizeof(list) - size_t(len), "%s%hu!%hu", any ? "," : "",
                             static_cast<unsigned short>(first + 1), static_cast<unsigned short>(second + 1));
        any = true;
      }
  len += std::snprintf(list + len, sizeof(list) - size_t(len), ")");
  // The prefix states the length of the list, so it can be made only when the list is complete,
  // yet it must be sent first. len counts both brackets but not the terminator.
  BinPreFix prefix;
  Reply(prefix.getPreFixBuffer(len));
  ReplyContd(list, len);
}
