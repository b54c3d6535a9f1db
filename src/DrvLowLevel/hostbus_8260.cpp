#include "DrvLowLevel/hostbus_8260.h"

#include "board/hw.h"
#include "board/siu.h"

unsigned long CHostBus8260::m_nMask = 0;
uint32_t CHostBus8260::m_nIRQ = 0x400;
os::Pid CHostBus8260::m_nIntProc = 0;

namespace {
const char kIntProcName[] = "HostbusInt";
}

CHostBus8260::~CHostBus8260() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  if (m_bIsOpen) CHostBus8260::Close();
}

long CHostBus8260::Open() {
  if (m_bOpen) return kErrAlreadyOpen;
  hw::set32(immr + kSIEXR, m_nIRQ);  // IRQ5 on the falling edge
  hw::wr32(immr + kSIPNR_H, m_nIRQ);
  long r = CHostBus::Open();
  hw::wr32(immr + kSIPNR_H, m_nIRQ);
  if (!m_nIntProc || !os::process_alive(m_nIntProc) || os::process_name(m_nIntProc) != kIntProcName)
    m_nIntProc = os::create_process(os::ProcType::Interrupt, kIntProcName, HostIntHandler, 1024,
                                    int(kLevel), kVector);
  // Off until the DSP driver asks for it.
  bspIntKillHandler(kVector, kLevel);
  return r;
}

long CHostBus8260::Close() {
  long r = CHostBus::Close();
  if (r != kOk) return r;
  bspIntKillHandler(kVector, kLevel);
  m_nMask = 0;
  if (m_nIntProc && os::process_alive(m_nIntProc) && os::current_process() != m_nIntProc)
    os::kill_proc(m_nIntProc);
  m_nIntProc = 0;
  return kOk;
}

long CHostBus8260::SetIntMask(unsigned long mask) {
  os::IntLock lock;
  m_nMask = mask & 1;
  EnableInterrupt((mask & 1) != 0);
  return kOk;
}

long CHostBus8260::GetIntMask(unsigned long* mask) {
  if (mask) *mask = m_nMask;
  return kOk;
}

long CHostBus8260::Reset(long base) {
  CHostBus::Reset(base);
  hw::wr32(immr + kSIPNR_H, m_nIRQ);
  return kOk;
}

void CHostBus8260::EnableInterrupt(bool on) {
  if (on) bspIntCreateHandler(kVector, kLevel);
  else bspIntKillHandler(kVector, kLevel);
}

void CHostBus8260::HostIntHandler() {
  hw::wr32(immr + kSIPNR_H, m_nIRQ);
  bspIntKillHandler(kVector, kLevel);
  // One interrupt per edge: on again only after the handler has run, and only if still wanted.
  if (m_IntHandler) {
    m_IntHandler();
    if (m_nMask & 1) bspIntCreateHandler(kVector, kLevel);
  }
}
