// Stand-ins for the character, string, name and expression actions and the measured-data
// queries until they are built: every such unit is refused.
#include "Remote/remoteactionvn460.h"

void CRemoteActionVN460::CharacterAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, uint8_t, uint32_t, uint8_t, char,
                                         CError& error) {
  error = CError(E_CHARACTER_NOT_ALLOWED, 0, 0);
}

void CRemoteActionVN460::StringAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char*, uint8_t, char, CError& error) {
  error = CError(E_STRING_NOT_ALLOWED, 0, 0);
}

void CRemoteActionVN460::NameAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char*, uint8_t, char, CError& error) {
  error = CError(E_CHARACTER_NOT_ALLOWED, 0, 0);
}

void CRemoteActionVN460::ExpressionAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char*, uint8_t, char,
                                          CError& error) {
  error = CError(E_EXPRESSION_NOT_ALLOWED, 0, 0);
}

bool CRemoteActionVN460::NoDataQueryMeasured(COMMAND_MODE_TYPE, uint16_t*, CError&) { return false; }

int CRemoteActionVN460::fillSensData(SENSFUNC_TYPE) {
  m_szReply[0] = 0;
  return 0;
}

E_TYPE CCrossSwitchMatrix::string2number(char*) { return E_CHARACTER_NOT_ALLOWED; }
