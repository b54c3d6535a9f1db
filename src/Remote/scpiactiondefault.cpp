// The action object of a session until the command actions exist: queries answer nothing and
// every command is taken.
#include "Remote/remoteaction.h"

namespace {

class CDefaultScpiAction : public CRemoteAction {
 public:
  void CharacterAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, uint8_t, uint32_t, uint8_t, char, CError&) override {}
  // Skips a block that may come in several pieces. Continuation 0 marks the first piece and sets
  // the full length; later calls count on from m_lLeft. A block of 10 with 4 bytes available takes
  // 4 and returns 1 for more; a next piece of 8 gives up 6, leaves 2 for the parser and returns 0.
  long BlockAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char** data, uint16_t* available, long length, uint8_t,
                   short continuation, CError&) override {
    if (continuation == 0) m_lLeft = length;
    const long n = m_lLeft < *available ? m_lLeft : *available;
    *data += n;
    *available = static_cast<uint16_t>(*available - n);
    m_lLeft -= n;
    return m_lLeft > 0 ? 1 : 0;
  }
  void StringAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char*, uint8_t, char, CError&) override {}
  void NameAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char*, uint8_t, char, CError&) override {}
  void NoDataAction(COMMAND_MODE_TYPE, uint16_t*, uint8_t, CError&) override {}
  void ExpressionAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char*, uint8_t, char, CError&) override {}
  void DataAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char*, short, short, uint8_t, char, CError&) override {}
  // Clears the caller's error as well, so asking for a suffix succeeds whatever was in it before.
  uint16_t GetNumSuff(uint16_t*, COMMAND_MODE_TYPE, CError& error) override {
    error = CError();
    return 1;
  }

 private:
  long m_lLeft = 0;
};

}  // namespace

CRemoteAction* CreateScpiAction() { return new CDefaultScpiAction; }
