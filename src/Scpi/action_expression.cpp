// Channel lists (antennas of ROUTe1, crosspoint connections of ROUTe2, the antenna of a memory
// channel) and memory names (MEM0 to MEM9999, CURRent, NEXT, RX).
#include <cstdio>
#include <cstring>

#include "Scpi/action_names.h"
#include "Scpi/chartables.h"
#include "Scpi/remoteactionvn460.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"

namespace {

enum : COMMAND_MODE_TYPE { ROUTE_CLOSE = 0xe0, ROUTE_SELECT = 0xe3, MEM_CLEAR = 0x80, MEM_COPY = 0x81,
                           MEM_EXCHANGE = 0x82, MEM_CONTENTS = 0x83, MEM_MPAR = 0x84, MSCAN_CHANNEL = 0xcc };
// The first two are suffixes of the route commands. MEM_ANTENNA_ITEM is both the antenna's
// position in the parameters of a memory record and the number of its flag in m_MemSet.
enum : uint16_t { ROUTE_ANTENNA = 1, ROUTE_CROSSPOINT = 2, MEM_ANTENNA_ITEM = 6 };

// A comma announces a further parameter; whatever else ended this one closes the list.
bool IsLast(char terminator) { return terminator != ','; }

}  // namespace

// A query first commits the settings gathered so far, then answers from the data container. A
// command stages its result in the pending set, or in m_MemSet for a memory record whose
// parameters arrive one call at a time.
void CRemoteActionVN460::ExpressionAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* text,
                                          uint8_t query, char terminator, CError& error) {
  const uint16_t suffix = GetNumSuff(suffixes, code, error);
  if (error.IsError()) return;
  CDataContainer* dc = Dc();
  CParameter* set = Pending();
  if (query) {
    // Committing first lets the answer take in settings that came earlier in the same message; a
    // refused commit ends the query without a reply.
    error = sendParameter();
    if (error.IsError()) return;
    if (code != ROUTE_CLOSE) {
      error = CError(E_EXPRESSION_NOT_ALLOWED, 0, 0);
      return;
    }
    if (dc == nullptr) {
      error = CError(E_EXECUTION, 0, 0);
      return;
    }
    // One "1" or "0" per channel of the list.
    CExpression& list = suffix == ROUTE_ANTENNA ? m_AntennaList : static_cast<CExpression&>(m_CrossList);
    if (suffix == ROUTE_ANTENNA) list.ParseExpr(text, m_AntennaLower, m_AntennaUpper, error);
    else list.ParseExpr(text, m_CrossLower, m_CrossUpper, error);
    if (error.IsError()) return;
    const int16_t antenna = suffix == ROUTE_ANTENNA ? dc->getAntennaNo() : 0;
    const DB_XY_MATRIX matrix = suffix == ROUTE_ANTENNA ? DB_XY_MATRIX() : dc->getCrosspointSwitch();
    size_t used = 0;
    // Each pass adds at most a comma and a digit, and three bytes are asked for so that the
    // closing zero still fits. With 8 bytes, passes start at used 0, 1, 3 and 5, and the zero
    // lands at index 7.
    for (int i = 0; i < list.GetCount() && used + 3 <= sizeof(m_szReply); ++i) {
      const CMultiDim& c = list.GetChannel(i);
      const int on = suffix == ROUTE_ANTENNA ? c[0] == antenna : CrosspointClosed(matrix, c);
      if (i) m_szReply[used++] = ',';
      m_szReply[used++] = on ? '1' : '0';
    }
    m_szReply[used] = '\0';
    Reply(m_szReply);
    return;
  }
  if (dc == nullptr || set == nullptr) {
    error = CError(E_EXECUTION, 0, 0);
    return;
  }
  if (code == MEM_CONTENTS) {
    if (item != MEM_ANTENNA_ITEM) {
      error = CError(E_EXPRESSION_NOT_ALLOWED, 0, 0);
      return;
    }
    // The antenna sits in the middle of the record, so a list that ends here is short of
    // parameters.
    if (IsLast(terminator)) {
      error = CError(E_MISSING_PARAMETER, 0, 0);
      return;
    }
    m_AntennaList.ParseExpr(text, m_AntennaLower, m_AntennaUpper, error);
    if (error.IsError()) return;
    if (m_AntennaList.GetCount() != 1) {
      error = CError(E_SETTINGS_CONFLICT, 0, 0);
      return;
    }
    // The record keeps one byte for the antenna. The flag marks item 6 as supplied, as
    // NumericMultiItem does for items 2, 3 and 5.
    m_MemSet.setByte(MemSet::OFS_ANTENNA, uint8_t(m_AntennaList.GetChannel(0)[0]));
    m_MemSet.setFlag(MEM_ANTENNA_ITEM);
    return;
  }
  if (code != ROUTE_CLOSE && code != ROUTE_SELECT) {
    error = CError(E_EXPRESSION_NOT_ALLOWED, 0, 0);
    return;
  }
  if (suffix == ROUTE_ANTENNA) {
    m_AntennaList.ParseExpr(text, m_AntennaLower, m_AntennaUpper, error);
    if (error.IsError()) return;
    // CLOSe connects an antenna only while none or the same one is connected.
    const int16_t current = code == ROUTE_CLOSE ? dc->getAntennaNo() : 0;
    // -1 stands for a list with more or fewer than one channel. SELect sees current as 0 and so
    // replaces antenna 1 by 2, where CLOSe with antenna 1 connected gives a settings conflict.
    const int32_t channel = m_AntennaList.GetCount() == 1 ? int32_t(m_AntennaList.GetChannel(0)[0]) : -1;
    if (channel < 0 || (current != 0 && current != channel)) {
      error = CError(E_SETTINGS_CONFLICT, 0, 0);
      return;
    }
    set->setAntennaNo(int16_t(channel));
    return;
  }
  m_CrossList.ParseExpr(text, m_CrossLower, m_CrossUpper, error);
  if (error.IsError()) return;
  // CLOSe adds to the connections that exist; SELect starts from an empty matrix, so whatever the
  // list leaves out is opened.
  DB_XY_MATRIX matrix = code == ROUTE_CLOSE ? dc->getCrosspointSwitch() : DB_XY_MATRIX();
  // A connection outside the matrix refuses the whole list: nothing of it is written.
  error = CloseCrosspoints(m_CrossList, matrix);
  if (!error.IsError()) set->setCrosspointSwitch(matrix);
}

