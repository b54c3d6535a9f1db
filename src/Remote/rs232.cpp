/*
 * Runs a serial link on the platform's UART driver with one process for sending and one for
 * receiving. Write queues a pooled message to the send process, whose Dispatcher passes it to
 * ddWrite; CbSent returns it there to be deleted, which frees its unit. Input starts in CbAlloc,
 * goes through CbReceived to the receive process, is charged to the receive pool in
 * ReceiveCallback and ends with the registered handlers, which fetch it by Read or Recv. Close
 * ends the processes but keeps the pools, so the link can be opened again.
 */
#include "Remote/rs232.h"

#include <cstring>
#include <new>

namespace {
constexpr uint8_t kEscape = 0x7D;
constexpr uint8_t kEscapeXor = 0x20;
constexpr int kSendPriority = 3;
constexpr int kReceivePriority = 3;
constexpr long kProcessStack = 1000;
constexpr uint32_t kBusyRetryMs = 50;

// Control bytes and the escape byte itself become two bytes: 0x0A is sent as 7D 2A and 0x7D as 7D
// 5D. The second byte is thus never one that needs escaping.
bool NeedsEscape(uint8_t b) { return b < 0x20 || b == kEscape; }

int FreeUnits(os::Semaphore* sem) {
  if (sem == nullptr) return 0;
  const int n = os::get_sem(sem);
  return n < 0 ? 0 : n;
}

void EndProcess(uint32_t& pid) {
  // The calling process is spared, so a Close made from one of the link's own processes can run to
  // its end.
  if (pid != 0 && pid != os::current_process()) os::kill_proc(pid);
  pid = 0;
}
}  // namespace

// ---- messages --------------------------------------------------------------------------------

uint32_t CRS232MessageTx::Append(const uint8_t* p, uint32_t n) {
  // Takes what fits and drops the rest: with 1660 bytes held, an Append of 10 takes 1 and returns
  // 1, so the caller must check the count.
  const uint32_t k = n < Free() ? n : Free();
  if (k != 0) std::memcpy(m_aData + m_nLength, p, k);
  m_nLength += k;
  return k;
}

void CRS232MessageTx::Escape() {
  const uint32_t n = m_nLength < m_nCapacity ? m_nLength : m_nCapacity;
  // The output can overtake the input, so the bytes are read from a copy. If all 1661 need
  // escaping they grow to 3322, the full data area. The length may then exceed the capacity, so
  // Append needs a Reset first.
  std::memcpy(m_aCopy, m_aData, n);
  uint32_t out = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t b = m_aCopy[i];
    if (NeedsEscape(b)) {
      m_aData[out++] = kEscape;
      m_aData[out++] = uint8_t(b ^ kEscapeXor);
    } else {
      m_aData[out++] = b;
    }
  }
  m_nLength = out;
  m_bEscaped = true;
}

// ---- link ------------------------------------------------------------------------------------

const long CRS232::m_BaudrateTable[CRS232::kBaudCount] = {150,   300,   600,   1200,  2400,  4800,
                                                         9600,  19200, 38400, 57600, 115200};

const SCC_CALLBACKS CRS232::m_dcFuncs = {CRS232::CbAlloc, CRS232::CbFree, CRS232::CbError,
                                         CRS232::CbReceived, CRS232::CbSent};

CRS232* CRS232::m_apLinks[CRS232::kMaxLinks] = {};

CRS232::CRS232() : m_RxHandler(this) {
  // Masking interrupts keeps two links from claiming the same slot. When all slots are taken the
  // link is not entered and FromId cannot find it.
  os::IntLock masked;
  for (int i = 0; i < kMaxLinks; ++i) {
    if (m_apLinks[i] == nullptr) {
      m_apLinks[i] = this;
      m_nId = i;
      return;
    }
  }
}

CRS232* CRS232::FromId(long id) { return id >= 0 && id < kMaxLinks ? m_apLinks[id] : nullptr; }

CRS232::~CRS232() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  if (m_nId >= 0) m_apLinks[m_nId] = nullptr;
  if (m_nUnit >= 0 || m_nTxPid != 0 || m_nRxPid != 0) Close();
  // Messages still out hold units; their semaphores must outlive them.
  for (os::Semaphore** pool : {&m_pTxPool, &m_pRxPool}) {
    if (*pool != nullptr && os::get_sem(*pool) == kPoolUnits) os::kill_sem(*pool);
    *pool = nullptr;
  }
}

