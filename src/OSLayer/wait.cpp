#include "OSLayer/wait.h"

#include "OSLayer/timesrv.h"

uint16_t CWait::m_nSigNoCounter = 0;

CWait::CWait()
    : m_nHandle(CTimeSrv::kNoTimer), m_Sel{1, 0}, m_bBusyWait(true), m_bTimeService(false), m_nDelay(0) {
  m_Timeout.Start();
}

CWait::~CWait() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  // A wait that was started but never waited for must not leave its time-out behind.
  if (m_bTimeService && m_nHandle != CTimeSrv::kNoTimer && pTimeServer) pTimeServer->CancelTmo(m_nHandle);
}

void CWait::Start(uint32_t us) {
  if (us <= 100) {
    m_bBusyWait = true;
    m_bTimeService = false;
    m_Timeout.SetTimeout(us);
    m_Timeout.Start();
    return;
  }
  m_bBusyWait = false;
  if (pTimeServer && CTimeSrv::m_bInit) {
    m_bTimeService = true;
    {
      os::IntLock lock;
      m_Sel[1] = kPrivateBase + m_nSigNoCounter;
      ++m_nSigNoCounter;  // wraps at 65536
    }
    if (pTimeServer->RequestTmo(&m_nHandle, us, false, os::current_process(), m_Sel[1]) == 0) return;
    // Every slot taken: sleep instead, never shorter than asked.
    m_bTimeService = false;
    m_nDelay = us > 0xFFFFFFFFu - 999 ? us : (us + 999) / 1000 * 1000;
    return;
  }
  m_bTimeService = false;
  m_nDelay = us;
}

void CWait::Wait() {
  if (m_bBusyWait) {
    while (!m_Timeout.Expired()) {
    }
    return;
  }
  if (m_bTimeService) {
    void* s = nullptr;
    while (!s) s = os::receive_from(0x7FFFFFFF, m_Sel, CTimeSrv::m_IntTimeServer);
    delete static_cast<CSignal*>(s);
    m_bTimeService = false;
    m_nHandle = CTimeSrv::kNoTimer;
    return;
  }
  os::delay(m_nDelay / 1000);
}
