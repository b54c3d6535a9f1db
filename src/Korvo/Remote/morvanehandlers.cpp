// The hand-written handlers: objects of several values, indexed elements, records, texts, lists,
// values with a flag beside them, and objects that commit at once (self tests, calculations).
#include <cstring>

#include "Korvo/Remote/korvoremote.h"
#include "Korvo/OS/tdr.h"
#include "Korvo/Remote/morvaneparser.h"
#include "database/container/datacontainer.h"
#include "database/parameter/parameter.h"
#include "database/supplist.h"

namespace {
// Caps what SetSupp stores and fixes the reply of GetSupp at 4 + 4 * 100 = 404 bytes, so both
// directions have to change together.
constexpr uint32_t kSuppEntries = 100;
constexpr uint32_t kTextChars = 100;

// Low half of a word as a signed 16-bit value.
int16_t Low(uint32_t w) { return static_cast<int16_t>(static_cast<uint16_t>(w)); }
// Sign-extends on the way into an unsigned reply word: a 16-bit -1 widens to int32_t first and
// leaves as 0xFFFFFFFF.
uint32_t Wide(int32_t v) { return static_cast<uint32_t>(v); }
// A text cut to at most 100 characters before packing.
void Cut(char (&out)[kTextChars + 1], const char* text) {
  // strncpy writes no terminator when the source has 100 characters or more, so the extra byte is
  // set by hand on the next line.
  std::strncpy(out, text, kTextChars);
  out[kTextChars] = 0;
}
}  // namespace

// Gives null both without a remote and when the remote is of another class, so callers test the
// result before use.
CKorvoRemote* CMorvaneParser::Front() const { return dynamic_cast<CKorvoRemote*>(m_pRemote); }

// Sends the pending change set at once instead of leaving it to the caller of the parser; getTest,
// setLongtest and Calculated need the outcome before they can answer. Without a remote it yields
// error 32, so a result without error also means m_pRemote is not null.
CError CMorvaneParser::CommitNow() { return m_pRemote != nullptr ? m_pRemote->sendParameter() : CError(32, 0, 0); }

// A get without its index word is refused like a short set: no data words a client could take
// for values.
bool CMorvaneParser::IndexOf(const typKOS_MSG_MEM_REF* pReq, typKOS_MSG_MEM_REF* pReply, int16_t* pIndex) {
  // NeedWords has recorded the error by now. The caller has already reserved its data reply, and
  // ReserveStdMsg releases that one and puts an empty one in its place.
  if (!NeedWords(pReq, 1)) {
    ReserveStdMsg(pReply);
    return false;
  }
  // The whole index word is echoed in word 0, which is why indexed replies start their values at
  // word 1. Only the low 16 bits are used as the index: 0x00010002 is echoed unchanged but selects
  // element 2.
  Put(pReply, 0, Word(pReq, 0));
  *pIndex = Low(Word(pReq, 0));
  // By now pReply holds the echo, so the caller must not reserve again or the echo is lost.
  return true;
}

// ---- front of the dispatch ----------------------------------------------------------------------

void CMorvaneParser::Parse(KZ_HARGS) {
  // Objects 0 and 1 are answered here and do not reach the table; everything else ends in the base
  // class Parse below.
  const uint32_t ulObject = pHdr->w[kHdObject];
  if (ulObject == 1) {
    ReserveStdMsg(pReply);
    return;
  }
  if (ulObject == 0) {
    if (Group(pHdr) == 0) {
      ReserveData(pReply, 4);
      return;
    }
    // 24 words: the timestamp goes to words 1 and 2, the version to word 3 and the 80-byte text to
    // words 4 to 23, so 16 + 80 = 96.
    ReserveData(pReply, 96);
    bigtime t{};
    exTDR_ReadTimestamp(&t);
    Put(pReply, 1, t.low);
    Put(pReply, 2, t.high);
    Put(pReply, 3, VersionWord());
    char text[80];
    IdentText(text);
    PutText(pReply, 4, 80, text);
    return;
  }
  // Only a set with group 0 is confirmed early. Other services and groups of this object go
  // straight to the base class and get their ordinary reply.
  if (ulObject == kObjBase + 86 && pHdr->w[kHdService] == 2 && Group(pHdr) == 0) {
    // The long test confirms at once; its result follows as a notification.
    typSTANDARDMESSAGEHEADER h = *pHdr;
    // The header is a copy of the request with the two ends swapped, so the confirmation goes back
    // to the sender. Object and the remaining words stay as received, which lets the client match
    // it.
    h.w[kHdDstNa] = pHdr->w[kHdSrcNa];
    h.w[kHdDstCpt] = pHdr->w[kHdSrcCpt];
    h.w[kHdSrcNa] = kNaLocal;
    h.w[kHdSrcCpt] = pHdr->w[kHdDstCpt];
    h.w[kHdGroup] = 0;
    h.w[kHdService] = 9;
    ReserveStdMsg(pReply);
    // The empty reply is released here only when sending fails. The handler setLongtest then
    // reserves a reply of its own through SetForm and drops it again.
    if (exKOS_SendMessageIntern(pReply, &h, 0, 0, 0) != 0) exKOS_ReleaseMessageMemory(pReply);
  }
  CMorvaneParserBase::Parse(pReq, pHdr, pReply);
}

// ---- several values in one message --------------------------------------------------------------

void CMorvaneParser::setRxParameters(KZ_HARGS) {
  // Reserving comes first in the set handlers so that every early return below still leaves a
  // reply behind.
  ReserveStdMsg(pReply);
  if (Group(pHdr) != 0) return dgrpSetError();
  // Checked before the first setter, so a message of 13 words changes nothing at all instead of
  // half the receiver settings.
  if (!NeedWords(pReq, 14)) return;
  auto w = [&](uint32_t i) { return Word(pReq, i); };
  CSubPara* s = Set();
  s->setXScanMode(Low(w(0)));
  s->setFrequency(w(1));
  s->setDemodulation(Low(w(2)));
  s->setBandwidthVal(static_cast<int32_t>(w(3)));
  // Attenuation takes two words: word 8 is the value and word 7 the flag. Words 7 = 0 and 8 = 20
  // call setAtt(20, false).
  s->setAtt(Low(w(8)), w(7) != 0);
  s->setAfc(Low(w(6)));
  s->setThreshold(Low(w(5)));
  s->setThresholdToggle(Low(w(4)));
  s->setRfMode(Low(w(9)));
  s->setGainToggle(Low(w(10)));
  s->setGain(Low(w(11)));
  s->setLevelIndicator(Low(w(12)));
  s->setVolume(Low(w(13)));
}

