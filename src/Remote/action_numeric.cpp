// Units with numeric data: scaling, settings, status registers, multi-item commands.
#include "Remote/remoteactionvn460.h"

void CRemoteActionVN460::DataAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* mantissa,
                                    short exponent, short suffixExponent, uint8_t query, char terminator,
                                    CError& error) {
  GetNumSuff(suffixes, code, error);
  if (error.IsError()) return;
  error = CError(E_HEADER_SEPARATOR, 0, 0);
}
