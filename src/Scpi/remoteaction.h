// The command actions as the SCPI parser calls them: one operation per data kind. The session's
// actions implement them; every failure comes back in the CError.
#pragma once

#include <cstdint>

#include "Scpi/scpierror.h"
#include "Remote/scpiout.h"

class CStateProtected;
class CSocketScpiRemote;
class CDataContainer;

class CRemoteAction {
 public:
  virtual ~CRemoteAction() = default;
  virtual void CharacterAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, uint8_t cls,
                               uint32_t value, uint8_t query, char terminator, CError& error) = 0;
  // 0 done, 1 more bytes needed, anything else an error.
  virtual long BlockAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char** data,
                           uint16_t* available, long length, uint8_t query, short continuation,
                           CError& error) = 0;
  virtual void StringAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* text,
                            uint8_t query, char terminator, CError& error) = 0;
  virtual void NameAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* text,
                          uint8_t query, char terminator, CError& error) = 0;
  virtual void NoDataAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint8_t query, CError& error) = 0;
  virtual void ExpressionAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* text,
                                uint8_t query, char terminator, CError& error) = 0;
  virtual void DataAction(COMMAND_MODE_TYPE code, uint16_t* suffixes, uint16_t item, char* mantissa,
                          short exponent, short suffixExponent, uint8_t query, char terminator,
                          CError& error) = 0;
  // Commits the session's pending changes (nothing without a session).
  virtual CError sendParameter();
  virtual void notifyTraffic() {}
  // The session's connection ended: a block still waiting for bytes will never be complete.
  virtual void ConnectionEnded() {}
  // The numeric header suffix the command uses (1 when none); a suffix where the command takes
  // none is error 13.
  virtual uint16_t GetNumSuff(uint16_t* suffixes, COMMAND_MODE_TYPE code, CError& error) = 0;

  // The session wires these when it prepares its connection.
  void SetScpiOut(CScpiOut* pOut) { m_pScpiOut = pOut; }
  void SetState(CStateProtected* pState) { m_pState = pState; }
  void SetRemote(CSocketScpiRemote* pRemote) { m_pRemote = pRemote; }
  void SetDataContainer(CDataContainer* pDc) { m_pDataContainer = pDc; }
  CScpiOut* GetScpiOut() const { return m_pScpiOut; }
  CStateProtected* GetState() const { return m_pState; }
  CSocketScpiRemote* GetRemote() const { return m_pRemote; }
  CDataContainer* GetDataContainer() const { return m_pDataContainer; }

 protected:
  CScpiOut* m_pScpiOut = nullptr;
  CStateProtected* m_pState = nullptr;
  CSocketScpiRemote* m_pRemote = nullptr;
  CDataContainer* m_pDataContainer = nullptr;
};

// The action object of a new SCPI session.
CRemoteAction* CreateScpiAction();
