/*
 * Turns a request message into calls on the change set or the data container and fills the reply.
 * Parse picks a row by object number and a handler by service, then calls it through a member
 * pointer; handlers write through Set, read through Dc and report failures with Record, which
 * keeps the first error. The list objtable.def is expanded twice, once into the dispatch table and
 * once into the bodies of the regular handlers, so table and bodies stay in step. A handler must
 * reserve its reply before it fills it, because the Put helpers drop what does not fit.
 */
#include "Korvo/Remote/morvaneparser.h"

#include <cstdio>
#include <type_traits>

#include "Remote/remote.h"
#include "RxLayer/bwconv.h"
#include "database/container/datacontainer.h"
#include "database/datatypes/swversion.h"
#include "database/parameter/parameter.h"

// ---- reply and error helpers ------------------------------------------------------------------

void CMorvaneParserBase::ReserveStdMsg(typKOS_MSG_MEM_REF* pReply) { ReserveData(pReply, 0); }

void CMorvaneParserBase::ReserveData(typKOS_MSG_MEM_REF* pReply, uint32_t n) {
  // A handler that reserves twice must not lose the first buffer.
  if (pReply->buffer != nullptr) exKOS_ReleaseMessageMemory(pReply);
  // After a failed reservation both pointers are null, which turns Put and PutText into no-ops.
  // Handlers therefore need no check of their own after reserving.
  if (exKOS_ReserveMessageMemory(pReply, n, 0, 0) != 0) {
    pReply->buffer = nullptr;
    pReply->data = nullptr;
  }
}

// Word i needs 4 * (i + 1) bytes: a 56-byte reply accepts i up to 13. Anything beyond is dropped
// without an error, so a wrong reserve length shows up as missing words.
void CMorvaneParserBase::Put(typKOS_MSG_MEM_REF* pReply, uint32_t i, uint32_t v) {
  if (pReply->buffer == nullptr || pReply->data == nullptr) return;
  if (4 * (i + 1) > KOS_DataLength(pReply->buffer)) return;
  KOS_Put32(pReply->data + 4 * i, v);
}

// The position counts in words but the length in bytes. A field that does not fit as a whole is
// skipped, not shortened.
void CMorvaneParserBase::PutText(typKOS_MSG_MEM_REF* pReply, uint32_t word, uint32_t bytes, const char* text) {
  if (pReply->buffer == nullptr || pReply->data == nullptr) return;
  if (4 * word + bytes > KOS_DataLength(pReply->buffer)) return;
  uintKOS_StringToPackedString(pReply->data + 4 * word, text, bytes);
}

// Rounds down, so trailing bytes that do not make up a word are ignored: 7 bytes count as 1 word.
uint32_t CMorvaneParserBase::Words(const typKOS_MSG_MEM_REF* pReq) {
  if (pReq == nullptr || pReq->buffer == nullptr || pReq->data == nullptr) return 0;
  return KOS_DataLength(pReq->buffer) / 4;
}

// A missing word reads as 0, which cannot be told from a sent 0; call NeedWords first where that
// matters.
uint32_t CMorvaneParserBase::Word(const typKOS_MSG_MEM_REF* pReq, uint32_t i) {
  return i < Words(pReq) ? KOS_Get32(pReq->data + 4 * i) : 0;
}

uint32_t CMorvaneParserBase::Group(const typSTANDARDMESSAGEHEADER* pHdr) { return pHdr->w[kHdGroup]; }

// The first error wins, since later ones are often only its consequence. Without a change set
// there is nowhere to keep it and it is dropped.
void CMorvaneParserBase::Record(const CError& e) {
  if (m_pParameter != nullptr && !m_pParameter->getError().IsError()) m_pParameter->SetError(e);
}

// Sees errors left by the setters as well as those from Record, as both end in the change set.
bool CMorvaneParserBase::Failed() const { return m_pParameter != nullptr && m_pParameter->getError().IsError(); }

// Changes go into the change set while Dc reads the current data, so a value just set is not
// necessarily what a getter returns before the commit.
CSubPara* CMorvaneParserBase::Set() const { return m_pParameter; }
CSubDaCo* CMorvaneParserBase::Dc() const { return m_pDataContainer; }

bool CMorvaneParserBase::NeedWords(const typKOS_MSG_MEM_REF* pReq, uint32_t n) {
  if (Words(pReq) >= n) return true;
  Record(kErrShortData);
  return false;
}

