// What the SCPI parser and the status registers need of a session's output channel. The channel
// itself (answers, traces, transports) comes with the sessions; it implements these operations.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"

using COMMAND_MODE_TYPE = uint32_t;

class CScpiOut : public CSignalHandler {
 public:
  // Called in the input process.
  virtual void Abort() = 0;
  virtual void QueryCmnd() = 0;
  virtual void EndOfString() = 0;
  virtual void Message(const char* text, long length) = 0;
  virtual void MessageContd(const char* text, long length) = 0;
  virtual void CmdProcessed(COMMAND_MODE_TYPE code, unsigned char query) = 0;
  virtual void ReadStatusbyte() = 0;
  // Called in the output process by the status registers.
  virtual void SetStatusbyte(long stb) = 0;
  virtual void SetStatusbyteLeaveRsv(long stb) = 0;
  virtual void SetIst(long ist) {}
};