long CRS232::ConvBaudRateEnum(long index) {
  // Index 6 gives 9600, while 11 or a negative index gives -1.
  return index >= 0 && index < kBaudCount ? m_BaudrateTable[index] : -1;
}

long CRS232::Open(const char* name, long unit, long baud, long parity, long stopBits, long dataBits,
                  long handshake, char endChar, long value1101, char endChar2) {
  if (m_nUnit >= 0) return -1;
  // The pools live as long as the link: messages may outlast a close.
  if (m_pTxPool == nullptr) m_pTxPool = os::create_sem(kPoolUnits);
  if (m_pRxPool == nullptr) m_pRxPool = os::create_sem(kPoolUnits);
  m_nHandle = biosOpen(name);
  if (m_nHandle < 0 || biosCall(m_nHandle, kBiosIdentify, nullptr) != kBiosKindSerial) return -1;
  const SCCUART_FUNCTIONS* funcs = nullptr;
  if (biosCall(m_nHandle, kBiosFunctions, &funcs) != 0 || funcs == nullptr) return -1;
  m_pFuncs = funcs;
  m_nOpenUnit = unit;
  if (OpenUnit() != 0) return -1;
  // Created after the unit is open, so a failed OpenUnit leaves no process to end, and started
  // before ddStart, so that driver callbacks find them in place.
  m_nTxPid = CSignalHandler::CreateGenericProcess(kProcessStack, kSendPriority, this, "RS232Send");
  m_nRxPid = CSignalHandler::CreateGenericProcess(kProcessStack, kReceivePriority, &m_RxHandler, "RS232Receive");
  os::start(m_nTxPid);
  os::start(m_nRxPid);
  if (SetSerialParameters(baud, parity, stopBits, dataBits, handshake, endChar, value1101, endChar2) != 0 ||
      m_pFuncs->ddStart(uint32_t(m_nUnit)) != 0) {
    Close();
    return -1;
  }
  // Cleared last: until then CbAlloc refuses the driver any receive block.
  m_bClosed = false;
  return 0;
}

long CRS232::OpenUnit() {
  if (m_pFuncs == nullptr || m_nOpenUnit < 0) return -1;
  SCC_PROCESSES procs{};
  if (m_pFuncs->ddOpen(uint32_t(m_nOpenUnit), kDriverBuffer, this, &m_dcFuncs, &procs) != 0) return -1;
  // Set only after ddOpen succeeds, so m_nUnit >= 0 means throughout that the driver holds an open
  // unit.
  m_nUnit = m_nOpenUnit;
  m_nDriverProcs = 0;
  for (uint32_t i = 0; i < procs.count && i < 2; ++i) {
    const SCC_PROCESS& p = procs.process[i];
    m_aDriverPid[i] = os::create_process(os::ProcType::Interrupt, p.name, p.entry, std::size_t(kProcessStack),
                                         p.priority, p.vector);
    os::start(m_aDriverPid[i]);
    ++m_nDriverProcs;
  }
  return 0;
}