void CMorvaneParser::getRxParameters(KZ_HARGS) {
  // 14 words of 4 bytes, in the same layout setRxParameters reads, so a reply can be sent back as
  // a set.
  ReserveData(pReply, 56);
  if (Group(pHdr) != 0) return dgrpSetError();
  CSubDaCo* d = Dc();
  bool bAttOn = false;
  // Must run before the array is built, because the call also fills bAttOn, which becomes word 7.
  const int16_t sAtt = d->getAtt(&bAttOn);
  const uint32_t words[14] = {Wide(d->getXScanMode()),  d->getFrequency(),          Wide(d->getDemodulation()),
                              Wide(d->getBandwidthVal()), Wide(d->getThresholdToggle()), Wide(d->getThreshold()),
                              Wide(d->getAfc()),         bAttOn ? 1u : 0u,            Wide(sAtt),
                              Wide(d->getRfMode()),      Wide(d->getGainToggle()),    Wide(d->getGain()),
                              Wide(d->getLevelIndicator()), Wide(d->getVolume())};
  for (uint32_t i = 0; i < 14; ++i) Put(pReply, i, words[i]);
}

// Shared body for three consecutive frequency words, with the setters passed as member pointers.
// They run in the order start, stop, step; their return values are dropped, so a refused start
// does not keep the other two from being tried.
void CMorvaneParser::SetRange(KZ_HARGS, int32_t (CSubPara::*pStart)(const uint32_t&),
                              int32_t (CSubPara::*pStop)(const uint32_t&), int32_t (CSubPara::*pStep)(const uint32_t&)) {
  ReserveStdMsg(pReply);
  if (Group(pHdr) != 0) return dgrpSetError();
  if (!NeedWords(pReq, 3)) return;
  (Set()->*pStart)(Word(pReq, 0));
  (Set()->*pStop)(Word(pReq, 1));
  (Set()->*pStep)(Word(pReq, 2));
}

void CMorvaneParser::setFSCAN_FREQUENCY_STORE(KZ_HARGS) {
  // The order of the pointers is the order of the words in the message, and
  // getFSCAN_FREQUENCY_STORE answers in the same order.
  SetRange(pReq, pHdr, pReply, &CSubPara::setFScanFreqStart, &CSubPara::setFScanFreqStop, &CSubPara::setFScanFreqStep);
}

void CMorvaneParser::getFSCAN_FREQUENCY_STORE(KZ_HARGS) {
  // Three words, for start, stop and step. The reply is reserved before the group check, so a
  // wrong group leaves these words unfilled and records the error.
  ReserveData(pReply, 12);
  if (Group(pHdr) != 0) return dgrpSetError();
  Put(pReply, 0, Dc()->getFScanFreqStart());
  Put(pReply, 1, Dc()->getFScanFreqStop());
  Put(pReply, 2, Dc()->getFScanFreqStep());
}

void CMorvaneParser::setPSCAN_FREQUENCY_STORE(KZ_HARGS) {
  ReserveStdMsg(pReply);
  if (Group(pHdr) != 0) return dgrpSetError();
  if (!NeedWords(pReq, 3)) return;
  Set()->setPScanFreqStart(Word(pReq, 0));
  Set()->setPScanFreqStop(Word(pReq, 1));
  // The step goes in as a signed 32-bit value, while SetRange hands uint32_t to all three setters;
  // hence the body is written out here.
  Set()->setPScanStepVal(static_cast<int32_t>(Word(pReq, 2)));
}

void CMorvaneParser::getPSCAN_FREQUENCY_STORE(KZ_HARGS) {
  ReserveData(pReply, 12);
  if (Group(pHdr) != 0) return dgrpSetError();
  Put(pReply, 0, Dc()->getPScanFreqStart());
  Put(pReply, 1, Dc()->getPScanFreqStop());
  Put(pReply, 2, Wide(Dc()->getPScanStepVal()));
}

void CMorvaneParser::setLanConfiguration(KZ_HARGS) {
  ReserveStdMsg(pReply);
  if (Group(pHdr) != 0) return dgrpSetError();
  // Word order in the message is gateway, address, port, subnet mask, which differs from the order
  // in which the setters run below.
  if (!NeedWords(pReq, 4)) return;
  // Splits the word into octets from the top: 0x01020304 gives 1 for i = 0 (shift 24), then 2, 3
  // and 4 (shift 0). The shift binds tighter than the mask, so no brackets are needed.
  for (int16_t i = 0; i < 4; ++i) Set()->setLanAddress(static_cast<int16_t>(Word(pReq, 1) >> (24 - 8 * i) & 0xFF), i);
  for (int16_t i = 0; i < 4; ++i)
    Set()->setLanSubnetmask(static_cast<int16_t>(Word(pReq, 3) >> (24 - 8 * i) & 0xFF), i);
  for (int16_t i = 0; i < 4; ++i) Set()->setLanGateway(static_cast<int16_t>(Word(pReq, 0) >> (24 - 8 * i) & 0xFF), i);
  // Only the low 16 bits count as the port: 65537 would arrive as 1.
  Set()->setLanPort(static_cast<uint16_t>(Word(pReq, 2)));
}