// Called once per memory name. Commands with several parameters keep the earlier ones in m_alItem
// or m_MemSet until a later call, here or in the numeric and keyword actions, completes them.
void CRemoteActionVN460::NameAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* text,
                                    uint8_t query, char terminator, CError& error) {
  GetNumSuff(suffixes, code, error);
  if (error.IsError()) return;
  int16_t n = 0;
  error = conv_mem_nr(text, &n);
  if (error.IsError()) return;
  CDataContainer* dc = Dc();
  CParameter* set = Pending();
  if (query) {
    error = sendParameter();
    if (error.IsError()) return;
    return NameQuery(code, item, n, terminator, error);
  }
  if (dc == nullptr || set == nullptr) {
    error = CError(E_EXECUTION, 0, 0);
    return;
  }
  switch (code) {
    // A single name clears that channel. If a comma follows, the name waits in m_alItem[0] and
    // NumericMultiItem takes the next number as a count: MEM10,5 clears channels 10 to 14.
    case MEM_CLEAR:
      if (item != 1) error = CError(E_SYNTAX, 0, 0);
      else if (n == MEMNAME_RX || n == MEMNAME_NEXT) error = CError(E_PARAMETER_NOT_ALLOWED, 0, 0);
      else if (m_alItem[0] = n; IsLast(terminator))
        set->setChannelFunction(MEMFCT_S(MEMFCT_S::FCT_CLEAR, n, n, 0, 0));
      return;
    case MEM_COPY:
    case MEM_EXCHANGE:
      if (item > 2 || (item == 1 && IsLast(terminator))) {
        error = CError(E_SYNTAX, 0, 0);
        return;
      }
      if (item == 1 && n == MEMNAME_NEXT) {
        error = CError(E_PARAMETER_NOT_ALLOWED, 0, 0);
        return;
      }
      if (item == 1) m_alItem[0] = n;
      m_alItem[1] = n;
      if (item == 2 && IsLast(terminator))
        set->setChannelFunction(MEMFCT_S(code == MEM_COPY ? MEMFCT_S::FCT_COPY : MEMFCT_S::FCT_EXCHANGE,
                                         int16_t(m_alItem[0]), int16_t(m_alItem[1]), 0, 0));
      return;
    case MEM_CONTENTS:
      if (item != 1 || IsLast(terminator)) {
        error = CError(E_MISSING_PARAMETER, 0, 0);
        return;
      }
      // CURRent is turned into a channel number at once, so the record names a fixed channel while
      // its other items arrive.
      if (n == MEMNAME_CURRENT) n = dc->getMemNo();
      // Starting from a fresh record drops values and flags that an earlier, unfinished command
      // may have left.
      m_MemSet = MemSet();
      m_MemSet.m_nRecordLength = MemSet::kRecordLength;
      m_MemSet.m_bAscii = 1;
      m_MemSet.m_nMemNo = n;
      m_MemSet.setFlag(1);
      return;
    case MEM_MPAR:
      if (item != 1 || IsLast(terminator)) error = CError(E_MISSING_PARAMETER, 0, 0);
      else m_alItem[0] = n;
      return;
    case MSCAN_CHANNEL:
      if (item != 1 || !IsLast(terminator) || n == MEMNAME_CURRENT || n == MEMNAME_RX) {
        error = CError(E_PARAMETER_NOT_ALLOWED, 0, 0);
        return;
      }
      if (n == MEMNAME_NEXT) set->setMemNoNextFree(0);
      else set->setMemNo(n);
      return;
    default:
      error = CError(E_CHARACTER_NOT_ALLOWED, 0, 0);
      return;
  }
}