long CRS232::SetSerialParameters(long baud, long parity, long stopBits, long dataBits, long handshake,
                                 char endChar, long value1101, char endChar2) {
  if (m_nUnit < 0 || m_pFuncs == nullptr) return -1;
  // Values 0 to 2 pass unchanged, 3 becomes 4, and anything else, such as 4 or -1, becomes 3.
  const intptr_t hs = handshake >= 0 && handshake <= 2 ? handshake : handshake == 3 ? 4 : 3;
  // Tag and value pairs closed by kTagEnd. At most nine pairs are added, which with the end tag
  // fill 19 of the 21 slots; there is room for one more pair.
  intptr_t list[2 * 10 + 1];
  int n = 0;
  auto add = [&](intptr_t tag, intptr_t value) {
    list[n++] = tag;
    list[n++] = value;
  };
  add(kTagBaud, baud);
  add(kTagRxBlock, 100);
  add(kTagHandshake, hs);
  // These codes are indexes, not counts: data bits 0, stop bits 0 and parity 2 give 7 data bits, 1
  // stop bit and even parity.
  add(kTagDataBits, dataBits == 0 ? 7 : 8);
  add(kTagStopBits, stopBits == 0 ? 1 : 2);
  add(kTagParity, parity == 1 ? 'O' : parity == 2 ? 'E' : 'N');
  add(kTagEndChar, endChar);
  // A second end character is a further pair with the same tag; zero means there is none.
  if (endChar2 != 0) add(kTagEndChar, endChar2);
  add(kTag1101, value1101);
  list[n] = kTagEnd;
  // Kept even if the driver refuses the list; ChangeModes reads back the handshake, both end
  // characters and value 1101 from here.
  m_nBaud = baud;
  m_nParity = parity;
  m_nStopBits = stopBits;
  m_nDataBits = dataBits;
  m_nHandshake = handshake;
  m_cEndChar = endChar;
  m_nValue1101 = value1101;
  m_cEndChar2 = endChar2;
  return m_pFuncs->ddSetConf(uint32_t(m_nUnit), list);
}

long CRS232::ChangeModes(long baud, long parity, long stopBits, long dataBits) {
  if (m_nUnit < 0 || m_pFuncs == nullptr) return -1;
  // Only the unit and its interrupt processes are replaced; the send and receive processes and the
  // pools stay. A message the send process tries to write while m_nUnit is -1 is deleted unsent.
  m_pFuncs->ddClose(uint32_t(m_nUnit));
  m_nUnit = -1;
  // The reopened unit brings its own interrupt process.
  for (int i = m_nDriverProcs - 1; i >= 0; --i) EndProcess(m_aDriverPid[i]);
  m_nDriverProcs = 0;
  if (OpenUnit() != 0) return -1;
  if (SetSerialParameters(baud, parity, stopBits, dataBits, m_nHandshake, m_cEndChar, m_nValue1101, m_cEndChar2) != 0)
    return -1;
  return m_pFuncs->ddStart(uint32_t(m_nUnit)) == 0 ? 0 : -1;
}

void CRS232::EndProcesses() {
  // The driver's processes end first, since their callbacks send to the two processes ended after
  // them.
  for (int i = m_nDriverProcs - 1; i >= 0; --i) EndProcess(m_aDriverPid[i]);
  m_nDriverProcs = 0;
  EndProcess(m_nRxPid);
  EndProcess(m_nTxPid);
  CSignalHandler::DeRegisterHandler(&m_RxHandler);
  CSignalHandler::DeRegisterHandler(this);
}

long CRS232::Close() {
  // Set before the driver closes, so that its callbacks hand out no more blocks and delete those
  // that still arrive.
  m_bClosed = true;
  long r = 0;
  if (m_nUnit >= 0 && m_pFuncs != nullptr) r = m_pFuncs->ddClose(uint32_t(m_nUnit));
  // Must precede the clear below: Dispatcher drops the message in hand only when the unit is
  // closed.
  m_nUnit = -1;
  // Output still queued for the send process gives its units back before the process ends.
  if (m_nTxPid != 0 && m_nTxPid != os::current_process() && os::process_alive(m_nTxPid))
    delete SendWaitForReply(new CRS232ClearTxQueue());
  EndProcesses();
  if (m_pPending != nullptr) {
    delete m_pPending;
    m_pPending = nullptr;
  }
  m_bFlowStopped = false;
  return -r;
}

// Takes ownership in both cases and returns 0 even when the message is dropped, so the caller must
// not touch it afterwards.
long CRS232::Write(CRS232MessageTx* message) {
  if (message == nullptr) return 0;
  if (m_nTxPid == 0) {
    delete message;   // no send process: the unit goes back
    return 0;
  }
  message->m_nSigNo = SIG_RS232_TX;
  Send(message, false, true);
  return 0;
}

CRS232MessageTx* CRS232::TxAlloc() {
  // The storage is charged to the send pool before the message is built in it by placement new;
  // m_pSem names the pool that gets the unit back on deletion.
  void* p = CQueuedSignal::operator new(sizeof(CRS232MessageTx), m_pTxPool, true);
  if (p == nullptr) return nullptr;
  auto* m = ::new (p) CRS232MessageTx();
  m->m_pSem = m_pTxPool;
  return m;
}