// This and the next two fill the table slots of services an object does not offer, so the
// dispatcher needs no special case for them.
void CMorvaneParserBase::srvActionError(KZ_HARGS) {
  ReserveStdMsg(pReply);
  Record(kErrWrongService);
}
void CMorvaneParserBase::srvGetError(KZ_HARGS) {
  ReserveStdMsg(pReply);
  Record(kErrWrongService);
}
void CMorvaneParserBase::srvSetError(KZ_HARGS) {
  ReserveStdMsg(pReply);
  Record(kErrWrongService);
}
// Only records: the caller must have reserved its reply already.
void CMorvaneParserBase::dgrpSetError() { Record(kErrWrongGroup); }

// ---- the table ----------------------------------------------------------------------------------

const std::array<CMorvaneParserBase::Row, kObj2MethodeLen>& CMorvaneParserBase::Obj2Methode() {
  // Built on the first call and shared by all parsers afterwards. The initialiser {} leaves null
  // pointers in rows the list does not mention, and Parse relies on that.
  static const std::array<Row, kObj2MethodeLen> table = [] {
    std::array<Row, kObj2MethodeLen> t{};
// Form X means the service is not offered, so the slot gets the matching error handler and the
// stem is unused.
#define KZ_PTR_set_X(Stem) &CMorvaneParserBase::srvSetError
#define KZ_PTR_get_X(Stem) &CMorvaneParserBase::srvGetError
#define KZ_PTR_action_X(Stem) &CMorvaneParserBase::srvActionError
// Pastes the form letter to choose the next macro: a set of form P becomes KZ_PTR_P(set, Stem) and
// from there a pointer to the member setStem.
#define KZ_PTR(kind, Form, Stem) KZ_PTR_##Form(kind, Stem)
#define KZ_PTR_X(kind, Stem) KZ_PTR_##kind##_X(Stem)
#define KZ_PTR_P(kind, Stem) &CMorvaneParserBase::kind##Stem
// For the table the other forms are all alike, a pointer to the member named after kind and stem.
// They differ only in the bodies generated at the end.
#define KZ_PTR_L KZ_PTR_P
#define KZ_PTR_S KZ_PTR_P
#define KZ_PTR_A KZ_PTR_P
#define KZ_PTR_H KZ_PTR_P
#define KZ_OBJECT(R, Stem, Set, Get, Action) \
  t[R] = Row{KZ_PTR(set, Set, Stem), KZ_PTR(get, Get, Stem), KZ_PTR(action, Action, Stem)};
#include "Korvo/Remote/objtable.def"
#undef KZ_OBJECT
#undef KZ_PTR_set_X
#undef KZ_PTR_get_X
#undef KZ_PTR_action_X
#undef KZ_PTR
#undef KZ_PTR_X
#undef KZ_PTR_P
#undef KZ_PTR_L
#undef KZ_PTR_S
#undef KZ_PTR_A
#undef KZ_PTR_H
    return t;
  }();
  return table;
}

void CMorvaneParserBase::Parse(KZ_HARGS) {
  // Unsigned on purpose: an object number below kObjBase wraps to a huge row and is refused by the
  // same test as one above the table.
  const uint32_t ulRow = pHdr->w[kHdObject] - kObjBase;
  if (ulRow >= kObj2MethodeLen) {
    ReserveStdMsg(pReply);
    Record(kErrUnknownObject);
    return;
  }
  const Row& row = Obj2Methode()[ulRow];
  Handler h = nullptr;
  // Service 2 sets, 0 gets and 3 starts an action; the default branch reserves and records itself
  // and leaves h null.
  switch (pHdr->w[kHdService]) {
    case 2: h = row.set; break;
    case 0: h = row.get; break;
    case 3: h = row.action; break;
    default:
      ReserveStdMsg(pReply);
      Record(kErrWrongService);
      break;
  }
  if (h == nullptr) {
    // Tells the two ways to a null handler apart: a wrong service has recorded its error above,
    // whereas an empty row still needs its reply and error.
    if (!Failed()) {
      ReserveStdMsg(pReply);
      Record(kErrUnknownObject);
    }
    return;
  }
  (this->*h)(pReq, pHdr, pReply);
}

// ---- identification -----------------------------------------------------------------------------

uint32_t CMorvaneParserBase::VersionWord() {
  const uint32_t v = Dc()->getMajorMinorVersion();
  // Two decimal digits, one per half byte: 12 becomes 0x12. The tens are taken modulo 16 so they
  // cannot run into the neighbouring byte.
  auto bcd = [](uint32_t b) { return ((b / 10) % 16) << 4 | (b % 10); };
  // Bits 8 to 15 go to the top byte and bits 0 to 7 to the one below: 0x0A0C holds 10 and 12 and
  // gives 0x10120000.
  uint32_t w = bcd((v >> 8) & 0xFF) << 24 | bcd(v & 0xFF) << 16;
  // The low half stays 0 unless bit 31 of the version is set; then it carries the low 16 bits of
  // the signature.
  if (v & 0x80000000u) w |= Dc()->getMorvaneSignature() & 0xFFFF;
  return w;
}