// NameAction has already committed the settings and converted the name. MEM_MPAR is answered with
// one digit, MEM_CONTENTS with a whole record built in m_MemSet.
void CRemoteActionVN460::NameQuery(COMMAND_MODE_TYPE code, uint16_t item, int16_t n, char terminator,
                                   CError& error) {
  CDataContainer* dc = Dc();
  if (code != MEM_CONTENTS && code != MEM_MPAR) {
    error = CError(E_CHARACTER_NOT_ALLOWED, 0, 0);
    return;
  }
  if (item != 1 || !IsLast(terminator)) {
    error = CError(E_INVALID_SEPARATOR, 0, 0);
    return;
  }
  if (dc == nullptr) {
    error = CError(E_EXECUTION, 0, 0);
    return;
  }
  if (code == MEM_MPAR) {
    if (n == MEMNAME_RX || n == MEMNAME_NEXT) {
      error = CError(E_INVALID_CHARACTER_DATA, 0, 0);
      return;
    }
    if (n == MEMNAME_CURRENT) n = dc->getMemNo();
    CError readError;
    const int16_t status = dc->MemChannels().getMemStatus(n, &readError);
    Reply(status == 1 || status == 3 ? "1" : "0");
    return;
  }
  if (n == MEMNAME_NEXT) {
    error = CError(E_PARAMETER_NOT_ALLOWED, 0, 0);
    return;
  }
  if (n == MEMNAME_CURRENT) n = dc->getMemNo();
  MemSet& m = m_MemSet;
  m = MemSet();
  m.m_nMemNo = n;
  m.setFlag(1);
  m.m_bAscii = m_Format.m_ulMemory == Format::DATA_ASCII ? 1 : 0;
  m.m_bSwap = m_Format.m_ulByteOrder != Format::BORDER_NORMAL ? 1 : 0;
  // The cast gives null for a missing or different state class, and the status bits are then left
  // alone.
  auto* state = dynamic_cast<CVN460State*>(State());
  if (n == MEMNAME_RX) {
    bool attOn = false;
    const int16_t att = dc->getAtt(&attOn);
    FillMemSet(dc->getFrequency(), int16_t(dc->getThreshold() * 10), dc->getDemodulation(),
               uint32_t(dc->getBandwidthVal()), dc->getAntennaNo(), att, !attOn, dc->getThresholdToggle(),
               dc->getAfc(), false);
    if (state != nullptr) state->SetResetStatExtBit(0, 1, 0);
  } else {
    CError readError;
    const CMemPacked record = dc->getChannel(n, &readError);
    if (readError.IsError()) {
      error = readError;
      return;
    }
    // An empty channel is a device error with its own code; returning here keeps a record without
    // content from being sent.
    if (record.IsEmpty()) {
      error = CError(E_DEVICE_DEPENDENT, DD_MEMORY_EMPTY, 0);
      return;
    }
    FillMemSet(uint32_t(record.GetFreq()), int16_t(record.GetThresVal() * 10), record.GetMod(),
               uint32_t(record.GetBw()), record.GetAnt(), record.GetAtt(), record.GetAttManual() == 0,
               record.GetThresToggle(), record.GetAfc(), record.GetStatus() == CMemPacked::STATUS_SELECTED);
    if (state != nullptr) {
      state->SetResetStatExtBit(0, 4096, 0);
      state->SetResetStatExtBit(0, 8192, 0);
    }
  }
  char out[64];
  const int len = m.storeInBuffer(out);
  if (CScpiOut* o = Out()) o->Message(out, len);
}

// Both sources of NameQuery go through here, so live and stored answers share one layout. The
// caller must have reset m_MemSet and set the channel number with flag 1.
void CRemoteActionVN460::FillMemSet(uint32_t freq, int16_t thresholdTenths, int16_t demod, uint32_t bandwidth,
                                    int16_t antenna, int16_t att, bool attAuto, int16_t squelch, int16_t afc,
                                    bool active) {
  MemSet& m = m_MemSet;
  m.setFrequency(freq);
  m.setThreshold(thresholdTenths);
  m.setDemod(demod);
  enum2String(m.m_szDemod, uint32_t(demod), scpi::demod_paras, false);
  m.m_ulBandwidth = bandwidth;
  m.setByte(MemSet::OFS_ANTENNA, uint8_t(antenna));
  m.setAttOn(att);
  m.setAttAuto(attAuto ? 1 : 0);
  // Switches are reduced to 0 or 1 in their byte, whatever nonzero value the source used.
  m.setByte(MemSet::OFS_SQUELCH, uint8_t(squelch != 0));
  m.setByte(MemSet::OFS_AFC, uint8_t(afc != 0));
  m.setByte(MemSet::OFS_ACTIVE, uint8_t(active));
  // Flags 2 to 11 mark the remaining items as present; flag 1 is already set with the channel
  // number.
  for (int16_t f = 2; f <= 11; ++f) m.setFlag(f);
}
