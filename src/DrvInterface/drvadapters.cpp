/*
 * Passes the driver's calls on to the real module objects, one adapter for the processor board
 * with its mainboard and one for the IF section. The mainboard adapter holds two views of the same
 * object: processor board calls go straight through, while mainboard calls first check that the
 * object has those parts and otherwise do nothing or give 0. Neither adapter keeps settings of its
 * own, so call order matters only as far as the modules themselves require it. The IF section
 * adapter mostly narrows argument types and hands back the module's result.
 */
#include "DrvInterface/drvadapters.h"

#include "DrvModule/dspifkz720.h"
#include "DrvModule/mainboard.h"
#include "DrvModule/procboard.h"

// The dynamic_cast decides once, at construction, whether the mainboard calls have a target; a
// board of another class leaves m_pMain null. m_pProc is used without a check later, so proc must
// not be null and must outlive the adapter.
CMainboardOps::CMainboardOps(CModProc8260* proc)
    : m_pProc(proc), m_pMain(dynamic_cast<CKZ720Mainboard*>(proc)) {}

// The 0 here and in the setters below is fixed and says nothing about the outcome on the board.
int32_t CMainboardOps::HWReset() { m_pProc->HWReset(); return 0; }
int32_t CMainboardOps::SetVolume(long v) { m_pProc->SetVolume(v); return 0; }
int32_t CMainboardOps::SetAudioMute(bool on) { m_pProc->SetAudioMute(on); return 0; }
int32_t CMainboardOps::SetBalance(long v) { m_pProc->SetBalance(v); return 0; }
int32_t CMainboardOps::SetFreq(uint64_t f) { m_pProc->SetFreq(f); return 0; }
int32_t CMainboardOps::SetCtrlPort(uint16_t v) { m_pProc->SetCtrlPort(v); return 0; }
int32_t CMainboardOps::SetCOR(bool on) { m_pProc->SetCOR(on); return 0; }
int32_t CMainboardOps::SetFPGARegisters(uint32_t a, uint32_t reg, uint32_t b, uint32_t c) {
  m_pProc->SetFPGARegisters(a, reg, b, c);
  return 0;
}
int32_t CMainboardOps::GetFPGARegisters(uint32_t a, uint32_t reg, uint32_t b) {
  m_pProc->GetFPGARegisters(a, reg, b);
  return 0;
}
CRemoteIF* CMainboardOps::GetRemoteIF(uint32_t i) { return m_pProc->GetRemoteIF(i); }
uint32_t CMainboardOps::GetIPTraceServer() { return m_pProc->GetIPTraceServer(); }
// Unlike the setters above, this hands back the board's own result.
int32_t CMainboardOps::SetIPTraceServer(uint32_t a) { return m_pProc->SetIPTraceServer(a); }
CSweepTimer* CMainboardOps::GetSweepTimer() { return m_pProc->GetSweepTimer(); }
uint32_t CMainboardOps::GetBoardSerialNumber() { return m_pProc->GetSerialNumber(); }
const char* CMainboardOps::GetHostname() { return m_pProc->GetHostname(); }
const char* CMainboardOps::GetDeviceName() { return m_pProc->GetDeviceName(); }

void CMainboardOps::SetFChange(bool on) {
  if (m_pMain) m_pMain->SetFChange(on);
}
void CMainboardOps::SetAntenna(uint8_t n) {
  if (m_pMain) m_pMain->SetAntenna(n);
}
// A 0 can mean either that the mainboard reports 0 or that the board has no mainboard parts; the
// caller cannot tell the two apart.
int32_t CMainboardOps::GetBlanking() { return m_pMain ? m_pMain->GetBlanking() : 0; }
int32_t CMainboardOps::GetMute() { return m_pMain ? m_pMain->GetMute() : 0; }
int32_t CMainboardOps::SetFpdpMode(int16_t m) {
  if (m_pMain) m_pMain->SetFpdpMode(m);
  return 0;
}
int32_t CMainboardOps::SetFpdpOutputSelect(int16_t s) {
  if (m_pMain) m_pMain->SetFpdpOutputSelect(s);
  return 0;
}
void CMainboardOps::SetDCSOutPort(long o, long i, bool flag) {
  if (m_pMain) m_pMain->SetDCSOutPort(o, i, flag);
}
void CMainboardOps::UpdateDCS() {
  if (m_pMain) m_pMain->UpdateDCS();
}
// Without the mainboard parts the array is not written, so the caller keeps its earlier values.
int32_t CMainboardOps::KZ720ReadTemperature(int8_t* four) {
  return m_pMain ? m_pMain->KZ720ReadTemperature(four) : 0;
}
// Returns 0 in both cases; without the mainboard parts the five outputs keep what the caller put
// in them.
int32_t CMainboardOps::GetFPGAVersion(long* a, long* b, long* c, long* d, long* e) {
  if (m_pMain) m_pMain->GetFPGAVersion(a, b, c, d, e);
  return 0;
}
uint16_t CMainboardOps::GetCPLDVersion() { return m_pMain ? m_pMain->GetCPLDVersion() : 0; }

// The driver works in long, the module in 32 bits: where long is wider, values beyond the int32_t
// range do not survive the cast.
int32_t CIFSectionOps::SetIFAttenuation(long v) { return m_pIF->SetIFAttenuation(int32_t(v)); }
int32_t CIFSectionOps::SetIFPreFilter(long v, bool on) { return m_pIF->SetIFPreFilter(int32_t(v), on); }
int32_t CIFSectionOps::SetIFAmplifier(long v, bool on) { return m_pIF->SetIFAmplifier(int32_t(v), on); }
int32_t CIFSectionOps::SetIFOutputNCO(uint32_t f) { return m_pIF->SetIFOutputNCO(f); }
// The sign is lost in the cast: a state of -1 reaches the module as 0xFFFFFFFF.
int32_t CIFSectionOps::SetSignalSourceState(long s) { return m_pIF->SetSignalSourceState(uint32_t(s)); }
int32_t CIFSectionOps::SetSignalSourceID(long n) { return m_pIF->SetSignalSourceID(uint32_t(n)); }
int32_t CIFSectionOps::SetDataBlockCountLength(uint32_t c, uint32_t l) { return m_pIF->SetDataBlockCountLength(c, l); }
int32_t CIFSectionOps::SetFpdpOutputSelect(int16_t s) { return m_pIF->SetFpdpOutputSelect(s); }
// The module's call is followed by a fixed 0, whereas the other setters of this adapter return the
// module's result.
int32_t CIFSectionOps::SetTVStandard(int16_t s) {
  m_pIF->SetTVStandard(s);
  return 0;
}
long CIFSectionOps::GetOverloadLevel() { return m_pIF->GetOverloadLevel(); }
int32_t CIFSectionOps::SetEqualizer(long n, CComplex* taps, long count, double scale) {
  return m_pIF->SetEqualizer(int32_t(n), taps, int32_t(count), scale);
}
int32_t CIFSectionOps::SetSensorFunction(SENSFUNC_TYPE mask) { return m_pIF->SetSensorFunction(mask); }
int32_t CIFSectionOps::SetIFPanBandwidth(uint32_t code) { return m_pIF->Set_IFPan_Bandwidth(code); }
