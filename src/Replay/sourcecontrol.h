// Replay sources: they attach to the replay, take the empty buffers it hands them, fill them
// with the recorder's byte stream (without looking at frame boundaries) and pass full buffers to
// the replay's buffer control. CSourceControlLan serves one TCP client on port 5566;
// CSourceControlTS takes the frame messages of a link whose route addresses component 0x02830010.
#pragma once

#include <cstdint>

#include "Korvo/OS/kos.h"
#include "OSLayer/loadgauge.h"
#include "OSLayer/sighandler.h"

class CReplay;
class CDmaTxBuffer;

inline constexpr SIGNAL_ROOT_TYPE kSigSourceStart = 0x2b0000, kSigLinkClientConnected = 0x2b0001,
                                  kSigLinkClientLeft = 0x2b0002;

class CSourceControl : public CSignalHandler {
 public:
  static constexpr int kSourceUnits = 15;
  static constexpr uint32_t kMaxFilter = 6;
  // The longest the source holds back while the processes below get no processor time.
  static constexpr uint32_t kShareWaitMs = 50;
  uint32_t HeldBack() const { return uint32_t(m_HeldBack.Total()); }

  CSourceControl() = default;
  ~CSourceControl() override;
  long Dispatcher(CSignal* sig) override;
  void RegisterCallback(uint32_t pid) override;
  long RemoveSignal(SIGNAL_ROOT_TYPE root) override;

  virtual long Send(CSignal* sig);
  [[noreturn]] virtual void MainLoop();
  // Selection list {count, signal numbers...} for the main loop's receive.
  virtual const uint32_t* GetSignalFilter() = 0;
  virtual void Connect2Replay();
  virtual void Disconnect2Replay();
  virtual void CleanUp() = 0;
  virtual void FillBuffer(CDmaTxBuffer* buffer) = 0;

  void SetReplayControl(CReplay* r) { m_pReplay = r; }
  bool Attached() const { return m_pBufferCtrl != nullptr; }

 protected:
  // Starts filling an empty buffer.
  void TakeBuffer(CDmaTxBuffer* buffer);
  // Hands a full buffer on and gets ready for the next one.
  void PassBuffer();
  // Drops a half-filled buffer and every empty one still queued here.
  void DropBuffers();
  // Waits while the processes below get no processor time; counted, told in the log at most
  // every CShedCount::kLogMs, and when the processor keeps up again or the client leaves.
  void HoldBack();
  void HeldBackEnd(uint64_t stretch, const char* why);
  static uint64_t NowMs();
  void SetFilter(std::initializer_list<uint32_t> always, bool reading, uint32_t readRoot);
  // Copies what fits of [src, src + n) into the current buffer; the bytes taken.
  uint32_t Fill(const uint8_t* src, uint32_t n);

  CSignalHandler* m_pBufferCtrl = nullptr;
  CReplay* m_pReplay = nullptr;
  os::Semaphore* m_pSem = nullptr;
  int32_t m_lReading = 0;
  int32_t m_lReady = 1;
  uint32_t m_aFilter[1 + kMaxFilter] = {};
  CDmaTxBuffer* m_pBuffer = nullptr;
  uint8_t* m_pWrite = nullptr;
  uint32_t m_ulToFill = 0;
  // Times the source held back for the processes below.
  CShedCount m_HeldBack{this, &CShedCount::Line<&CSourceControl::HeldBackEnd>};
  // Data was taken in since the last look at the processes below.
  bool m_bTookData = false;
};

class CSourceControlLan : public CSourceControl {
 public:
  static constexpr uint16_t kPort = 5566;
  // A port in use is tried again, with a growing pause.
  static constexpr uint32_t kRetryFirstMs = 1000, kRetryMaxMs = 30000;
  // A newcomer beside the client is taken and closed; one that overflowed a short queue would
  // wait for the host's SYN retry instead.
  static constexpr int kListenBacklog = 1023;

  CSourceControlLan() = default;
  ~CSourceControlLan() override;
  long Dispatcher(CSignal* sig) override;
  [[noreturn]] void MainLoop() override;
  const uint32_t* GetSignalFilter() override;
  void CleanUp() override;
  void FillBuffer(CDmaTxBuffer* buffer) override;
  void HandleConnection(int32_t sd);
  void ReadSocketData();

  int32_t ListenSocket() const { return m_lListen; }
  int32_t ClientSocket() const { return m_lClient; }

 private:
  bool Listen();
  // Whether the client has closed or lost its connection: with no unread data before the end, or
  // with bytes left that no replay is reading.
  bool ClientHungUp();
  void EndClient();
  int32_t m_lListen = -1;
  int32_t m_lClient = -1;
};

// The message layer's calls the link source uses; tests put a double in their place.
class CReplayLinkPort {
 public:
  virtual ~CReplayLinkPort() = default;
  virtual uint32_t RegisterTask(uint32_t component, uint32_t pid) = 0;
  // Takes the message of a 0xA05A05 signal: its data and length in ref and *len; false when the
  // signal holds no message.
  virtual bool Fetch(void* signal, typKOS_MSG_MEM_REF* ref, uint32_t* len) = 0;
  virtual void Release(typKOS_MSG_MEM_REF* ref) = 0;
  // Whether a fetched message came from inside the node (from a link of its link driver) and not
  // from a client that speaks for a link.
  virtual bool FromNode(const typKOS_MSG_MEM_REF&) { return true; }
};

// The message layer itself.
class CKosReplayLinkPort : public CReplayLinkPort {
 public:
  uint32_t RegisterTask(uint32_t component, uint32_t pid) override;
  bool Fetch(void* signal, typKOS_MSG_MEM_REF* ref, uint32_t* len) override;
  void Release(typKOS_MSG_MEM_REF* ref) override;
  bool FromNode(const typKOS_MSG_MEM_REF& ref) override;
};

class CSourceControlTS : public CSourceControl {
 public:
  static constexpr uint32_t kComponent = 0x02830010;

  explicit CSourceControlTS(CReplayLinkPort* port = nullptr);
  ~CSourceControlTS() override;
  long Dispatcher(CSignal* sig) override;
  void RegisterCallback(uint32_t pid) override;
  [[noreturn]] void MainLoop() override;
  const uint32_t* GetSignalFilter() override;
  void CleanUp() override;
  void FillBuffer(CDmaTxBuffer* buffer) override;
  void ReadData();
  void Connect();
  void Disconnect();

  int32_t LinkState() const { return m_lLinkState; }
  static CSourceControlTS* m_pThis;

 private:
  void ReleaseMessage();
  CReplayLinkPort* m_pPort;
  CKosReplayLinkPort m_Kos;
  int32_t m_lLinkState = -1;
  const uint8_t* m_pData = nullptr;
  uint32_t m_ulLeft = 0;
  typKOS_MSG_MEM_REF m_Ref = {nullptr, nullptr};
  bool m_bHeld = false;
};
