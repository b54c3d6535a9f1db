// What the keyword, string and list actions ask of their session beyond the frame's view:
// without a session there are no sensor functions, no client address and no trace output.
#include "Remote/remoteactionvn460.h"

SENSFUNC_TYPE CRemoteActionVN460::SessionSensorFunction() { return SENSFUNC_TYPE(); }
void CRemoteActionVN460::SessionSetFunctionConcurrent(bool) {}
uint32_t CRemoteActionVN460::SessionClientAddress() { return 0; }
int16_t CRemoteActionVN460::SessionFeedControl(int32_t) { return 0; }
void CRemoteActionVN460::SessionXferTrace(int32_t, bool, bool) {}
void CRemoteActionVN460::SessionOutputTraceLimit(int32_t) {}
void CRemoteActionVN460::SessionOutputTracePoints(int32_t, int32_t) {}
