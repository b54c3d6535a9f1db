// Queries without data: common, status, system, format and diagnostic queries, and the
// queries of receiver settings.
#include "Remote/remoteactionvn460.h"

bool CRemoteActionVN460::NoDataQueryCommon(COMMAND_MODE_TYPE, uint16_t, CError&) { return false; }

bool CRemoteActionVN460::NoDataQuerySettings(COMMAND_MODE_TYPE, uint16_t, CError&) { return false; }
