// The SCPI session over the serial line: the TCP session with its input and output channels bound
// to the serial link instead of a socket. The receiver opens the link and makes the session once
// at start-up; it lives for the whole run.
#pragma once

#include <cstdint>

#include "Remote/rs232.h"
#include "Remote/scpiin.h"
#include "Remote/socketscpiremote.h"
#include "Remote/tcpout.h"

class CDataContainer;

class CRS232ScpiRemote : public CSocketScpiRemote {
 public:
  static constexpr unsigned long kRemoteType = 1;
  static CRemote* CreateRemote();
  // nSocket is the link's id (CRS232::FromId).
  void init(CDataContainer* pDc, int32_t nSlot, int32_t nSocket, int32_t nAddress, int32_t nPort, int32_t a6,
            int32_t a7, int32_t a8) override;
  void OnClose() override;

 protected:
  bool ForAConnection() const override { return false; }
};

class CRS232ScpiIn : public CSocketScpiIn {
 public:
  CRS232* getRS232() override { return m_pRS232; }
  void MainLoop() override;

 private:
  CRS232* m_pRS232 = nullptr;
};

class CRS232ScpiOut : public CSocketScpiOut {
 public:
  ~CRS232ScpiOut() override;
  long Init(long lLink) override;
  long Dispatcher(CSignal* pSig) override;
  void Output() override;
  void AllocNewBuffer() override;
  void SendBuffer() override;
  void ResetBuffer() override;
  void AddCharacter(long c) override;
  void AddTraceData(CTrace* trace, long length) override;
  void AddMem(const char* text, long length) override;
  long SendDirect(const char* text, long length) override;

  CRS232* GetRS232() const { return m_pRS232; }

 private:
  void Append(const uint8_t* p, uint32_t n);
  void SendMessage(const char* text, uint32_t length, bool escaped);

  CRS232* m_pRS232 = nullptr;
  CRS232MessageTx* m_pTxMsg = nullptr;
};

// Start-up: opens the serial link at 9600 baud, 8N1 and makes the serial SCPI session in the data
// container. Returns the session's slot, or a negative value when the port or the session could
// not be made.
int32_t StartRS232Session(CDataContainer* dc);
// Closes and deletes the link once its session is gone (a restart of the firmware, tests).
void StopRS232Link();
extern CRS232* pRS232Link;
