// Units without data: the entry, the command forms, *RST and the RAM volume format.
#include "Remote/remoteactionvn460.h"

// A suffix error ends the unit first. A query needs sendParameter to succeed, then goes to three
// groups in turn until one returns true; an unclaimed query is refused.
void CRemoteActionVN460::NoDataAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint8_t query, CError& error) {
  const uint16_t suffix = GetNumSuff(suffixes, code, error);
  if (error.IsError()) return;
  if (!query) return NoDataCommand(code, suffix, error);
  error = sendParameter();
  if (error.IsError()) return;
  if (NoDataQueryCommon(code, suffix, error) || NoDataQuerySettings(code, suffix, error) ||
      NoDataQueryMeasured(code, suffixes, error))
    return;
  error = CError(code == scpi::kNoCode ? E_MISSING_PARAMETER : E_COMMAND, 0, 0);
}

// Refuses each command; only kNoCode is reported as a missing parameter.
void CRemoteActionVN460::NoDataCommand(COMMAND_MODE_TYPE code, uint16_t, CError& error) {
  error = CError(code == scpi::kNoCode ? E_MISSING_PARAMETER : E_UNDEFINED_HEADER, 0, 0);
}