void CMorvaneParser::getLanConfiguration(KZ_HARGS) {
  ReserveData(pReply, 16);
  if (Group(pHdr) != 0) return dgrpSetError();
  // Inverse of the split in setLanConfiguration: octets 1, 2, 3, 4 build up to 0x01020304. The
  // getter returns a signed 16-bit value, and the mask keeps a negative one from spilling its sign
  // bits into the octets already collected.
  auto octets = [&](int16_t (CSubDaCo::*pGet)(int16_t, CError*)) {
    uint32_t w = 0;
    for (int16_t i = 0; i < 4; ++i) {
      CError e;
      w = w * 256 + (static_cast<uint32_t>((Dc()->*pGet)(i, &e)) & 0xFF);
    }
    return w;
  };
  Put(pReply, 0, octets(&CSubDaCo::getLanGateway));
  Put(pReply, 1, octets(&CSubDaCo::getLanAddress));
  Put(pReply, 2, Dc()->getLanPort());
  // The mask goes to word 3, behind the port, to match the layout the set handler reads.
  Put(pReply, 3, octets(&CSubDaCo::getLanSubnetmask));
}

// ---- memory channels ----------------------------------------------------------------------------

void CMorvaneParser::setChannel(KZ_HARGS) {
  ReserveStdMsg(pReply);
  if (Group(pHdr) != 0) return dgrpSetError();
  // One index word and eleven words of channel data, the same layout getChannel sends.
  if (!NeedWords(pReq, 12)) return;
  auto w = [&](uint32_t i) { return Word(pReq, i); };
  kzt::CMemPacked rec;
  // Two flags are folded into one status: word 1 adds 2 and word 2 adds 1. Both set give 3, only
  // word 2 gives 1, neither gives 0.
  const int16_t sStatus = static_cast<int16_t>((w(1) != 0 ? 2 : 0) + (w(2) != 0 ? 1 : 0));
  // The arguments do not follow the message order: words 6 to 11 go in nearly backwards. Check any
  // change against the getters listed in getChannel, where each field stands at its own word.
  rec.SetFields(0, 1, w(3), Low(w(4)), static_cast<int32_t>(w(5)), Low(w(11)), w(10), Low(w(9)), Low(w(7)), Low(w(6)),
                Low(w(8)), sStatus);
  Set()->setChannel(rec, Low(w(0)));
}

void CMorvaneParser::getChannel(KZ_HARGS) {
  // The echoed index plus eleven values, 12 * 4 bytes.
  ReserveData(pReply, 48);
  if (Group(pHdr) != 0) return dgrpSetError();
  int16_t sIndex = 0;
  if (!IndexOf(pReq, pReply, &sIndex)) return;
  CError e;
  const kzt::CMemPacked rec = Dc()->getChannel(sIndex, &e);
  // A failed read leaves the echoed index as the only word written here; the client learns the
  // reason from the recorded error.
  if (e.IsError()) return Record(e);
  // Statuses 1 and 3 are those with the low bit from word 2 of setChannel, so this gives that flag
  // back. The first flag comes from IsEmpty and not from the status.
  const int16_t s = rec.GetStatus();
  const uint32_t words[11] = {rec.IsEmpty() ? 0u : 1u, (s == 1 || s == 3) ? 1u : 0u, static_cast<uint32_t>(rec.GetFreq()),
                              Wide(rec.GetMod()),  Wide(rec.GetBw()), Wide(rec.GetThresToggle()),
                              Wide(rec.GetThresVal()), Wide(rec.GetAnt()), Wide(rec.GetAfc()), rec.GetAttManual(),
                              Wide(rec.GetAtt())};
  // Shifted by one because IndexOf has already filled word 0.
  for (uint32_t i = 0; i < 11; ++i) Put(pReply, i + 1, words[i]);
}

void CMorvaneParser::setChannelFunction(KZ_HARGS) {
  ReserveStdMsg(pReply);
  if (Group(pHdr) != 0) return dgrpSetError();
  // All three words are required, also for a function that might need fewer operands; each one is
  // cut to its signed low half.
  if (!NeedWords(pReq, 3)) return;
  kzt::MEMFCT_S f;
  f.m_nFunction = Low(Word(pReq, 0));
  f.m_nFirst = Low(Word(pReq, 1));
  f.m_nSecond = Low(Word(pReq, 2));
  Set()->setChannelFunction(f);
}

// ---- values with a special state or an on flag ----------------------------------------------------

void CMorvaneParser::SetSpecial(KZ_HARGS, int32_t (CSubPara::*pSet)(const kzt::CParShort&)) {
  // Takes a value word and a flag word. With the flag set the value word is ignored and the setter
  // gets the fixed pair value 1, state 1: {250, 1} becomes (1, 1), while {250, 0} becomes (250,
  // 0).
  ReserveStdMsg(pReply);
  if (Group(pHdr) != 0) return dgrpSetError();
  if (!NeedWords(pReq, 2)) return;
  kzt::CParShort v;
  if (Word(pReq, 1) != 0) v = kzt::CParShort(1, 1);
  else v = kzt::CParShort(Low(Word(pReq, 0)), 0);
  (Set()->*pSet)(v);
}

// For getters that report the special state through a bool. The function pointer takes the whole
// container, so a captureless lambda can wrap a getter picked by its bool* parameter. In the
// special state the value word is sent as 0.
void CMorvaneParser::GetSpecialFlag(KZ_HARGS, int16_t (*pGet)(CDataContainer&, bool*)) {
  ReserveData(pReply, 8);
  if (Group(pHdr) != 0) return dgrpSetError();
  bool bSpecial = false;
  const int16_t v = pGet(*m_pDataContainer, &bSpecial);
  Put(pReply, 0, bSpecial ? 0u : Wide(v));
  Put(pReply, 1, bSpecial ? 1u : 0u);
}

// For getters that return value and state in one object. Unlike GetSpecialFlag it sends the value
// as stored even in the special state; only state 1 raises the flag word.
void CMorvaneParser::GetSpecialState(KZ_HARGS, kzt::CParShort (CSubDaCo::*pGet)()) {
  ReserveData(pReply, 8);
  if (Group(pHdr) != 0) return dgrpSetError();
  const kzt::CParShort v = (Dc()->*pGet)();
  Put(pReply, 0, Wide(v.GetValue()));
  Put(pReply, 1, v.GetState() == 1 ? 1u : 0u);
}

