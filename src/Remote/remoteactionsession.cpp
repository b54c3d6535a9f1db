// The actions' view of their session. Until the sessions bring their pointers, the actions run
// without a session: no pending set, no output, no status object.
#include "Remote/remoteactionvn460.h"

CDataContainer* CRemoteActionVN460::Dc() { return nullptr; }
CScpiOut* CRemoteActionVN460::Out() { return nullptr; }
CStateProtected* CRemoteActionVN460::State() { return nullptr; }
CParameter* CRemoteActionVN460::Pending() { return nullptr; }
void CRemoteActionVN460::SessionSwitchStarttab(short) {}
int16_t CRemoteActionVN460::SessionTestResult() { return -1; }
int32_t CRemoteActionVN460::SessionClientSlot() { return -1; }
bool CRemoteActionVN460::SessionFunctionConcurrent() { return false; }
int32_t CRemoteActionVN460::SessionByteEscape(int32_t) { return -1; }
void CRemoteActionVN460::SessionEnableRemoteParameter(bool) {}
bool CRemoteActionVN460::SessionRemoteParameterEnabled() { return false; }
void CRemoteActionVN460::SessionTransferRemoteParameter() {}
void CRemoteActionVN460::SessionSetTraceLimit(int32_t, int32_t) {}