long CRS232::Read(CRS232MessageRx** message, unsigned long timeout) {
  if (message == nullptr) return -1;
  *message = nullptr;
  CSignalHandler* consumer = GetRxProcess();
  if (consumer == nullptr) return -1;
  // One wanted signal, with the consumer's handle in the top byte, so handlers sharing a process
  // do not take each other's data: handle 5 waits for 0x05190000.
  const uint32_t sel[] = {1, consumer->GetHandle() << 24 | SIG_RS232_RX};
  void* r = timeout == 0xFFFFFFFFul ? os::receive(sel) : os::receive_w_tmo(uint32_t(timeout), sel);
  if (r == nullptr) return -1;
  *message = static_cast<CRS232MessageRx*>(r);
  if (m_bByteEscaping) Unescape(*message);
  return 0;
}

void CRS232::Unescape(CRS232MessageRx* m) {
  // Works in place because the output never overtakes the input. m_bEscapePending carries a pair
  // across blocks: if one ends in 7D and the next starts with 2A, the second yields 0A. A block
  // holding just 7D becomes empty.
  uint32_t out = 0;
  for (uint32_t i = m->m_nOffset; i < m->m_nLength; ++i) {
    const uint8_t b = m->m_aData[i];
    if (m_bEscapePending) {
      m->m_aData[out++] = uint8_t(b ^ kEscapeXor);
      m_bEscapePending = false;
    } else if (b == kEscape) {
      m_bEscapePending = true;
    } else {
      m->m_aData[out++] = b;
    }
  }
  m->m_nOffset = 0;
  m->m_nLength = out;
}

long CRS232::Recv(unsigned char* buffer, long max) {
  if (buffer == nullptr || max <= 0) return 0;
  CSignalHandler* consumer = GetRxProcess();
  if (consumer == nullptr) return 0;
  const uint32_t sel[] = {1, consumer->GetHandle() << 24 | SIG_RS232_RX};
  long got = 0;
  for (;;) {
    if (m_pPending != nullptr) {
      // Room is zero when a finished block filled the buffer exactly; the next queued block is
      // then only parked in m_pPending.
      const uint32_t room = uint32_t(max - got);
      const uint32_t have = m_pPending->Remaining();
      const uint32_t n = have < room ? have : room;
      std::memcpy(buffer + got, m_pPending->m_aData + m_pPending->m_nOffset, n);
      m_pPending->m_nOffset += n;
      got += long(n);
      // What does not fit waits for the next call: a block of 100 read with max 60 returns 60 and
      // leaves 40.
      if (m_pPending->Remaining() != 0) return got;
      CRS232MessageRx* done = m_pPending;
      m_pPending = nullptr;
      RxDestroy(done);
    }
    // Once some bytes are in hand only queued blocks are added, without waiting. With none, as
    // after a block that unescaped to nothing, Read blocks.
    if (got > 0) {
      void* r = os::receive_w_tmo(0, sel);
      if (r == nullptr) return got;
      m_pPending = static_cast<CRS232MessageRx*>(r);
      if (m_bByteEscaping) Unescape(m_pPending);
    } else if (Read(&m_pPending, 0xFFFFFFFFul) != 0) {
      return 0;
    }
  }
}

void CRS232::RxDestroy(CRS232MessageRx* message) {
  // The units are counted before this message returns its own, so with 35 free the peer stays held
  // until a later release. The gap between 12 and 36 keeps flow control from toggling on every
  // block.
  if (m_bFlowStopped && FreeRxUnits() >= kFlowResume && SetFlow(0) == 0) m_bFlowStopped = false;
  delete message;
}

long CRS232::SetFlow(long value) {
  if (m_nUnit < 0 || m_pFuncs == nullptr) return -1;
  // Callers pass 1 to hold the peer and 0 to let it go on. m_nHandshake is left alone, so
  // ChangeModes still applies the configured handshake.
  const intptr_t list[] = {kTagHandshake, value, kTagEnd};
  return m_pFuncs->ddSetConf(uint32_t(m_nUnit), list);
}

