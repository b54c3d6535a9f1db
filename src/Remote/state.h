// The IEEE 488.2 / SCPI status model of one SCPI session and its error queue. CState holds the
// registers and runs in the session's output process; CStateProtected makes every access a
// request signal (root 0x110000) so the parser and the actions in other processes wait for it;
// CVN460State adds the receiver's own registers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "OSLayer/sighandler.h"
#include "Scpi/scpierror.h"
#include "Remote/scpiout.h"

struct IECREG {
  uint16_t condition = 0;
  uint16_t ptransition = 0;
  uint16_t ntransition = 0;
  uint16_t event = 0;
  uint16_t enable = 0;
  uint16_t summary = 0;
  IECREG* parent = nullptr;
  uint16_t parentBit = 0;
};

using REGISTER_TYPE = int32_t;
enum : REGISTER_TYPE {
  REG_STB = 0,
  REG_ESR = 1,
  REG_PPR = 2,
  REG_OPERATION = 3,
  REG_QUESTIONABLE = 4,
  REG_OPERATION_SUMMARY = 5,
  REG_QUESTIONABLE_SUMMARY = 6,
  REG_FIRST_GP = 7,
};

using WHAT = int32_t;
enum : WHAT { WHAT_CONDITION = 0, WHAT_PTRANSITION = 1, WHAT_NTRANSITION = 2, WHAT_EVENT = 3, WHAT_ENABLE = 4 };

// Bits the model drives itself.
inline constexpr uint16_t kStbErrorAvailable = 0x04;
inline constexpr uint16_t kStbMessageAvailable = 0x10;
inline constexpr uint16_t kStbRqs = 0x40;
inline constexpr uint16_t kEsrPowerOn = 0x80;

class CState : public CSignalHandler {
 public:
  static constexpr int32_t kQueueSize = 20;
  static constexpr int32_t kMaxGP = 50;

  struct ERR_ENTRY {
    uint16_t type;
    char text[50];
  };

  CState();

  virtual void Init();
  virtual void SetIst(short ist) {}
  virtual void SetStb(unsigned short stb) {}
  virtual void SetStbLeaveRsv(unsigned short stb) {}

  void setstatusbit(IECREG* reg, unsigned short bits, short set);
  void setstatusbit(REGISTER_TYPE type, unsigned short bits, short set);
  long setstatusreg(IECREG* reg, WHAT what, unsigned short value);
  long setstatusreg(REGISTER_TYPE type, WHAT what, unsigned short value);
  unsigned short readstatusreg(REGISTER_TYPE type, WHAT what);
  IECREG* GetRegisterAddress(REGISTER_TYPE type);
  REGISTER_TYPE AddGPRegister(long parentBit, REGISTER_TYPE parentType);
  void cls();
  void statuspreset();
  short ist() const;
  void SetPSC(Boolean psc) { m_nPSC = psc ? 1 : 0; }
  Boolean GetPSC() const { return m_nPSC != 0; }

  // The error queue. write_err_queue returns true when the queue overflowed.
  bool write_err_queue(E_TYPE type, const char* text);
  // Reads the oldest entry into buffer; returns its length. tooLong is 1 (and nothing is taken)
  // when it does not fit size.
  long read_err_queue(char* buffer, short size, unsigned short* tooLong);
  long read_err_queue_count() const;
  void init_err_queue();

  // Held by the output process while it handles a signal of the session: the registers may be
  // half way through a change then (a serial line that takes nothing holds it in the middle).
  class CHandling {
   public:
    explicit CHandling(CState* s) : m_pState(s) {
      if (m_pState) ++m_pState->m_nHandling;
    }
    ~CHandling() {
      if (m_pState) --m_pState->m_nHandling;
    }
    CHandling(const CHandling&) = delete;
    CHandling& operator=(const CHandling&) = delete;

   private:
    CState* m_pState;
  };
  bool Handling() const { return m_nHandling != 0; }

 protected:
  ERR_ENTRY m_aErrQueue[kQueueSize];
  uint16_t m_nErrWrite = 0;
  uint16_t m_nErrRead = 0;
  IECREG m_aReg[REG_FIRST_GP];
  int32_t m_nPSC = 0;
  IECREG m_aGPReg[kMaxGP];
  int32_t m_nGPRegs = 0;

 private:
  int32_t m_nHandling = 0;
  void ClearEvent(IECREG* reg);
  void Preset(IECREG* reg, uint16_t enable);
};

// Register answer formats of FORMat:SREGister.
using SREG_QUERY_TYPE = int32_t;
enum : SREG_QUERY_TYPE { SREG_ASCII = 0, SREG_BINARY = 1, SREG_HEX = 2 };

// Formats a register value: decimal, "#B" and 16 bits, "#H" and four digits; an unknown format
// gives an empty text. out holds at least 19 bytes.
void ConvReg2String(unsigned short value, SREG_QUERY_TYPE format, char* out);

// Request numbers of the status object.
enum : uint32_t {
  SIG_STATE_WRITE_ERR = 0x110000,
  SIG_STATE_READ_ERR = 0x110001,
  SIG_STATE_READ_REG = 0x110002,
  SIG_STATE_READ_IST = 0x110003,
  SIG_STATE_SET_RESET_BIT = 0x110004,
  SIG_STATE_SET_REG = 0x110005,
  SIG_STATE_CLS = 0x110006,
  SIG_STATE_PRESET = 0x110007,
  SIG_STATE_INIT = 0x110008,
  SIG_STATE_READ_ERR_ALL = 0x110009,
  SIG_STATE_READ_ERR_COUNT = 0x11000A,
  SIG_STATE_SET_FORMAT = 0x11000B,
};