// Generates a set and get pair for one stem. The setter is common to both macros; they differ only
// in how the getter tells the special state, so pick the macro by the getter's signature.
#define KZ_SPECIAL_FLAG(Stem)                                                                        \
  void CMorvaneParser::set##Stem(KZ_HARGS) { SetSpecial(pReq, pHdr, pReply, &CSubPara::set##Stem); } \
  void CMorvaneParser::get##Stem(KZ_HARGS) {                                                         \
    GetSpecialFlag(pReq, pHdr, pReply, [](CDataContainer& d, bool* p) { return d.get##Stem(p); });   \
  }
// The getter fits the member pointer of GetSpecialState directly, so no lambda is needed here.
#define KZ_SPECIAL_STATE(Stem)                                                                       \
  void CMorvaneParser::set##Stem(KZ_HARGS) { SetSpecial(pReq, pHdr, pReply, &CSubPara::set##Stem); } \
  void CMorvaneParser::get##Stem(KZ_HARGS) { GetSpecialState(pReq, pHdr, pReply, &CSubDaCo::get##Stem); }
// Each stem must have a setter taking a CParShort and a getter of the matching kind, otherwise the
// expansion does not compile.
KZ_SPECIAL_FLAG(MScanCycleCount)
KZ_SPECIAL_FLAG(MScanTDwell)
KZ_SPECIAL_FLAG(FScanCycleCount)
KZ_SPECIAL_FLAG(FScanTDwell)
KZ_SPECIAL_STATE(PScanCycleCount)
KZ_SPECIAL_STATE(WBMScanCycleCount)
#undef KZ_SPECIAL_FLAG
#undef KZ_SPECIAL_STATE

template <class T>
void CMorvaneParser::SetOnOff(KZ_HARGS, int32_t (CSubPara::*pSet)(const T&, bool)) {
  // Both words are passed on: unlike SetSpecial, the value reaches the setter even when the flag
  // word is 0, so a value can be stored while switched off.
  ReserveStdMsg(pReply);
  if (Group(pHdr) != 0) return dgrpSetError();
  if (!NeedWords(pReq, 2)) return;
  const uint32_t w = Word(pReq, 0);
  // A 16-bit type takes the low half of the word with its sign, so 0x0000FFFE becomes -2 for
  // int16_t. Wider types take the word as it is.
  const T v = sizeof(T) == 2 ? static_cast<T>(Low(w)) : static_cast<T>(w);
  (Set()->*pSet)(v, Word(pReq, 1) != 0);
}

// Counterpart of SetOnOff with the same two words. The getter fills bOn while it returns the
// value, so it has to run before word 1 is written.
template <class T>
void CMorvaneParser::GetOnOff(KZ_HARGS, T (CSubDaCo::*pGet)(bool*)) {
  ReserveData(pReply, 8);
  if (Group(pHdr) != 0) return dgrpSetError();
  bool bOn = false;
  const T v = (Dc()->*pGet)(&bOn);
  Put(pReply, 0, Wide(v));
  Put(pReply, 1, bOn ? 1u : 0u);
}

// The template type is not named: it is deduced from the parameter type of set##Stem and the
// return type of get##Stem. A setter with other parameters than (const T&, bool) does not match.
#define KZ_ONOFF(Stem)                                                                             \
  void CMorvaneParser::set##Stem(KZ_HARGS) { SetOnOff(pReq, pHdr, pReply, &CSubPara::set##Stem); } \
  void CMorvaneParser::get##Stem(KZ_HARGS) { GetOnOff(pReq, pHdr, pReply, &CSubDaCo::get##Stem); }
KZ_ONOFF(Att)
KZ_ONOFF(MScanTNosig)
KZ_ONOFF(FScanTNosig)
KZ_ONOFF(GlobalMeasureTime)
KZ_ONOFF(IFPrefilterMode)
#undef KZ_ONOFF

// ---- report addresses -----------------------------------------------------------------------------

void CMorvaneParser::SetAddress(KZ_HARGS, int32_t (CSubPara::*pSet)(const MORVANE_ADDR_TYPE&)) {
  // Both halves of the address have to be present, so a short message cannot store half an
  // address.
  ReserveStdMsg(pReply);
  if (Group(pHdr) != 0) return dgrpSetError();
  if (!NeedWords(pReq, 2)) return;
  (Set()->*pSet)(MORVANE_ADDR_TYPE(Word(pReq, 0), Word(pReq, 1)));
}

// Reads the address once into a local, so both words come from the same read.
void CMorvaneParser::GetAddress(KZ_HARGS, MORVANE_ADDR_TYPE (CSubDaCo::*pGet)()) {
  ReserveData(pReply, 8);
  if (Group(pHdr) != 0) return dgrpSetError();
  const MORVANE_ADDR_TYPE a = (Dc()->*pGet)();
  Put(pReply, 0, a.GetNA());
  Put(pReply, 1, a.GetCpt());
}

// Works only for stems whose setter takes and whose getter returns a MORVANE_ADDR_TYPE.
#define KZ_ADDRESS(Stem)                                                                            \
  void CMorvaneParser::set##Stem(KZ_HARGS) { SetAddress(pReq, pHdr, pReply, &CSubPara::set##Stem); } \
  void CMorvaneParser::get##Stem(KZ_HARGS) { GetAddress(pReq, pHdr, pReply, &CSubDaCo::get##Stem); }
KZ_ADDRESS(ScanEventAddress)
KZ_ADDRESS(AudioVxiState)
KZ_ADDRESS(IqVxiState)
KZ_ADDRESS(ScanVxiState)
KZ_ADDRESS(ErrorStateAddress)
KZ_ADDRESS(IFPanVxiState)
#undef KZ_ADDRESS

// ---- actions --------------------------------------------------------------------------------------

void CMorvaneParser::ActionPut(KZ_HARGS, int32_t (CSubPara::*pSet)(const int16_t&), int16_t sValue) {
  // Actions carry no value of their own: request data and group are not looked at, and the handler
  // supplies the constant that selects the function.
  ReserveStdMsg(pReply);
  (Set()->*pSet)(sValue);
}

// Start and continue share one parameter and differ only in the value, 0 here and 1 for continue.
void CMorvaneParser::actionINITIATE_START(KZ_HARGS) { ActionPut(pReq, pHdr, pReply, &CSubPara::setInitiate, 0); }
void CMorvaneParser::actionINITIATE_CONTINUE(KZ_HARGS) { ActionPut(pReq, pHdr, pReply, &CSubPara::setInitiate, 1); }
// The three suppress actions likewise share setFScanSuppFct: 0 suppresses, 1 sorts and 2 clears
// the table.
void CMorvaneParser::actionSUPPRESS_FREQUENCY(KZ_HARGS) { ActionPut(pReq, pHdr, pReply, &CSubPara::setFScanSuppFct, 0); }
void CMorvaneParser::actionCLEAR_SUPPRESS_TABLE(KZ_HARGS) {
  ActionPut(pReq, pHdr, pReply, &CSubPara::setFScanSuppFct, 2);
}
void CMorvaneParser::actionSORT_SUPPRESS_TABLE(KZ_HARGS) { ActionPut(pReq, pHdr, pReply, &CSubPara::setFScanSuppFct, 1); }

// ---- suppression lists ----------------------------------------------------------------------------

void CMorvaneParser::SetSupp(KZ_HARGS, int32_t (CSubPara::*pSet)(const uint32_t&, int16_t)) {
  ReserveStdMsg(pReply);
  if (Group(pHdr) != 0) return dgrpSetError();
  // May be read before the length check, since Word gives 0 for a word that is not there.
  const uint32_t n = Word(pReq, 0);
  // The count word plus n frequencies; compared without multiplying, so no count wraps.
  if (Words(pReq) < 1 || n > Words(pReq) - 1) return Record(kErrSuppIndex);
  // Entries are stored one by one and stay in the change set when a later one fails. With a count
  // of 101 the entries 0 to 99 are stored, then i = 100 records error 35 and returns.
  for (uint32_t i = 0; i < n; ++i) {
    if (i >= kSuppEntries) return Record(CError(35, 3, 0));
    (Set()->*pSet)(Word(pReq, 1 + i), static_cast<int16_t>(i));
    // Stops at the first refused frequency. It also stops at once if an error was already pending
    // before this message.
    if (Failed()) return;
  }
  // A set replaces the whole list: after 3 frequencies the entries 3 to 99 are written as 0, so
  // nothing of a longer earlier list remains.
  for (uint32_t i = n; i < kSuppEntries; ++i) (Set()->*pSet)(0, static_cast<int16_t>(i));
}

// Start and stop frequencies are separate objects on the wire but come in pairs from the list, so
// each get reads both and sends the half chosen by bStart. The reply has a fixed length, with
// unused entries included.
void CMorvaneParser::GetSupp(KZ_HARGS, bool bStart) {
  ReserveData(pReply, 4 + 4 * kSuppEntries);
  if (Group(pHdr) != 0) return dgrpSetError();
  // The list belongs to this handler once returned and is deleted at the end; a null list skips
  // the loop, and delete accepts null.
  SuppList* pList = m_pDataContainer->getSuppList();
  Put(pReply, 0, kSuppEntries);
  for (uint32_t i = 0; pList != nullptr && i < kSuppEntries; ++i) {
    uint32_t ulStart = 0, ulStop = 0;
    pList->getFreqsAt(static_cast<int16_t>(i), ulStart, ulStop);
    Put(pReply, 1 + i, bStart ? ulStart : ulStop);
  }
  delete pList;
}

void CMorvaneParser::setFScanSuppFreqStart(KZ_HARGS) { SetSupp(pReq, pHdr, pReply, &CSubPara::setFScanSuppFreqStart); }
void CMorvaneParser::setFScanSuppFreqStop(KZ_HARGS) { SetSupp(pReq, pHdr, pReply, &CSubPara::setFScanSuppFreqStop); }
void CMorvaneParser::getFScanSuppFreqStart(KZ_HARGS) { GetSupp(pReq, pHdr, pReply, true); }
void CMorvaneParser::getFScanSuppFreqStop(KZ_HARGS) { GetSupp(pReq, pHdr, pReply, false); }

// ---- receive-state transition matrix --------------------------------------------------------------

void CMorvaneParser::setSCAN_EVENT_CONFIG(KZ_HARGS) {
  ReserveStdMsg(pReply);
  if (Group(pHdr) != 0) return dgrpSetError();
  const uint32_t n = Word(pReq, 0);
  // A count word is followed by two words per transition. Dividing the available words instead of
  // doubling n avoids a wrap: 7 words allow (7 - 1) / 2 = 3 pairs. The first test keeps Words - 1
  // from wrapping on an empty message.
  if (Words(pReq) < 1 || n > (Words(pReq) - 1) / 2) return Record(kErrShortData);
  // The matrix is built aside and handed on only when complete, so a bad pair leaves the one in
  // use untouched. Until then this method owns it and every exit has to delete it.
  auto* pMatrix = new CRxStateMatrix;
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t from = static_cast<uint16_t>(Word(pReq, 1 + 2 * i));
    const uint16_t to = static_cast<uint16_t>(Word(pReq, 2 + 2 * i));
    // States run from 0 to 4, and the check comes before the index is formed. Row is the target
    // and column the source: from 1 to 3 lands in entry 3 * 5 + 1 = 16.
    if (from > 4 || to > 4) {
      delete pMatrix;
      return Record(kErrIndex);
    }
    pMatrix->m_aEntry[to * 5 + from] = 1;
  }
  if (CKorvoRemote* pFront = Front()) pFront->setRxStateMatrix(pMatrix);
  else delete pMatrix;
}