void CRS232::SetRxProcess(CSignalHandler* h) {
  // The order of registration matters: the first handler gets the original block, later ones get
  // copies.
  if (h == nullptr || m_nRx >= kMaxHandlers) return;
  m_apRx[m_nRx++] = h;
}

CSignalHandler* CRS232::GetRxProcess() const {
  const uint32_t self = os::current_process();
  for (int i = 0; i < m_nRx; ++i)
    if (m_apRx[i]->GetPid() == self) return m_apRx[i];
  // A sole handler serves whatever process calls; with several, a process that registered none
  // gets null and its Read fails.
  return m_nRx == 1 ? m_apRx[0] : nullptr;
}

void CRS232::SetErrorProcess(CSignalHandler* h) {
  if (h == nullptr || m_nErr >= kMaxHandlers) return;
  m_apErr[m_nErr++] = h;
}

void CRS232::ClearTxQueue() {
  // Unlike the clear in Close this does not wait, so output may still be queued on return.
  if (m_nTxPid != 0) Send(new CRS232ClearTxQueue(), false, true);
}

void CRS232::SetByteEscaping(bool on) {
  // A real change of mode forgets half an escape pair, which would otherwise alter the first byte
  // read after escaping is next switched on.
  if (on != m_bByteEscaping) m_bEscapePending = false;
  m_bByteEscaping = on;
}

int CRS232::FreeRxUnits() const { return FreeUnits(m_pRxPool); }
int CRS232::FreeTxUnits() const { return FreeUnits(m_pTxPool); }

void CRS232::GetFilter(uint32_t* list, uint32_t max) {
  if (list == nullptr || max < 1) return;
  list[0] = 1;
  // The busy loop in Dispatcher counts on a clear being handled while it waits.
  list[1] = SIG_RS232_CLEAR_TX;
}

// The send process.
long CRS232::Dispatcher(CSignal* sig) {
  switch (sig->GetSigNoRoot()) {
    case SIG_RS232_TX: {
      auto* m = static_cast<CRS232MessageTx*>(sig);
      // The mark prevents a second pass, which would turn 7D 2A into 7D 5D 2A, and lets
      // terminators through as they are.
      if (m_bByteEscaping && !m->m_bEscaped) m->Escape();
      m_pTxInHand = m;
      for (;;) {
        const long r = m_nUnit >= 0 && m_pFuncs != nullptr
                           ? m_pFuncs->ddWrite(uint32_t(m_nUnit), m->m_aData, m->m_nLength, static_cast<CSignal*>(m))
                           : -1;
        if (r != kSccBusy) {
          // A closed unit counts as a refusal too. On 0 the driver owns the message until CbSent
          // or CbFree.
          if (r != 0) delete m;   // the driver refused it: nothing to wait for
          break;
        }
        // A reopened unit forgets what it held, so the wait for a finished message is retried.
        WaitForSignal(SIG_RS232_TX_DONE, kBusyRetryMs);
        if (m_pTxInHand == nullptr) break;   // dropped by a clear while the unit was closed
      }
      m_pTxInHand = nullptr;
      return 1;
    }
    case SIG_RS232_TX_DONE:
      delete sig;
      return 1;
    case SIG_RS232_CLEAR_TX: {
      const uint32_t sel[] = {1, GetHandle() << 24 | SIG_RS232_TX};
      while (void* r = os::receive_w_tmo(0, sel)) delete static_cast<CSignal*>(r);
      // The message in hand was not accepted by the driver, so it can be deleted here; the null
      // pointer tells the write loop not to touch it again.
      if (m_nUnit < 0 && m_pTxInHand != nullptr) {
        delete m_pTxInHand;
        m_pTxInHand = nullptr;
      }
      // A waiting sender gets the signal back and owns it; otherwise it ends here.
      if (sig->m_nReply != 0 && os::sender(sig) != os::current_process()) {
        sig->m_nReply = 0;
        os::send(sig, os::sender(sig));
      } else {
        delete sig;
      }
      return 1;
    }
    default:
      return CSignalHandler::Dispatcher(sig);
  }
}

// ---- receive side ----------------------------------------------------------------------------

long CRxHandler::Dispatcher(CSignal* sig) {
  if (sig->GetSigNoRoot() != SIG_RS232_RX) return CSignalHandler::Dispatcher(sig);
  m_pLink->ReceiveCallback(static_cast<CRS232MessageRx*>(sig));
  return 1;
}

