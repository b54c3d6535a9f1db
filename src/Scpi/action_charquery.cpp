// Queries whose data is a keyword: limits of settings, trace data and trace settings, the
// destination-slot range and the self test.
#include <cstdio>
#include <cstring>

#include "Scpi/chartables.h"
#include "Scpi/remoteactionvn460.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"
#include "database/supplist.h"

namespace {

enum : int32_t { TRACE_IFPAN = 2, TRACE_SSTART = 3, TRACE_SSTOP = 4 };
// Reply forms of the limit queries.
enum Form { F_INT, F_BALANCE, F_HUNDREDTHS, F_MS, F_US, F_TENTHS };

bool IsLast(char terminator) { return terminator != ','; }

// Writes a limit held as a whole number in the form its query replies with, splitting scaled
// values into quotient and remainder so that no floating point is involved.
void FormatLimit(char* out, size_t size, int64_t value, Form form) {
  const long long v = value;
  const long long a = v < 0 ? -v : v;
  switch (form) {
    case F_BALANCE: std::snprintf(out, size, "%s0.%lld", v < 0 ? "-" : "", a % 100); return;
    case F_HUNDREDTHS: std::snprintf(out, size, "%lld.%lld", v / 100, v % 100); return;
    case F_MS: std::snprintf(out, size, "%lld.%lld", v / 1000, v % 1000); return;
    // The fraction is padded to six digits: 500 becomes 0.000500 and 1234567 becomes 1.234567.
    case F_US: std::snprintf(out, size, "%lld.%06lld", v / 1000000, v % 1000000); return;
    // A value of 25 becomes 2.5.
    case F_TENTHS: std::snprintf(out, size, "%lld.%01lld", v / 10, v % 10); return;
    default: std::snprintf(out, size, "%lld", v); return;
  }
}

}  // namespace

// Answers a keyword query by offering it to the limit, trace and diagnostic handlers in turn. Each
// returns true once it has claimed the code, even if it set an error, so false means only that the
// next one should try. What is left is the self test.
void CRemoteActionVN460::CharacterQuery(COMMAND_MODE_TYPE code, uint16_t suffix, uint16_t item, uint8_t cls,
                                        uint32_t value, char terminator, CError& error) {
  // Pending settings are committed first, so the answer reflects what was set before the query; if
  // the commit fails, its error replaces the answer.
  error = sendParameter();
  if (error.IsError()) return;
  if (Dc() == nullptr) {
    error = CError(E_EXECUTION, 0, 0);
    return;
  }
  if (LimitQuery(code, suffix, cls, value, error) || TraceKeywordQuery(code, item, cls, value, terminator, error) ||
      DiagKeywordQuery(code, suffix, value, error))
    return;
  if (code != 0x8e) {
    error = CError(E_CHARACTER_NOT_ALLOWED, 0, 0);
    return;
  }
  // TEST? SHORt|LONG, REPort|QUIet
  if (item == 1 && !IsLast(terminator)) {
    // The length of the test has to wait for the second item, which decides how it reports.
    m_alItem[0] = int32_t(value);
  } else if (item == 1) {
    error = CError(E_MISSING_PARAMETER, 0, 0);
  } else if (item == 2 && IsLast(terminator)) {
    CParameter* set = Pending();
    if (set == nullptr) {
      error = CError(E_EXECUTION, 0, 0);
      return;
    }
    // Value 1 from the first item selects the long test; other values run the short one.
    if (m_alItem[0] == 1) set->setLongtest(int16_t(value));
    else set->setTest(int16_t(value));
    // The commit must come before the result is read, since the request is only pending until
    // then.
    error = sendParameter();
    if (error.IsError()) return;
    ReplyF("%hd", SessionTestResult());
  } else {
    error = CError(E_PARAMETER_NOT_ALLOWED, 0, 0);
  }
}

