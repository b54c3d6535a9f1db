// Keyword items of the commands with several data items: memory channels, trace settings and
// the destinations of measured data.
#include "Scpi/action_names.h"
#include "Scpi/remoteactionvn460.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"

namespace {

// Trace 1 has no name here: it is what remains once MTRACE and IFPAN are ruled out. Values 3 and 4
// name the two halves of the suppression list and are not accepted where a trace is set up.
enum : int32_t { TRACE_MTRACE = 0, TRACE_IFPAN = 2, TRACE_SSTART = 3, TRACE_SSTOP = 4 };
enum : uint16_t { LAST_MEMORY_ITEM = 11 };

// A comma is the one terminator that announces a further item; any other character ends the data.
bool IsLast(char terminator) { return terminator != ','; }

}  // namespace

// Items arrive one call at a time, so earlier ones wait in m_alItem, m_MemSet or m_TracUdp until
// the last one completes the command. Pending() and Dc() are used untested because
// CharacterSetting has already checked them.
void CRemoteActionVN460::CharacterMultiItem(COMMAND_MODE_TYPE code, uint16_t item, uint8_t cls, uint32_t value,
                                            char terminator, CError& error) {
  CParameter* set = Pending();
  CDataContainer* dc = Dc();
  const int16_t v = int16_t(value);
  switch (code) {
    case 0x80:  // MEMory:CLEar name, MAXimum
      if (cls != 1) {
        error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
        return;
      }
      // The name stored from the first item and kMemNameHighest are the two channel arguments; the
      // selection commands below pass one number twice instead.
      set->setChannelFunction(MEMFCT_S(MEMFCT_S::FCT_CLEAR, int16_t(m_alItem[0]), kMemNameHighest, 0, 0));
      return;
    case 0x84: {  // MEMory:CONTents:MPAR name, ON|OFF
      if (item != 2 || !IsLast(terminator)) {
        error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
        return;
      }
      int16_t n = int16_t(m_alItem[0]);
      // These two names are refused, while the current channel is turned into its live number
      // below, so the set receives a channel number.
      if (n == MEMNAME_RX || n == MEMNAME_NEXT) {
        error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
        return;
      }
      if (n == MEMNAME_CURRENT) n = dc->getMemNo();
      if (value > 1) {
        error = CError(E_DATA_OUT_OF_RANGE, 0, 0);
        return;
      }
      set->setChannelFunction(
          MEMFCT_S(value ? MEMFCT_S::FCT_SET_SELECTION : MEMFCT_S::FCT_CLEAR_SELECTION, n, n, 0, 0));
      return;
    }
    case 0x83:
      return MemoryItem(item, v, terminator, error);
    case 0x65:  // TRACe[:DATA] SSTART|SSTOP, numbers...
    case 0x6b:  // TRACe:VALue SSTART|SSTOP, n, f
      return SuppListKeyword(item, value, terminator, error);
    case 0x67:  // TRACe:FEED:CONTrol trace, mode
    case 0x68:  // TRACe:LIMit trace, MINimum|MAXimum
      // The first item is only remembered. The bound of IFPAN keeps out the suppression list
      // keywords 3 and 4, and the branches for the second item rely on that.
      if (item == 1) {
        if (IsLast(terminator)) error = CError(E_MISSING_PARAMETER, 0, 0);
        else if (value > TRACE_IFPAN) error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
        else m_alItem[0] = int32_t(value);
        return;
      }
      if (item != 2 || !IsLast(terminator)) {
        error = CError(E_PARAMETER_NOT_ALLOWED, 0, 0);
        return;
      }
      if (code == 0x68) {
        // MINimum stands for 0 and MAXimum for 100, the same numbers the limit query replies with.
        if (cls > 1) error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
        else SessionSetTraceLimit(m_alItem[0], cls == 0 ? 0 : 100);
        return;
      }
      // Only 0 to 2 can have been stored, so the final branch is trace 1.
      if (m_alItem[0] == TRACE_MTRACE) set->setMTraceControl(v);
      else if (m_alItem[0] == TRACE_IFPAN) set->setIFPanTraceControl(v);
      else set->setITraceControl(v);
      return;
    case 0x6d:
    case 0x72:
    case 0x78:  // TRACe:UDP:DELete, TRACe:UDP:DEFault:DELete, TRACe:TCP:DELete ALL
      if (item != 1) {
        error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
        return;
      }
      // Starting from a fresh record keeps fields collected by an earlier command out of this
      // deletion.
      m_TracUdp = TracUdp();
      m_TracUdp.m_bDelete = 1;
      m_TracUdp.m_bAll = 1;
      m_TracUdp.m_bDefault = code == 0x72 ? 1 : 0;
      m_TracUdp.m_bTagRequest = 1;
      m_TracUdp.m_bOn = 1;
      m_TracUdp.m_bTcp = code == 0x78 ? 1 : 0;
      set->setTracUdp(m_TracUdp);
      return;
    case 0x6e:
    case 0x6f:
    case 0x73:
    case 0x74:
    case 0x7b:
    case 0x7c:  // the TAG commands: tag keywords after the address and the port
      if (item < 3) {
        error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
        return;
      }
      // Tags add up over the calls and the set gets the record once: three tags arrive as items 3,
      // 4 and 5, and only item 5 writes it.
      m_TracUdp.addTag(value);
      if (IsLast(terminator)) set->setTracUdp(m_TracUdp);
      return;
    default:
      error = CError(E_HEADER_SEPARATOR, 0, 0);
      return;
  }
}

