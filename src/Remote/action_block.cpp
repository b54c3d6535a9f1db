// Block data is refused until the block transfers are built.
#include "Remote/remoteactionvn460.h"

long CRemoteActionVN460::BlockAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char**, uint16_t*, long, uint8_t,
                                     short, CError& error) {
  error = CError(E_BLOCK_NOT_ALLOWED, 0, 0);
  return 2;
}
