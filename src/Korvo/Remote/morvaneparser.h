// The binary protocol's parser: maps a request (object, service, datagroup) to the handler of the
// object, which puts values into the client's change set or fills a reply from the live database.
// Errors are recorded in the change set; the front end turns them into the reply's error word.
//
// Three layers: the base (dispatch, common commands, reply and error helpers), the generated layer
// (one handler per plain object of objtable.def) and the hand-written handlers of composite objects.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "Korvo/OS/kos.h"
#include "database/parameter/catalogue_types.h"
#include "database/parameter/error.h"

class CDataContainer;
class CParameter;
class CRemote;
class CSubDaCo;
class CSubPara;
class CKorvoRemote;

#define KZ_HARGS typKOS_MSG_MEM_REF *pReq, typSTANDARDMESSAGEHEADER *pHdr, typKOS_MSG_MEM_REF *pReply

inline constexpr uint32_t kObjBase = 0x02830000u;
inline constexpr uint32_t kObj2MethodeLen = 257;
inline constexpr uint32_t kCommonBase = 0x020F0000u;

// Error records of the parser itself.
inline constexpr CError kErrWrongService{63, 76, 0}, kErrWrongGroup{63, 77, 0}, kErrUnknownObject{63, 78, 0},
    kErrShortData{28, 0, 0}, kErrSuppIndex{28, 20, 0}, kErrIndex{35, 0, 0};

// Result codes of the common commands (reply word 7).
inline constexpr uint32_t kCcWrongGroup = 0x020F0001, kCcUnknown = 0x020F0002, kCcWrongService = 0x020F0003,
                          kCcRefused = 0x020F0006, kCcCommitFailed = 0x020F0007, kCcBadRoute = 0x020F0009,
                          kCcLoopsBusy = 0x020F000A;

class CMorvaneParserBase {
 public:
  using Handler = void (CMorvaneParserBase::*)(KZ_HARGS);
  struct Row {
    Handler set = nullptr;     // service 2
    Handler get = nullptr;     // service 0
    Handler action = nullptr;  // service 3
  };

  virtual ~CMorvaneParserBase() = default;

  virtual void ReserveStdMsg(typKOS_MSG_MEM_REF* pReply);
  virtual void srvActionError(KZ_HARGS);
  virtual void srvGetError(KZ_HARGS);
  virtual void srvSetError(KZ_HARGS);

#define KZ_DECL_X(kind, Stem)
#define KZ_DECL_P(kind, Stem) virtual void kind##Stem(KZ_HARGS) = 0;
#define KZ_DECL_L KZ_DECL_P
#define KZ_DECL_S KZ_DECL_P
#define KZ_DECL_A KZ_DECL_P
#define KZ_DECL_H KZ_DECL_P
#define KZ_OBJECT(Row, Stem, Set, Get, Action) \
  KZ_DECL_##Set(set, Stem) KZ_DECL_##Get(get, Stem) KZ_DECL_##Action(action, Stem)
#include "Korvo/Remote/objtable.def"
#undef KZ_OBJECT
#undef KZ_DECL_X
#undef KZ_DECL_P
#undef KZ_DECL_L
#undef KZ_DECL_S
#undef KZ_DECL_A
#undef KZ_DECL_H

  virtual void dgrpSetError();
  // The table dispatch.
  virtual void Parse(KZ_HARGS);
  // The common commands 0x020Fxxxx; the outcome goes into reply header word 7.
  virtual void CommonCommands(KZ_HARGS, typSTANDARDMESSAGEHEADER* pReplyHdr);
  virtual void upBandwidth();
  virtual void downBandwidth();
  virtual void upBandwidthVal();
  virtual void downBandwidthVal();
  virtual void upFrequency();
  virtual void downFrequency();

  void SetParameter(CParameter* p) { m_pParameter = p; }
  void SetDataContainer(CDataContainer* p) { m_pDataContainer = p; }
  void SetRemote(CRemote* p) { m_pRemote = p; }
  CParameter* GetParameter() const { return m_pParameter; }

  static const std::array<Row, kObj2MethodeLen>& Obj2Methode();

  // The version word and identification text shared by object 0 and the common commands.
  uint32_t VersionWord();
  // "VLT#KZ720#" and the eight date digits of the first version text (80 bytes with the NUL).
  void IdentText(char (&out)[80]);

 protected:
  // Records e unless an error is recorded already (the first one counts).
  void Record(const CError& e);
  bool Failed() const;
  CSubPara* Set() const;
  CSubDaCo* Dc() const;
  // Data words of the request: count, and word i (0 past the end).
  static uint32_t Words(const typKOS_MSG_MEM_REF* pReq);
  static uint32_t Word(const typKOS_MSG_MEM_REF* pReq, uint32_t i);
  // Reserves a reply of n data bytes (zero-filled by the message layer).
  static void ReserveData(typKOS_MSG_MEM_REF* pReply, uint32_t n);
  static void Put(typKOS_MSG_MEM_REF* pReply, uint32_t i, uint32_t v);
  static void PutText(typKOS_MSG_MEM_REF* pReply, uint32_t word, uint32_t bytes, const char* text);
  static uint32_t Group(const typSTANDARDMESSAGEHEADER* pHdr);
  // True when the set carries at least n data words; else records {28, 0, 0}.
  bool NeedWords(const typKOS_MSG_MEM_REF* pReq, uint32_t n);

  void Common(KZ_HARGS, typSTANDARDMESSAGEHEADER* pReplyHdr);
  void CommitCommon(typSTANDARDMESSAGEHEADER* pReplyHdr);
  void CrosspointSet(const typKOS_MSG_MEM_REF* pReq, typSTANDARDMESSAGEHEADER* pReplyHdr);
  void CrosspointGet(typKOS_MSG_MEM_REF* pReply);
  void StepBandwidth(bool bUp);