// The keyword items of MEMory:CONTents; item 11 completes the record.
void CRemoteActionVN460::MemoryItem(uint16_t item, int16_t value, char terminator, CError& error) {
  // A list that stops before item 11 is refused, so a partly filled record does not reach
  // CompleteMemory.
  if (IsLast(terminator) && item != LAST_MEMORY_ITEM) {
    error = CError(E_MISSING_PARAMETER, 0, 0);
    return;
  }
  switch (item) {
    case 4:
      m_MemSet.setDemod(value);
      m_MemSet.setFlag(4);
      return;
    case 7: m_MemSet.setAttOn(value); return;
    case 8: m_MemSet.setAttAuto(value); return;
    case 9:
    case 10:
    case 11:
      // ON and OFF are stored as exactly 1 and 0; CompleteMemory compares the active byte with 1.
      m_MemSet.setByte(item == 9 ? MemSet::OFS_SQUELCH : item == 10 ? MemSet::OFS_AFC : MemSet::OFS_ACTIVE,
                       uint8_t(value != 0));
      m_MemSet.setFlag(int16_t(item));
      if (item == LAST_MEMORY_ITEM) CompleteMemory(error);
      return;
    default:
      error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
      return;
  }
}

// Moves the collected record into the pending set. The receiver name spreads it over the single
// settings, while other names pack it into one channel record.
void CRemoteActionVN460::CompleteMemory(CError& error) {
  if (error.IsError()) return;
  CParameter* set = Pending();
  const MemSet& m = m_MemSet;
  const int16_t att = int16_t(m.getByte(MemSet::OFS_ATT));
  const bool attAuto = m.getByte(MemSet::OFS_ATT_AUTO) != 0;
  const int16_t threshold = MemSet::getThrval_dbuV(m.getThreshold());
  const int16_t squelch = int16_t(m.getByte(MemSet::OFS_SQUELCH));
  const int16_t antenna = int16_t(m.getByte(MemSet::OFS_ANTENNA));
  if (m.m_nMemNo == MEMNAME_RX) {
    set->setFrequency(m.getFrequency());
    set->setDemodulation(m.getDemod());
    set->setBandwidthVal(int32_t(m.m_ulBandwidth));
    // Automatic attenuation means the element is switched off, hence the negation, here and in the
    // packed record.
    set->setAtt(att, !attAuto);
    set->setAfc(int16_t(m.getByte(MemSet::OFS_AFC)));
    set->setThreshold(threshold);
    set->setThresholdToggle(squelch);
    set->setAntennaNo(antenna);
  } else {
    CMemPacked record(m.getFrequency(), m.getDemod(), int32_t(m.m_ulBandwidth), att, !attAuto,
                      int16_t(m.getByte(MemSet::OFS_AFC)), threshold, squelch, antenna);
    record.SetStatus(m.getByte(MemSet::OFS_ACTIVE) == 1 ? CMemPacked::STATUS_SELECTED : CMemPacked::STATUS_OCCUPIED);
    // The next-free name carries no channel number, so it needs a setter of its own.
    if (m.m_nMemNo == MEMNAME_NEXT) set->setChannelNextFree(record);
    else set->setChannel(record, m.m_nMemNo);
  }
  // A record the set refused leaves nothing of itself behind; the error is reported at the commit.
  if (set->getError().IsError()) set->empty();
}

// The list keyword of TRACe[:DATA] and TRACe:VALue: item 1, followed by the numbers.
void CRemoteActionVN460::SuppListKeyword(uint16_t item, uint32_t value, char terminator, CError& error) {
  if (item == 1 && !IsLast(terminator)) {
    if (value == TRACE_SSTART || value == TRACE_SSTOP) m_alItem[0] = int32_t(value);
    else error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
    return;
  }
  // A list keyword that ends the data lacks its numbers; a keyword in a later place with more to
  // follow is the wrong kind of data.
  error = CError(IsLast(terminator) ? E_MISSING_PARAMETER : E_INVALID_CHARACTER_DATA, 0, 0);
}