class CSigWriteErrQueue : public CSignal {
 public:
  CSigWriteErrQueue(E_TYPE type, const char* text);
  uint32_t m_nType;
  char m_szText[46];
};

class CSigReadStatReg : public CSignal {
 public:
  CSigReadStatReg(REGISTER_TYPE type, WHAT what) : CSignal(SIG_STATE_READ_REG), m_nType(type), m_nWhat(what) {}
  uint32_t m_nType;
  uint32_t m_nWhat;
};

class CSigSetResetStatusBit : public CSignal {
 public:
  CSigSetResetStatusBit(REGISTER_TYPE type, uint16_t set, uint16_t reset, int16_t order)
      : CSignal(SIG_STATE_SET_RESET_BIT), m_nType(type), m_nSet(set), m_nReset(reset), m_nOrder(order) {}
  uint32_t m_nType;
  uint16_t m_nSet;
  uint16_t m_nReset;
  uint16_t m_nOrder;
};

class CSigSetStatusReg : public CSignal {
 public:
  CSigSetStatusReg(REGISTER_TYPE type, WHAT what, uint16_t value)
      : CSignal(SIG_STATE_SET_REG), m_nType(type), m_nWhat(what), m_nValue(value) {}
  uint32_t m_nType;
  uint32_t m_nWhat;
  uint16_t m_nValue;
};

class CSigSetRegQuery : public CSignal {
 public:
  explicit CSigSetRegQuery(int32_t format) : CSignal(SIG_STATE_SET_FORMAT), m_nFormat(format) {}
  int32_t m_nFormat;
};

class CStateProtected : public CState {
 public:
  static constexpr short kAnswerSize = 95;

  long Dispatcher(CSignal* sig) override;
  void SetIst(short ist) override;
  void SetStb(unsigned short stb) override;
  void SetStbLeaveRsv(unsigned short stb) override;

  // Requests, callable from any process; each waits until the output process executed it.
  void WriteErrQueue(E_TYPE type, const char* text);
  void WriteErrQueue(const CError& error);
  void ReadErrQueue2ScpiOut();
  void ReadErrQueueAll2ScpiOut();
  void ReadErrQueueCount2ScpiOut();
  void ReadStatusRegister2ScpiOut(REGISTER_TYPE type, WHAT what);
  void ReadIst2ScpiOut();
  void SetResetStatusBit(REGISTER_TYPE type, unsigned short set, unsigned short reset, short order);
  void SetStatusReg(REGISTER_TYPE type, WHAT what, unsigned short value);
  void Cls();
  void StatusPreset();
  void RegisterCallback(uint32_t pid) override;
  // The same from the data container's process (another client's change, an error told to
  // every client): queued for the output process without waiting, folded (CNotes).
  void PostResetStatusBit(REGISTER_TYPE type, unsigned short set, unsigned short reset, short order);
  void PostErrQueue(const CError& error);
  uint32_t PostedOutstanding() const { return m_pScpiOut != nullptr ? m_pScpiOut->NotesOutstanding() : 0; }

  void SetScpiOut(CScpiOut* out) { m_pScpiOut = out; }
  // From another process a request that waits, so that the format takes its turn with the
  // register reads queued before it and with the reset that other clients' *RST queues.
  void SetRegQuery(SREG_QUERY_TYPE format);
  SREG_QUERY_TYPE GetRegQuery() const { return m_nRegQuery; }
  void SetRegQueryReset() { SetRegQuery(SREG_ASCII); }

 protected:
  void Request(CSignal* sig);
  void Answer(const char* text);
  void AnswerErrors(bool all);

  CScpiOut* m_pScpiOut = nullptr;
  SREG_QUERY_TYPE m_nRegQuery = SREG_ASCII;
};

// The receiver's registers: STATus:OPERation:SWEeping, STATus:TRACe, STATus:EXTension and its
// FANout, and the operation fan-out register.
#define KZ_VN460_REGISTERS(X)                                                                   \
  X(Sweeping, OpSweep, ReadOpSweep2ScpiOut, REG_OPERATION, 0x0008)                             \
  X(Trace, StatTrace, ReadStatTrace2ScpiOut, REG_STB, 0x0002)                                  \
  X(Extension, StatExt, ReadStatExt2ScpiOut, REG_STB, 0x0001)                                  \
  X(ExtFanout, StatExtFanout, ReadStatExtFanout2ScpiOut, m_nExtension, 0x0008)                 \
  X(OpFanout, OpStatFanout, ReadOpStatFanout2ScpiOut, REG_OPERATION, 0x0400)

class CVN460State : public CStateProtected {
 public:
  void Init() override;

#define KZ_VN460_MEMBER_OPS(Member, Stem, Reader)                                                   \
  void Reader(WHAT what) { ReadStatusRegister2ScpiOut(m_n##Member, what); }                          \
  void Set##Stem(WHAT what, unsigned short value) { SetStatusReg(m_n##Member, what, value); }        \
  void SetReset##Stem##Bit(unsigned short set, unsigned short reset, short order) {                  \
    SetResetStatusBit(m_n##Member, set, reset, order);                                               \
  }                                                                                                  \
  REGISTER_TYPE Get##Member() const { return m_n##Member; }
#define KZ_VN460_OPS(Member, Stem, Reader, Parent, Bit) KZ_VN460_MEMBER_OPS(Member, Stem, Reader)
  KZ_VN460_REGISTERS(KZ_VN460_OPS)
#undef KZ_VN460_OPS
#undef KZ_VN460_MEMBER_OPS

 private:
#define KZ_VN460_FIELD(Member, Stem, Reader, Parent, Bit) REGISTER_TYPE m_n##Member = -1;
  KZ_VN460_REGISTERS(KZ_VN460_FIELD)
#undef KZ_VN460_FIELD
};