void CMorvaneParser::getSCAN_EVENT_CONFIG(KZ_HARGS) {
  // Works on a local copy, so the count that sizes the reply and the pairs written later agree.
  // Without a front object the matrix stays as constructed.
  CRxStateMatrix m;
  if (CKorvoRemote* pFront = Front()) std::memcpy(m.m_aEntry, pFront->getRxStateMatrix().m_aEntry, sizeof m.m_aEntry);
  uint32_t n = 0;
  // Counts the set entries first because the reply length depends on them: 3 transitions need 4 +
  // 8 * 3 = 28 bytes.
  for (uint32_t e : m.m_aEntry) n += e != 0;
  ReserveData(pReply, 4 + 8 * n);
  if (Group(pHdr) != 0) return dgrpSetError();
  Put(pReply, 0, n);
  uint32_t k = 0;
  // Walks source before target although the matrix is stored by target, so the pairs are sent
  // sorted by source state.
  for (uint32_t from = 0; from < 5; ++from)
    for (uint32_t to = 0; to < 5; ++to)
      if (m.m_aEntry[to * 5 + from] != 0) {
        Put(pReply, 1 + 2 * k, from);
        Put(pReply, 2 + 2 * k, to);
        ++k;
      }
}

// ---- module texts and data ------------------------------------------------------------------------