void CRS232::ReceiveCallback(CRS232MessageRx* message) {
  // The block stops counting as in flight here because from now on it either holds a pool unit or
  // is deleted.
  if (m_nRxInFlight > 0) --m_nRxInFlight;
  if (m_nRx == 0 || m_bClosed) {
    delete message;
    return;
  }
  // No unit left means the block is lost, and the error handlers hear of it as an overrun.
  if (message->AttachSemaphore(m_pRxPool, false) == nullptr) {
    TellErrorHandlers(kSccOverrun);
    delete message;
    return;
  }
  if (!m_bFlowStopped && FreeRxUnits() <= kFlowStop && SetFlow(1) == 0) m_bFlowStopped = true;
  // Copies are not attached to the pool, so a block costs one unit however many handlers there
  // are. The original goes last, since its receiver may delete it while copies are still being
  // made.
  for (int i = 1; i < m_nRx; ++i) {
    auto* copy = new CRS232MessageRx();
    copy->m_nLength = message->m_nLength;
    std::memcpy(copy->m_aData, message->m_aData, message->m_nLength);
    m_apRx[i]->Send(copy, false, true);
  }
  m_apRx[0]->Send(message, false, true);
}

void CRS232::TellErrorHandlers(uint32_t bits) {
  for (int i = 0; i < m_nErr; ++i) m_apErr[i]->Send(new CRS232MessageEx(bits, this), false, true);
}

// ---- driver callbacks (the driver's interrupt process) -----------------------------------------

void* CRS232::CbAlloc(void* ctx, uint8_t** data, uint32_t* capacity) {
  auto* link = static_cast<CRS232*>(ctx);
  // No more blocks on their way than the receive pool can take: the rest waits in the port
  // (the peer is held back) instead of being dropped as an overrun.
  // Until the session's input process has registered, what a peer sends early waits there too.
  if (link->m_bClosed || link->m_nRx == 0 || link->m_nRxInFlight >= link->FreeRxUnits()) return nullptr;
  auto* m = new CRS232MessageRx();
  ++link->m_nRxInFlight;
  *data = m->m_aData;
  *capacity = m->m_nCapacity;
  // The driver keeps a plain void pointer, so it must be made from CSignal*, the type the other
  // callbacks cast it back to.
  return static_cast<CSignal*>(m);
}

void CRS232::CbFree(void* ctx, void* message) {
  auto* link = static_cast<CRS232*>(ctx);
  auto* sig = static_cast<CSignal*>(message);
  // Sent messages can come through here as well, and only receive blocks were counted by CbAlloc.
  if (sig->GetSigNoRoot() == SIG_RS232_RX && link->m_nRxInFlight > 0) --link->m_nRxInFlight;
  delete sig;
}

void CRS232::CbError(void* ctx, uint32_t bits) {
  auto* link = static_cast<CRS232*>(ctx);
  ++link->m_nErrorCount;
  link->m_nLastError = bits;
  link->TellErrorHandlers(bits);
}

void CRS232::CbReceived(void* ctx, void* message, uint32_t length) {
  auto* link = static_cast<CRS232*>(ctx);
  auto* m = static_cast<CRS232MessageRx*>(static_cast<CSignal*>(message));
  m->m_nLength = length < m->m_nCapacity ? length : m->m_nCapacity;
  m->m_nOffset = 0;
  if (link->m_bClosed || link->m_nRxPid == 0) {
    // ReceiveCallback will not see this block, so its count is taken back here.
    if (link->m_nRxInFlight > 0) --link->m_nRxInFlight;
    delete m;
    return;
  }
  link->m_RxHandler.Send(m, false, true);
}

void CRS232::CbSent(void* ctx, void* message) {
  auto* link = static_cast<CRS232*>(ctx);
  auto* sig = static_cast<CSignal*>(message);
  if (link->m_nTxPid == 0) {
    delete sig;
    return;
  }
  // Renumbering sends the message down the done branch of Dispatcher, where it is deleted and can
  // wake a write that found the driver busy.
  sig->m_nSigNo = SIG_RS232_TX_DONE;
  link->Send(sig, false, true);
}
