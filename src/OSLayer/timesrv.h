// The time-out service: sixteen slots on the communication processor's RISC timers. Expiry
// arrives as a CTimeSrvSignal in the requesting process (or as a call of a function).
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"

class CTimeSrvSignal : public CSignal {
 public:
  CTimeSrvSignal(uint32_t no, uint32_t handle) : CSignal(0), m_nHandle(handle) { m_nSigNo = no; }
  uint32_t m_nHandle;
};

class CTimeSrv {
 public:
  enum TIMER_MODE_TYPE : uint32_t { ONESHOT = 0, PERIODIC = 1, KEPT = 2, STORED = 3 };

  static constexpr uint32_t kNoTimer = 0x110000;  // a handle that never names a time-out
  static constexpr uint32_t kErrNoSlot = 0x50002;
  static constexpr uint32_t kErrBadHandle = 0x50003;
  static constexpr uint32_t kErrTimerDead = 0x50004;  // the timer command was not taken
  static constexpr int kSlots = 16;

  struct Slot {
    uint32_t active;
    uint32_t remaining;
    uint32_t pid;
    uint32_t number;
    void (*func)();  // called when pid is 0
    uint32_t handle;
    uint32_t length;
    TIMER_MODE_TYPE mode;
    uint32_t fired;
  };

  explicit CTimeSrv(uint32_t maxRun) : m_nMaxRun(maxRun) {}
  virtual ~CTimeSrv() = default;

  uint32_t RequestTmo(uint32_t* handle, uint32_t us, TIMER_MODE_TYPE mode, uint32_t pid, uint32_t number);
  uint32_t RequestTmo(uint32_t* handle, uint32_t us, TIMER_MODE_TYPE mode, CSignalHandler* h,
                      SIGNAL_ROOT_TYPE root);
  uint32_t RequestTmo(uint32_t* handle, uint32_t us, Boolean periodic, uint32_t pid, uint32_t number);
  uint32_t RequestTmo(uint32_t* handle, uint32_t us, TIMER_MODE_TYPE mode, void (*func)());
  uint32_t RetriggerTmo(uint32_t handle, uint32_t us);
  uint32_t CancelTmo(uint32_t handle);
  static uint32_t RoundTime(uint32_t us);
  static uint32_t UsToTicks(uint32_t us);

  virtual uint32_t Init() = 0;
  // False when the hardware did not take the command.
  virtual Boolean SetTimer(long timer, uint32_t ticks, Boolean restart) = 0;
  virtual void KillTimer(long timer) = 0;

  static Slot m_Tmo[kSlots];
  static uint16_t m_nHandleCounter;
  static uint32_t m_nSysclk;  // CPM clock in kHz
  static uint32_t m_IntTimeServer;
  static uint32_t m_bInit;

 protected:
  uint32_t Request(uint32_t* handle, uint32_t us, TIMER_MODE_TYPE mode, uint32_t pid, uint32_t number,
                   void (*func)());
  bool StartSlot(int slot, uint32_t ticks, TIMER_MODE_TYPE mode);

  uint32_t m_nMaxRun;  // ticks of one hardware run
};

class CTimeSrv8260 : public CTimeSrv {
 public:
  // Register blocks inside the internal-register block.
  static constexpr uint32_t kCpmOffset = 0x119C0;    // CPCR +0, RCCR +4, RTER +0x16, RTMR +0x1A
  static constexpr uint32_t kPramOffset = 0x8AE0;    // TM_BASE +0, TM_CMD +8, TM_CNT +0xC
  static constexpr uint32_t kIcOffset = 0x10C00;     // SIPNR_L +0xC, SIMR_L +0x20
  static constexpr uint32_t kImmrRegOffset = 0x101A8;
  static constexpr uint32_t kTimerBit = 0x2000;

  CTimeSrv8260();
  uint32_t Init() override;
  Boolean SetTimer(long timer, uint32_t ticks, Boolean restart) override;
  void KillTimer(long timer) override;
  // False when the command flag did not clear within the bound.
  virtual Boolean CPMSetTimer();
  virtual void IntTimeServer();

  static void SetImmrBase(uint32_t base);

  static uint32_t m_pImmr;
  static uint32_t m_pTimerPRAM;
  static uint32_t m_pIC;
  static CTimeSrv8260* m_pThis;

  uint32_t m_nTimep;
  uint32_t m_nPriority;
  uint32_t m_nVector;
  uint32_t m_nTimerTable;

 private:
  static void IntTimeServerEntry();
};

extern CTimeSrv8260 TimeServer;
extern CTimeSrv* pTimeServer;