void CMorvaneParserBase::IdentText(char (&out)[80]) {
  CError err;
  DB_STRING text = Dc()->getConfSwVersion(0, &err);
  // A failed read still gives the version object a text to take apart, so the identification is
  // sent in any case.
  LocDatSwVersion version(err.IsError() ? "xxxxxxxxxxxxxxxxxxxxxxx" : text.c_str());
  const char* y = version.getYear();
  const char* m = version.getMonth();
  const char* d = version.getDay();
  // The precisions cap year, month and day at 4, 2 and 2 characters, so the result has at most 10
  // + 8 = 18 characters plus the terminator.
  std::snprintf(out, sizeof out, "VLT#KZ720#%.4s%.2s%.2s", y, m, d);
}

// ---- step functions -----------------------------------------------------------------------------

void CMorvaneParserBase::StepBandwidth(bool bUp) {
  // Moves to the neighbouring bandwidth as the converter orders them, starting from the current
  // one. If the converter is absent or reports an error, the error is recorded and nothing is set.
  if (pBwConvIF == nullptr) {
    Record(CError(32, 0, 0));
    return;
  }
  CError err;
  const long cur = Dc()->getBandwidth();
  const long next = bUp ? pBwConvIF->IncEnum(cur, err) : pBwConvIF->DecEnum(cur, err);
  if (err.IsError()) {
    Record(err);
    return;
  }
  Set()->setBandwidth(static_cast<int16_t>(next));
}

void CMorvaneParserBase::upBandwidth() { StepBandwidth(true); }
void CMorvaneParserBase::downBandwidth() { StepBandwidth(false); }
// Stepping the bandwidth value goes through the enumerated bandwidth too, so both objects move in
// the same steps.
void CMorvaneParserBase::upBandwidthVal() { upBandwidth(); }
void CMorvaneParserBase::downBandwidthVal() { downBandwidth(); }

// Unsigned and not clamped: the change set refuses what leaves the range, a wrap included.
void CMorvaneParserBase::upFrequency() { Set()->setFrequency(Dc()->getFrequency() + Dc()->getRollkeyIncrFreq()); }
void CMorvaneParserBase::downFrequency() { Set()->setFrequency(Dc()->getFrequency() - Dc()->getRollkeyIncrFreq()); }

// ---- generated layer ----------------------------------------------------------------------------

namespace {

// A 16-bit element travels in the low half of its word.
template <class T>
T FromWord(uint32_t w) {
  // Drops the upper half before the cast: 0x0001FFFF becomes 0xFFFF and so -1 for int16_t.
  if constexpr (sizeof(T) == 2) return static_cast<T>(static_cast<uint16_t>(w));
  else return static_cast<T>(w);
}

// Signed types are sign-extended and unsigned ones zero-extended: int16_t -2 gives 0xFFFFFFFE,
// uint16_t 65534 gives 0x0000FFFE.
template <class T>
uint32_t ToWord(T v) {
  if constexpr (std::is_signed_v<T>) return static_cast<uint32_t>(static_cast<int32_t>(v));
  else return static_cast<uint32_t>(v);
}

}  // namespace

// T is deduced from pSet alone; type_identity_t keeps the limit getters out of deduction, which is
// what allows nullptr for them. The caller must supply a pointer for every group up to nMaxGroup,
// as none is checked.
template <class T>
void CMorvaneParserSub::SetForm(KZ_HARGS, uint32_t nMaxGroup, int32_t (CSubPara::*pSet)(const T&),
                                std::type_identity_t<T> (CSubDaCo::*pMin)(),
                                std::type_identity_t<T> (CSubDaCo::*pMax)(), void (CMorvaneParserBase::*pUp)(),
                                void (CMorvaneParserBase::*pDown)()) {
  ReserveStdMsg(pReply);
  const uint32_t g = Group(pHdr);
  if (g > nMaxGroup) {
    dgrpSetError();
    return;
  }
  switch (g) {
    case 0:
      // Only group 0 takes its value from the message. Minimum, maximum, up and down need no data,
      // so a short message is no error there.
      if (NeedWords(pReq, 1)) (Set()->*pSet)(FromWord<T>(Word(pReq, 0)));
      break;
    case 1: (Set()->*pSet)((Dc()->*pMin)()); break;
    case 2: (Set()->*pSet)((Dc()->*pMax)()); break;
    case 3: (this->*pUp)(); break;
    // Reached by group 4 only, as long as nMaxGroup is not above 4.
    default: (this->*pDown)(); break;
  }
}