void CMorvaneParser::getModuleText(KZ_HARGS) {
  // One index word plus 20 bytes of text.
  ReserveData(pReply, 24);
  if (Group(pHdr) != 0) return dgrpSetError();
  int16_t sIndex = 0;
  if (!IndexOf(pReq, pReply, &sIndex)) return;
  CError e;
  const DB_STRING t = Dc()->getModuleText(sIndex, &e);
  char text[kTextChars + 1];
  // After a failed read an empty text is packed, so the text field is filled in either case and
  // the error is recorded beside it.
  Cut(text, e.IsError() ? "" : t.c_str());
  if (e.IsError()) Record(e);
  PutText(pReply, 1, 20, text);
}

void CMorvaneParser::getConfSwVersion(KZ_HARGS) {
  // The text field is 320 bytes wide, though Cut passes on at most 100 characters of it.
  ReserveData(pReply, 324);
  if (Group(pHdr) != 0) return dgrpSetError();
  int16_t sIndex = 0;
  if (!IndexOf(pReq, pReply, &sIndex)) return;
  CError e;
  const DB_STRING t = Dc()->getConfSwVersion(sIndex, &e);
  char text[kTextChars + 1];
  Cut(text, e.IsError() ? "" : t.c_str());
  if (e.IsError()) Record(e);
  PutText(pReply, 1, 320, text);
}

void CMorvaneParser::getSerialNumber(KZ_HARGS) {
  // There is one serial number and so no index: the text starts at word 0, and the length is 4
  // bytes less than in getConfSwVersion.
  ReserveData(pReply, 320);
  if (Group(pHdr) != 0) return dgrpSetError();
  char text[kTextChars + 1];
  // Cut copies the characters within this statement, so a string returned by value may end right
  // after it.
  Cut(text, Dc()->getSerialNumber().c_str());
  PutText(pReply, 0, 320, text);
}

void CMorvaneParser::getModuleStatus(KZ_HARGS) {
  ReserveData(pReply, 8);
  if (Group(pHdr) != 0) return dgrpSetError();
  int16_t sIndex = 0;
  if (!IndexOf(pReq, pReply, &sIndex)) return;
  CError e;
  const int16_t s = Dc()->getModuleStatus(sIndex, &e);
  // The status word is written even after an error; a client has to look at the recorded error
  // before it uses the value.
  if (e.IsError()) Record(e);
  Put(pReply, 1, Wide(s));
}

void CMorvaneParser::getModuleInfo(KZ_HARGS) {
  // Index, six numbers and 20 bytes of text: the text starts at word 7, and 28 + 20 = 48.
  ReserveData(pReply, 48);
  if (Group(pHdr) != 0) return dgrpSetError();
  int16_t sIndex = 0;
  if (!IndexOf(pReq, pReply, &sIndex)) return;
  CError e;
  const kzt::CModuleInfo m = Dc()->getModuleInfo(sIndex, &e);
  if (e.IsError()) {
    Record(e);
    // Fills the text field with an empty text; the six number words are not written on this path.
    PutText(pReply, 7, 20, "");
    return;
  }
  const uint32_t words[6] = {m.m_nNumber1, m.m_nNumber2, m.m_nNumber3, m.m_nNumber4, m.m_nNumber5, m.m_nNumber6};
  for (uint32_t i = 0; i < 6; ++i) Put(pReply, 1 + i, words[i]);
  // One zero byte more than the longest text, because only TextLength bytes are copied and PutText
  // expects a terminated string.
  char text[kzt::CModuleInfo::TEXT_LEN + 1] = {};
  std::memcpy(text, m.m_acText, m.TextLength());
  PutText(pReply, 7, 20, text);
}

void CMorvaneParser::getTEST_POINT(KZ_HARGS) {
  // A record is one flag word, five words of name (20 bytes), lower limit, upper limit and
  // attribute: 1 + 5 + 3 = 9.
  constexpr uint32_t kRecordWords = 9;
  // Reserved for the largest number of entries, since the real one is known only after reading.
  // The 7 leading words are index, five words of module text and the count.
  ReserveData(pReply, 4 * (7 + kRecordWords * kzt::TestPoints::MAX_ENTRIES));
  if (Group(pHdr) != 0) return dgrpSetError();
  int16_t sIndex = 0;
  if (!IndexOf(pReq, pReply, &sIndex)) return;
  CError e;
  const DB_STRING t = Dc()->getModuleText(sIndex, &e);
  if (e.IsError()) {
    Record(e);
    PutText(pReply, 1, 20, "");
    return;
  }
  char text[kTextChars + 1];
  Cut(text, t.c_str());
  PutText(pReply, 1, 20, text);
  // The error object is free of errors here, as the failed case returned above. A failure of this
  // read keeps the loop from starting, and the count is sent as 0.
  const kzt::TestPoints tp = Dc()->getTestPointData(sIndex, &e);
  uint32_t k = 0;
  for (int16_t j = 0; !e.IsError() && j < tp.GetCount(); ++j) {
    const TESTPOINT_ENTRY* p = tp.Entry(j);
    if (p == nullptr) break;
    // Records follow each other without gaps from word 7, so the third one (k = 2) starts at word
    // 25.
    const uint32_t at = 7 + kRecordWords * k;
    // The stored name may fill its field without a terminator. The local buffer is larger and
    // zeroed, so the copy is terminated whatever the field holds.
    char name[sizeof p->m_szName + 1] = {};
    std::memcpy(name, p->m_szName, sizeof p->m_szName - 1);
    Put(pReply, at, p->m_nLimitFlag);
    PutText(pReply, at + 1, 20, name);
    Put(pReply, at + 6, Wide(p->m_nLower));
    Put(pReply, at + 7, Wide(p->m_nUpper));
    // Cast to signed first, so that Wide extends the sign of the 16-bit attribute: 0xFFFF is sent
    // as 0xFFFFFFFF.
    Put(pReply, at + 8, Wide(static_cast<int16_t>(p->m_nAttr16)));
    ++k;
  }
  // Written last because a null entry ends the loop early; k counts the records really sent, not
  // what GetCount promised.
  Put(pReply, 6, k);
}

