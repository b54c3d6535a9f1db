// The command actions as the SCPI parser calls them: one operation per data kind. The session's
// actions implement them; every failure comes back in the CError.
#pragma once

#include <cstdint>

#include "Remote/scpierror.h"
#include "Remote/scpiout.h"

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
  // Commits the session's pending changes; the sessions bring the commit.
  virtual CError sendParameter() { return CError(); }
  virtual void notifyTraffic() {}
};