// One word for group 0 (current), 1 (minimum) or 2 (maximum). With nMaxGroup 0 the limit pointers
// are not used and may be null.
template <class T>
void CMorvaneParserSub::GetForm(KZ_HARGS, uint32_t nMaxGroup, T (CSubDaCo::*pGet)(),
                                std::type_identity_t<T> (CSubDaCo::*pMin)(),
                                std::type_identity_t<T> (CSubDaCo::*pMax)()) {
  ReserveData(pReply, 4);
  const uint32_t g = Group(pHdr);
  if (g > nMaxGroup) {
    dgrpSetError();
    return;
  }
  T (CSubDaCo::*pRead)() = g == 0 ? pGet : (g == 1 ? pMin : pMax);
  Put(pReply, 0, ToWord((Dc()->*pRead)()));
}

// The handlers in morvanehandlers.cpp read 16-bit values through it too: an optimised build
// inlines every use here and would leave them without a copy.
template void CMorvaneParserSub::GetForm<int16_t>(KZ_HARGS, uint32_t, int16_t (CSubDaCo::*)(),
                                                  int16_t (CSubDaCo::*)(), int16_t (CSubDaCo::*)());

// The value passed is a fixed 0; the call itself is what triggers the action, and neither group
// nor data is looked at.
template <class T>
void CMorvaneParserSub::ActionForm(KZ_HARGS, int32_t (CSubPara::*pSet)(const T&)) {
  ReserveStdMsg(pReply);
  (Set()->*pSet)(T(0));
}

// X and H generate no body: X is served by the error handlers in the table, and H is written by
// hand in morvanehandlers.cpp.
#define KZ_GEN_X(kind, Stem)
#define KZ_GEN_H(kind, Stem)
// The number after pReply is the highest group allowed: 0 for P, 2 for L with its limits, 4 for S
// with the steps as well.
#define KZ_GEN_set_P(Stem) SetForm(pReq, pHdr, pReply, 0, &CSubPara::set##Stem, nullptr, nullptr, nullptr, nullptr);
#define KZ_GEN_set_L(Stem) \
  SetForm(pReq, pHdr, pReply, 2, &CSubPara::set##Stem, &CSubDaCo::get##Stem##Min, &CSubDaCo::get##Stem##Max, nullptr, nullptr);
#define KZ_GEN_set_S(Stem)                                                                                \
  SetForm(pReq, pHdr, pReply, 4, &CSubPara::set##Stem, &CSubDaCo::get##Stem##Min, &CSubDaCo::get##Stem##Max, \
          &CMorvaneParserBase::up##Stem, &CMorvaneParserBase::down##Stem);
// The getter is repeated in place of the limits only to fill the parameters; group 1 and 2 are
// refused before they could be used.
#define KZ_GEN_get_P(Stem) GetForm(pReq, pHdr, pReply, 0, &CSubDaCo::get##Stem, &CSubDaCo::get##Stem, &CSubDaCo::get##Stem);
#define KZ_GEN_get_L(Stem) \
  GetForm(pReq, pHdr, pReply, 2, &CSubDaCo::get##Stem, &CSubDaCo::get##Stem##Min, &CSubDaCo::get##Stem##Max);
#define KZ_GEN_action_A(Stem) ActionForm(pReq, pHdr, pReply, &CSubPara::set##Stem);
#define KZ_GEN_BODY(kind, Form, Stem) \
  void CMorvaneParserSub::kind##Stem(KZ_HARGS) { KZ_GEN_##kind##_##Form(Stem) }
#define KZ_GEN_P(kind, Stem) KZ_GEN_BODY(kind, P, Stem)
#define KZ_GEN_L(kind, Stem) KZ_GEN_BODY(kind, L, Stem)
#define KZ_GEN_S(kind, Stem) KZ_GEN_BODY(kind, S, Stem)
#define KZ_GEN_A(kind, Stem) KZ_GEN_BODY(kind, A, Stem)
// Each row yields up to three methods, one per service. A new form letter needs macros here and in
// the table above, otherwise one of the two expansions fails to compile.
#define KZ_OBJECT(Row, Stem, Set, Get, Action) \
  KZ_GEN_##Set(set, Stem) KZ_GEN_##Get(get, Stem) KZ_GEN_##Action(action, Stem)
#include "Korvo/Remote/objtable.def"
#undef KZ_OBJECT