// Replies with the minimum or maximum of a setting. False is returned only for codes without a
// limit here, and before the class is judged, so that keywords meant for the trace and diagnostic
// handlers are not refused.
bool CRemoteActionVN460::LimitQuery(COMMAND_MODE_TYPE code, uint16_t suffix, uint8_t cls, uint32_t value,
                                    CError& error) {
  CDataContainer* dc = Dc();
  if (code == 0x10e) {
    // MEASure:TIME: every keyword has the same class; MINimum 0 and MAXimum 1 tell them apart.
    if (value <= 1) {
      FormatLimit(m_szReply, sizeof(m_szReply),
                  value == 0 ? dc->getGlobalMeasureTimeMin() : dc->getGlobalMeasureTimeMax(), F_US);
      Reply(m_szReply);
    }
    return true;
  }
  // Each class but 0 reads the maximum for now. The check after the switch drops that number again
  // if the class was neither minimum nor maximum.
  const bool isMin = cls == 0;
  int64_t v = 0;
  Form form = F_INT;
// One row makes a whole case: KZ_LIMIT(0xb7, Gain, F_INT) calls getGainMin or getGainMax and keeps
// the reply form. Both sides are widened to 64 bits so that limits of different types share one
// variable.
#define KZ_LIMIT(c, Stem, f)                                           \
  case c:                                                              \
    v = isMin ? int64_t(dc->get##Stem##Min()) : int64_t(dc->get##Stem##Max()); \
    form = f;                                                          \
    break;
// For elements whose limits are CPar objects; the number is taken out with GetValue.
#define KZ_LIMIT_PAR(c, Stem, f)                                                        \
  case c:                                                                               \
    v = isMin ? dc->get##Stem##Min().GetValue() : dc->get##Stem##Max().GetValue(); \
    form = f;                                                                           \
    break;
  // Code 0x99 reads its limits from BandwidthVal, although the setting of the same code works on
  // Bandwidth.
  switch (code) {
    KZ_LIMIT(0x10, BalanceLeftRight, F_BALANCE)
    KZ_LIMIT(0x11, Volume, F_HUNDREDTHS)
    KZ_LIMIT(0x2a, LanPortPersistent, F_INT)
    KZ_LIMIT(0x31, LanPort, F_INT)
    KZ_LIMIT(0x2e, LanPingPeriod, F_INT)
    KZ_LIMIT(0x95, CalOCXOVal, F_INT)
    KZ_LIMIT(0x99, BandwidthVal, F_INT)
    KZ_LIMIT(0xa4, Frequency, F_INT)
    KZ_LIMIT(0xa5, IqReplayFrequency, F_INT)
    KZ_LIMIT(0xa6, RollkeyIncrFreq, F_INT)
    KZ_LIMIT(0xa8, FScanFreqStart, F_INT)
    KZ_LIMIT(0xa9, FScanFreqStop, F_INT)
    KZ_LIMIT(0xab, IfPanFreqLimits, F_INT)
    KZ_LIMIT(0xac, PScanFreqStart, F_INT)
    KZ_LIMIT(0xad, PScanFreqStop, F_INT)
    KZ_LIMIT(0xae, PScanFreqCenter, F_INT)
    KZ_LIMIT(0xaf, PScanFreqSpan, F_INT)
    KZ_LIMIT(0xb7, Gain, F_INT)
    KZ_LIMIT(0xbb, BFOFrequency, F_INT)
    KZ_LIMIT_PAR(0xbd, FScanCycleCount, F_INT)
    KZ_LIMIT_PAR(0xc6, MScanCycleCount, F_INT)
    KZ_LIMIT_PAR(0xd1, PScanCycleCount, F_INT)
    KZ_LIMIT_PAR(0xd3, WBMScanCycleCount, F_INT)
    KZ_LIMIT_PAR(0xbf, FScanTDwell, F_MS)
    KZ_LIMIT_PAR(0xc8, MScanTDwell, F_MS)
    KZ_LIMIT(0xc1, FScanTNosig, F_MS)
    KZ_LIMIT(0xc9, MScanTNosig, F_MS)
    KZ_LIMIT(0xc0, FScanFreqStep, F_INT)
    KZ_LIMIT(0xd2, PScanStepVal, F_INT)
    KZ_LIMIT(0xd4, WBMScanTDwell, F_US)
    KZ_LIMIT(0xd7, RfConvAttVal, F_INT)
    KZ_LIMIT(0xdb, Att, F_INT)
    KZ_LIMIT(0xde, AttHoldTime, F_TENTHS)
    KZ_LIMIT(0xe7, Threshold, F_INT)
    KZ_LIMIT(0xed, IFOutputFrequency, F_INT)
    case 0x9a:
      // These two limits are fixed here and not read from the container, unlike those the setting
      // of this code uses.
      v = isMin ? 10000000 : 50000000;
      break;
    case 0xe2:
      if (suffix != 1) {
        if (suffix == 2) error = CError(E_CHARACTER_NOT_ALLOWED, 0, 0);
        return true;
      }
      v = isMin ? dc->getAntennaNoMin() : dc->getAntennaNoMax();
      break;
    default:
      return false;
  }
#undef KZ_LIMIT
#undef KZ_LIMIT_PAR
  if (cls > 1) {
    error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
    return true;
  }
  // The digit after #1 is the length of the text that follows: antenna 5 gives #14(@5) and antenna
  // 12 gives #15(@12). The two lengths cover numbers of one and two digits.
  if (code == 0xe2) {
    // A channel list in block form.
    std::snprintf(m_szReply, sizeof(m_szReply), "#1%d(@%lld)", v < 10 ? 4 : 5, static_cast<long long>(v));
  } else {
    FormatLimit(m_szReply, sizeof(m_szReply), v, form);
  }
  Reply(m_szReply);
  return true;
}

// Follows the same contract as LimitQuery: true means the code was claimed, with a reply, an error
// or a stored item.
bool CRemoteActionVN460::TraceKeywordQuery(COMMAND_MODE_TYPE code, uint16_t item, uint8_t cls, uint32_t value,
                                           char terminator, CError& error) {
  const int32_t trace = int32_t(value);
  // The two suppression list keywords share the value range of the traces but have no feed or
  // limit, so most cases branch on this first.
  const bool list = trace == TRACE_SSTART || trace == TRACE_SSTOP;
  const bool single = item == 1 && IsLast(terminator);
  switch (code) {
    case 0x65:  // TRACe[:DATA]? trace: the only and last item
      // The suppression list is sent from this class and real traces by the session, which is told
      // whether to use text and whether the byte order differs from normal.
      if (!single) error = CError(E_PARAMETER_NOT_ALLOWED, 0, 0);
      else if (list) SuppListReply(trace, error);
      else if (trace <= TRACE_IFPAN)
        SessionXferTrace(trace, m_Format.m_ulData == Format::DATA_ASCII,
                         m_Format.m_ulByteOrder != Format::BORDER_NORMAL);
      return true;
    case 0x66:  // TRACe:FEED? trace
      if (list) error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
      else Reply(trace == 1 ? "\"FREQ\"" : "\"SENS\"");
      return true;
    case 0x67:  // TRACe:FEED:CONTrol? trace
      if (!single) error = CError(E_PARAMETER_NOT_ALLOWED, 0, 0);
      else if (list) error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
      else outputEnum(uint32_t(SessionFeedControl(trace)), scpi::trac_feed_cont_paras, false, false);
      return true;
    case 0x68:  // TRACe:LIMit? trace[, MINimum|MAXimum]
    case 0x69:  // TRACe:POINts? trace[, MINimum|MAXimum]
      if (item == 1) {
        // A lone first item is answered at once; one followed by a comma is kept for the second.
        // The -1 for the points stands where the second item passes 0 or 1, meaning that no limit
        // was asked for.
        if (code == 0x68 && list) error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
        else if (!single) m_alItem[0] = trace;
        else if (list) Reply("100");
        else if (code == 0x68) SessionOutputTraceLimit(trace);
        else SessionOutputTracePoints(trace, -1);
        return true;
      }
      if (item != 2 || !IsLast(terminator)) {
        error = CError(E_PARAMETER_NOT_ALLOWED, 0, 0);
      } else if (cls > 1) {
        error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
      } else if (code == 0x68) {
        Reply(cls == 0 ? "0" : "100");
      } else if (m_alItem[0] == TRACE_SSTART || m_alItem[0] == TRACE_SSTOP) {
        Reply("100");
      } else {
        SessionOutputTracePoints(m_alItem[0], cls);
      }
      return true;
    case 0x6a:  // TRACe:POINts:AUTO? trace
      Reply(list ? "0" : "1");
      return true;
    case 0x6b:  // TRACe:VALue? SSTART|SSTOP, n
      // Only the list keyword is stored here; the number that picks the entry is still to come.
      SuppListKeyword(item, value, terminator, error);
      return true;
    case 0x6c:
    case 0x77:  // TRACe:UDP? / TRACe:TCP? MINimum|MAXimum|DEFault: the slots 0 to 7
      // MINimum 0, MAXimum 1, DEFault 2.
      Reply(value == 1 ? "7" : "0");
      return true;
    default:
      return false;
  }
}

// The 100 start or stop frequencies of the scan suppression list, in pieces of the reply
// buffer; the TRACe register's bit of that list is cleared after.
void CRemoteActionVN460::SuppListReply(int32_t trace, CError& error) {
  SuppList* list = Dc()->getSuppList();
  if (list == nullptr) {
    error = CError(E_EXECUTION, 0, 0);
    return;
  }
  const bool packed = m_Format.m_ulData == Format::DATA_PACKED;
  const bool swapped = m_Format.m_ulByteOrder != Format::BORDER_NORMAL;
  // The fill level is tested before an entry is added, so the buffer must hold more than 236: from
  // 235 characters, a ten-digit number with its comma leads to 246, plus the closing zero.
  enum { kEntries = 100, kFlushAt = 236 };
  // The block prefix announces all 400 data bytes before the first is written, so the loop must
  // produce exactly 100 entries of 4 bytes. Text replies have no prefix.
  int used = packed ? BinPreFix::addPreFix(m_szReply, 4 * kEntries) : 0;
  bool first = true;
  // The first piece opens the message and the later ones continue it. Resetting used lets the next
  // piece start at the head of the buffer.
  auto flush = [&]() {
    if (first) {
      if (CScpiOut* out = Out()) out->Message(m_szReply, used);
    } else {
      ReplyContd(m_szReply, used);
    }
    first = false;
    used = 0;
  };
  for (int i = 0; i < kEntries; ++i) {
    if (used >= kFlushAt) flush();
    uint32_t start = 0, stop = 0;
    list->getFreqsAt(int16_t(i), start, stop);
    const uint32_t f = trace == TRACE_SSTART ? start : stop;
    // Normal order sends the high byte first, with shifts 24, 16, 8, 0; swapped order runs them
    // backwards. 0x01020304 goes out as 01 02 03 04, or as 04 03 02 01.
    if (packed) {
      for (int b = 0; b < 4; ++b)
        m_szReply[used++] = char(f >> (swapped ? 8 * b : 8 * (3 - b)));
    } else {
      used += std::snprintf(m_szReply + used, sizeof(m_szReply) - size_t(used), "%u,", f);
    }
  }
  // The comma is still in the buffer at this point, because a flush happens only before an entry
  // is added and not after the last one.
  if (!packed && used > 0) --used;  // the last comma
  flush();
  if (auto* state = dynamic_cast<CVN460State*>(State()))
    state->SetResetStatTraceBit(0, trace == TRACE_SSTART ? 64 : 128, 0);
  // The list obtained above is owned by this function and has to be released once the reply is
  // out; the only earlier return is the one for a null list.
  delete list;
}