// ---- self tests -----------------------------------------------------------------------------------

void CMorvaneParser::getTest(KZ_HARGS) {
  ReserveData(pReply, 8);
  if (Group(pHdr) != 0) return dgrpSetError();
  int16_t sIndex = 0;
  if (!IndexOf(pReq, pReply, &sIndex)) return;
  // This get has a side effect: it puts the test into the change set, commits it and then reads
  // the result. It blocks the reply until the commit returns.
  Set()->setTest(sIndex);
  // A refused index must not be committed; the reply then carries only the echoed index.
  if (Failed()) return;
  const CError e = CommitNow();
  if (e.IsError()) {
    // A commit that fails is reported as result 1 in addition to the recorded error.
    Put(pReply, 1, 1);
    Record(e);
    return;
  }
  Put(pReply, 1, Wide(m_pRemote->GetTestresult()));
}

void CMorvaneParser::setLongtest(KZ_HARGS) {
  // The group limit 0 means SetForm uses only the setter, so the four null pointers are not
  // reached.
  SetForm(pReq, pHdr, pReply, 0, &CSubPara::setLongtest, nullptr, nullptr, nullptr, nullptr);
  // Parse has already sent the confirmation for a group 0 set, so the reply SetForm reserved is
  // given back here.
  exKOS_ReleaseMessageMemory(pReply);
  if (Failed()) return;
  typKOS_MSG_MEM_REF note{};
  // The notification is reserved before the commit: without memory to report a result the test is
  // not started.
  if (exKOS_ReserveMessageMemory(&note, 4, 0, 0) != 0) return;
  const CError e = CommitNow();
  // The condition also protects the pointer, since CommitNow without a remote returns an error and
  // GetTestresult is then not called.
  KOS_Put32(note.data, e.IsError() ? 1u : Wide(m_pRemote->GetTestresult()));
  typSTANDARDMESSAGEHEADER h = *pHdr;
  h.w[kHdDstNa] = pHdr->w[kHdSrcNa];
  h.w[kHdDstCpt] = pHdr->w[kHdSrcCpt];
  h.w[kHdSrcNa] = kNaLocal;
  h.w[kHdSrcCpt] = pHdr->w[kHdDstCpt];
  h.w[kHdObject] = kObjTestresult;
  // In this notification the group word carries the error of the commit, not a group.
  h.w[kHdGroup] = KorvoErrorWord(e);
  h.w[kHdService] = 6;
  if (exKOS_SendMessageIntern(&note, &h, 0, 0, 0) != 0) exKOS_ReleaseMessageMemory(&note);
  if (e.IsError()) Record(e);
}

// ---- measured values with a validity marker --------------------------------------------------------

void CMorvaneParser::GetMarked(KZ_HARGS, bool bIndexed, uint32_t ulMarker,
                               int32_t (*pRead)(CSubDaCo&, int16_t, CError*),
                               int16_t (*pDisplay)(CSubDaCo&, int16_t, CError*)) {
  // Shared read for values that may be invalid at the moment. An indexed object has the echoed
  // index in front, so its value moves from word 0 to word 1.
  ReserveData(pReply, bIndexed ? 8 : 4);
  if (Group(pHdr) != 0) return dgrpSetError();
  int16_t sIndex = 0;
  if (bIndexed && !IndexOf(pReq, pReply, &sIndex)) return;
  const uint32_t at = bIndexed ? 1 : 0;
  CError e;
  // The value is written first and replaced by the marker unless the display state is 2. For
  // getLevel with state 0 the client therefore sees 1999 instead of the last level.
  Put(pReply, at, Wide(pRead(*Dc(), sIndex, &e)));
  if (e.IsError()) return Record(e);
  if (pDisplay(*Dc(), sIndex, &e) != 2) Put(pReply, at, ulMarker);
}

// Values without an index ignore the last two lambda parameters, so their error object stays unset
// and the error exit is not taken.
void CMorvaneParser::getTuning(KZ_HARGS) {
  GetMarked(pReq, pHdr, pReply, false, 9999999, [](CSubDaCo& d, int16_t, CError*) { return d.getTuning(); },
            [](CSubDaCo& d, int16_t, CError*) { return d.getTuningValDisplay(); });
}
void CMorvaneParser::getLevel(KZ_HARGS) {
  // The explicit int32_t is needed: a lambda converts only to a function pointer with exactly its
  // own return type.
  GetMarked(pReq, pHdr, pReply, false, 1999, [](CSubDaCo& d, int16_t, CError*) { return int32_t(d.getLevel()); },
            [](CSubDaCo& d, int16_t, CError*) { return d.getLevelValDisplay(); });
}
void CMorvaneParser::getConfPhaseDev(KZ_HARGS) {
  GetMarked(pReq, pHdr, pReply, false, 32766, [](CSubDaCo& d, int16_t, CError*) { return d.getConfPhaseDev(); },
            [](CSubDaCo& d, int16_t, CError*) { return d.getConfPhaseDevDisplay(); });
}
void CMorvaneParser::getConfBwMeasValue(KZ_HARGS) {
  GetMarked(pReq, pHdr, pReply, false, 0x7FFFFFFE, [](CSubDaCo& d, int16_t, CError*) { return d.getConfBwMeasValue(); },
            [](CSubDaCo& d, int16_t, CError*) { return d.getConfBwMeasValueDisplay(); });
}
// Here the index and the error object are passed through, so a bad index ends in the recorded
// error before the display state is asked.
void CMorvaneParser::getConfModDepth(KZ_HARGS) {
  GetMarked(pReq, pHdr, pReply, true, 32766,
            [](CSubDaCo& d, int16_t i, CError* e) { return int32_t(d.getConfModDepth(i, e)); },
            [](CSubDaCo& d, int16_t i, CError* e) { return d.getConfModDepthDisplay(i, e); });
}
void CMorvaneParser::getConfFreqDev(KZ_HARGS) {
  GetMarked(pReq, pHdr, pReply, true, 0x7FFFFFFE, [](CSubDaCo& d, int16_t i, CError* e) { return d.getConfFreqDev(i, e); },
            [](CSubDaCo& d, int16_t i, CError* e) { return d.getConfFreqDevDisplay(i, e); });
}