  CParameter* m_pParameter = nullptr;
  CDataContainer* m_pDataContainer = nullptr;
  CRemote* m_pRemote = nullptr;
};

// The generated layer: the plain set, get and action handlers of objtable.def.
class CMorvaneParserSub : public CMorvaneParserBase {
 public:
#define KZ_GEN_X(kind, Stem)
#define KZ_GEN_H(kind, Stem)
#define KZ_GEN_P(kind, Stem) void kind##Stem(KZ_HARGS) override;
#define KZ_GEN_L KZ_GEN_P
#define KZ_GEN_S KZ_GEN_P
#define KZ_GEN_A KZ_GEN_P
#define KZ_OBJECT(Row, Stem, Set, Get, Action) \
  KZ_GEN_##Set(set, Stem) KZ_GEN_##Get(get, Stem) KZ_GEN_##Action(action, Stem)
#include "Korvo/Remote/objtable.def"
#undef KZ_OBJECT
#undef KZ_GEN_X
#undef KZ_GEN_H
#undef KZ_GEN_P
#undef KZ_GEN_L
#undef KZ_GEN_S
#undef KZ_GEN_A

 protected:
  // The patterns every generated handler is one call of. nMaxGroup: 0 plain, 2 limits, 4 steps.
  template <class T>
  void SetForm(KZ_HARGS, uint32_t nMaxGroup, int32_t (CSubPara::*pSet)(const T&), std::type_identity_t<T> (CSubDaCo::*pMin)(),
               std::type_identity_t<T> (CSubDaCo::*pMax)(), void (CMorvaneParserBase::*pUp)(),
               void (CMorvaneParserBase::*pDown)());
  template <class T>
  void GetForm(KZ_HARGS, uint32_t nMaxGroup, T (CSubDaCo::*pGet)(), std::type_identity_t<T> (CSubDaCo::*pMin)(),
               std::type_identity_t<T> (CSubDaCo::*pMax)());
  template <class T>
  void ActionForm(KZ_HARGS, int32_t (CSubPara::*pSet)(const T&));
};

// The hand-written handlers and the front of the dispatch.
class CMorvaneParser : public CMorvaneParserSub {
 public:
  void Parse(KZ_HARGS) override;

#define KZ_HAND_X(kind, Stem)
#define KZ_HAND_P(kind, Stem)
#define KZ_HAND_L(kind, Stem)
#define KZ_HAND_S(kind, Stem)
#define KZ_HAND_A(kind, Stem)
#define KZ_HAND_H(kind, Stem) void kind##Stem(KZ_HARGS) override;
#define KZ_OBJECT(Row, Stem, Set, Get, Action) \
  KZ_HAND_##Set(set, Stem) KZ_HAND_##Get(get, Stem) KZ_HAND_##Action(action, Stem)
#include "Korvo/Remote/objtable.def"
#undef KZ_OBJECT
#undef KZ_HAND_X
#undef KZ_HAND_P
#undef KZ_HAND_L
#undef KZ_HAND_S
#undef KZ_HAND_A
#undef KZ_HAND_H

 protected:
  CKorvoRemote* Front() const;
  // Commits the change set at once (self tests, calculation triggers); the commit's error.
  CError CommitNow();
  // The shared bodies of the families of hand-written objects.
  template <class T>
  void SetOnOff(KZ_HARGS, int32_t (CSubPara::*pSet)(const T&, bool));
  template <class T>
  void GetOnOff(KZ_HARGS, T (CSubDaCo::*pGet)(bool*));
  void SetSpecial(KZ_HARGS, int32_t (CSubPara::*pSet)(const kzt::CParShort&));
  void GetSpecialFlag(KZ_HARGS, int16_t (*pGet)(CDataContainer&, bool*));
  void GetSpecialState(KZ_HARGS, kzt::CParShort (CSubDaCo::*pGet)());
  void SetAddress(KZ_HARGS, int32_t (CSubPara::*pSet)(const MORVANE_ADDR_TYPE&));
  void GetAddress(KZ_HARGS, MORVANE_ADDR_TYPE (CSubDaCo::*pGet)());
  void SetRange(KZ_HARGS, int32_t (CSubPara::*pStart)(const uint32_t&), int32_t (CSubPara::*pStop)(const uint32_t&),
                int32_t (CSubPara::*pStep)(const uint32_t&));
  void SetSupp(KZ_HARGS, int32_t (CSubPara::*pSet)(const uint32_t&, int16_t));
  void GetSupp(KZ_HARGS, bool bStart);
  void ActionPut(KZ_HARGS, int32_t (CSubPara::*pSet)(const int16_t&), int16_t sValue);
  // A measured value with its display element: the marker replaces the value unless it is 2.
  void GetMarked(KZ_HARGS, bool bIndexed, uint32_t ulMarker, int32_t (*pRead)(CSubDaCo&, int16_t, CError*),
                 int16_t (*pDisplay)(CSubDaCo&, int16_t, CError*));
  // Runs the calculation of elements 100 and 212, then the plain get.
  void Calculated(KZ_HARGS, void (CMorvaneParser::*pGet)(KZ_HARGS));
  void getPlainAntIf2GainVal(KZ_HARGS);
  void getPlainAntIQAttVal(KZ_HARGS);
  // An indexed get whose request lacks the index word answers zeros.
  bool IndexOf(const typKOS_MSG_MEM_REF* pReq, typKOS_MSG_MEM_REF* pReply, int16_t* pIndex);
};