// ---- calculated values ----------------------------------------------------------------------------

void CMorvaneParser::Calculated(KZ_HARGS, void (CMorvaneParser::*pGet)(KZ_HARGS)) {
  // Writing the value 0 requests the calculation, and one request serves both antenna values. The
  // commit has to come before the read, otherwise the getter would return the previous result.
  Set()->setCalcAntIf2GainVal(0);
  const CError e = CommitNow();
  (this->*pGet)(pReq, pHdr, pReply);
  // A calculation that did not run leaves stale values: the client hears why.
  if (e.IsError()) Record(e);
}

// The plain getters only read. They are split off so that Calculated can call either one through
// the same member pointer after the commit.
void CMorvaneParser::getPlainAntIf2GainVal(KZ_HARGS) {
  GetForm(pReq, pHdr, pReply, 0, &CSubDaCo::getAntIf2GainVal, nullptr, nullptr);
}
void CMorvaneParser::getPlainAntIQAttVal(KZ_HARGS) {
  GetForm(pReq, pHdr, pReply, 0, &CSubDaCo::getAntIQAttVal, nullptr, nullptr);
}
void CMorvaneParser::getAntIf2GainVal(KZ_HARGS) { Calculated(pReq, pHdr, pReply, &CMorvaneParser::getPlainAntIf2GainVal); }
void CMorvaneParser::getAntIQAttVal(KZ_HARGS) { Calculated(pReq, pHdr, pReply, &CMorvaneParser::getPlainAntIQAttVal); }

// ---- RDS --------------------------------------------------------------------------------------------

void CMorvaneParser::getRDSData(KZ_HARGS) {
  // A count word and six pairs of flag and value: 4 + 6 * 8 = 52 bytes.
  ReserveData(pReply, 52);
  if (Group(pHdr) != 0) return dgrpSetError();
  Put(pReply, 0, 6);
  for (int16_t i = 0; i < 6; ++i) {
    CError e;
    const kzt::CParLong v = Dc()->getRDSData(i, &e);
    // The first failing element ends the loop without recording an error, while the count in word
    // 0 stays 6.
    if (e.IsError()) break;
    const bool bSpecial = v.GetState() != 0;
    Put(pReply, 1 + 2 * i, bSpecial ? 1u : 0u);
    // A state other than 0 sends flag 1 and value 0, so a special value is not mistaken for a
    // measured one.
    Put(pReply, 2 + 2 * i, bSpecial ? 0u : Wide(v.GetValue()));
  }
}

void CMorvaneParser::getRDSProgramname(KZ_HARGS) {
  // The texts of both RDS getters are packed straight from the container without Cut; the field
  // length passed to PutText is the whole reply.
  ReserveData(pReply, 12);
  if (Group(pHdr) != 0) return dgrpSetError();
  PutText(pReply, 0, 12, Dc()->getRDSProgramname().c_str());
}

void CMorvaneParser::getRDSRadiotext(KZ_HARGS) {
  ReserveData(pReply, 68);
  if (Group(pHdr) != 0) return dgrpSetError();
  PutText(pReply, 0, 68, Dc()->getRDSRadiotext().c_str());
}

void CMorvaneParser::getRDSStatistics(KZ_HARGS) {
  // A count word and 32 counters: 4 + 32 * 4 = 132 bytes.
  ReserveData(pReply, 132);
  if (Group(pHdr) != 0) return dgrpSetError();
  Put(pReply, 0, 32);
  for (int16_t i = 0; i < 32; ++i) {
    CError e;
    const uint32_t v = Dc()->getRDSStatistics(i, &e);
    if (e.IsError()) break;
    Put(pReply, 1 + i, v);
  }
}

// ---- trace settings and sensor functions --------------------------------------------------------------

void CMorvaneParser::getMTraceControl(KZ_HARGS) {
  // The setting is kept by the remote and not by the data container; without a remote the reply is
  // 0.
  ReserveData(pReply, 4);
  if (Group(pHdr) != 0) return dgrpSetError();
  Put(pReply, 0, Wide(m_pRemote != nullptr ? m_pRemote->getMTraceControl() : 0));
}

void CMorvaneParser::getIFPanTraceControl(KZ_HARGS) {
  ReserveData(pReply, 4);
  if (Group(pHdr) != 0) return dgrpSetError();
  Put(pReply, 0, Wide(m_pRemote != nullptr ? m_pRemote->getIFPanTraceControl() : 0));
}

void CMorvaneParser::setSensorFunction(KZ_HARGS) {
  ReserveStdMsg(pReply);
  if (Group(pHdr) != 0) return dgrpSetError();
  if (!NeedWords(pReq, 1)) return;
  // The request word becomes the second constructor argument, with the first fixed to 0.
  Set()->setSensorFunction(SENSFUNC_TYPE(0, Word(pReq, 0)));
}

void CMorvaneParser::getSensorFunction(KZ_HARGS) {
  ReserveData(pReply, 4);
  if (Group(pHdr) != 0) return dgrpSetError();
  // Only m_nLow is sent, as the message has room for a single word.
  Put(pReply, 0, m_pRemote != nullptr ? m_pRemote->getSensorFunction().m_nLow : 0);
}
