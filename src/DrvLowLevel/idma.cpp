/*
 * Moves data between memory and peripherals on four DMA channels, either as one transfer or as a
 * ring of five descriptors that runs on. An object claims a channel record with Open, describes
 * the work with one of the Set methods and then calls Start. The record is shared with the
 * channel's interrupt process, which finds it by channel number alone. ulComplete tells the two
 * modes apart: 0 means a single transfer, any other value is the ring position the interrupt
 * process continues from. Ring buffers sit in the descriptors as bus addresses and reach the owner
 * as signals once completed.
 */
#include "DrvLowLevel/idma.h"

#include "DrvLowLevel/buswait.h"
#include "OSLayer/timeout.h"
#include "board/busaddr.h"
#include "board/hw.h"
#include "kernel/os.h"

CIdma::Channel CIdma::m_nChannels[CIdma::kChannels];
int32_t CIdma::m_bFirstOpen = 0;
uint32_t CIdma::m_pImmr = 0;

namespace {

constexpr uint32_t kImmrBase = 0xF0000000u;
constexpr uint32_t kCPCR = 0x119C0, kFLG = 0x00010000u;
// Parameter RAM offsets.
constexpr uint32_t kIBASE = 0x00, kDCM = 0x02, kIBDPTR = 0x04, kDPR_BUF = 0x06, kSS_MAX = 0x0A, kSTS = 0x0E,
                   kDTS = 0x16, kISTATE = 0x28, kPramBytes = 44;
// The setups keep the kWrapField bits already in DCM and replace the rest. Open stores 0x00C0
// there, so a setup with kMemMem writes 0x40F0.
constexpr uint16_t kWrapField = 0x01C0, kMemMem = 0x4030, kSINC = 0x0020, kDINC = 0x0010, kERM = 0x0008;
// BD status and control.
constexpr uint32_t kV = 0x80000000u, kW = 0x20000000u, kDDTB = 0x00010000u, kSDTB = 0x00000200u;
// kCtlSingle carries V and W, so its one descriptor is valid at once and wraps onto itself. kCtlRx
// carries V only and kCtlTx neither: a transmit descriptor becomes valid when WriteData gives it a
// buffer, and the ring setup adds kW to the last one.
constexpr uint32_t kCtlSingle = 0xB8183000u, kCtlRx = 0x90183000u, kCtlTx = 0x10183000u;
constexpr uint8_t kBC = 0x01, kOB = 0x04, kSC = 0x08, kAllEvents = 0x0F;
// CPM commands stay short; a command or stop that never completes must not hang the caller.
constexpr uint32_t kCommandUs = 10000;

struct ChannelHw {
  uint32_t start, stop;
  const char* name;
  void (*entry)();
  int prio;
  uint32_t vector;
  int port;          // 0 port A, 2 port C
  uint32_t pin;
};
// The index is the channel number, and each entry function passes that same fixed number to
// IntHandlerIdma, so the order of the rows must match.
const ChannelHw kHw[CIdma::kChannels] = {
    {0x1E810009u, 0x1E81000Bu, "IDMA1", &CIdma::IntHandlerIdma1, 18, 6, 2, 0x80000000u},
    {0x22A10009u, 0x22A1000Bu, "IDMA2", &CIdma::IntHandlerIdma2, 19, 7, 2, 0x40000000u},
    {0x26C10009u, 0x26C1000Bu, "IDMA3", &CIdma::IntHandlerIdma3, 20, 8, 0, 0x80000000u},
    {0x2AE10009u, 0x2AE1000Bu, "IDMA4", &CIdma::IntHandlerIdma4, 21, 9, 0, 0x04000000u},
};
constexpr uint32_t kPortBase = 0x10D00, kPDIR = 0x00, kPPAR = 0x04, kPSOR = 0x08, kPODR = 0x0C;

// Target of the request-pin calibration transfer at Open.
alignas(512) uint8_t gScratch[1024];

// False when the CPM has not taken the command within kCommandUs.
bool WaitFlgClear(uint32_t cpcr) {
  return WaitWhileBusy(kCommandUs, [cpcr] { return (hw::rd32(cpcr) & kFLG) != 0; });
}

void WriteBd(uint32_t bd, uint32_t ctl, uint32_t len, uint32_t src, uint32_t dst) {
  hw::wr32(bd + 4, len);
  hw::wr32(bd + 8, src);
  hw::wr32(bd + 12, dst);
  hw::wr32(bd, ctl);   // V last: the CPM sees a complete descriptor
}

}  // namespace

// Runs once, before the first channel is claimed. Parameter areas lie 0x40 apart, so channel 2
// gets 0x3A80, and that offset is also stored in its base pointer at 0x89FE.
void CIdma::FirstOpen() {
  m_pImmr = kImmrBase;
  for (int32_t n = 0; n < kChannels; ++n) {
    Channel& c = m_nChannels[n];
    c = Channel{};
    c.ulPram = m_pImmr + 0x3A00 + 0x40 * uint32_t(n);
    hw::wr16(m_pImmr + 0x87FE + 0x100 * uint32_t(n), uint16_t(0x3A00 + 0x40 * n));
    for (uint32_t i = 0; i < kPramBytes; i += 4) hw::wr32(c.ulPram + i, 0);
    c.ulStartCmd = kHw[n].start;
    c.ulStopCmd = kHw[n].stop;
    c.ulIdsr = m_pImmr + 0x11020 + 8 * uint32_t(n);
    c.ulIdmr = m_pImmr + 0x11024 + 8 * uint32_t(n);
  }
  m_bFirstOpen = 1;
}

// Returns the channel number, or -1 when it is out of range or already claimed. m_lChannel has to
// be set before the calibration part, because SetMemPer, Start and Stop find the record through
// it.
int32_t CIdma::Open(int32_t channel, Boolean bExtRequest) {
  if (channel < 0 || channel >= kChannels) return -1;
  if (!m_bFirstOpen) FirstOpen();
  Channel& c = m_nChannels[channel];
  if (c.lOpen) return -1;
  c.lOpen = 1;
  c.pOwner = nullptr;
  c.pReducer = nullptr;
  m_lChannel = channel;
  // Five descriptors of 16 bytes take 80 bytes, so channel 3 has its ring at 0x0DF0. BdBase
  // computes the same place as a full address; the two must stay in step.
  const uint16_t ibase = uint16_t(0x0D00 + 80 * channel);
  hw::wr16(c.ulPram + kIBASE, ibase);
  hw::wr16(c.ulPram + kIBDPTR, ibase);
  hw::wr16(c.ulPram + kDCM, 0x00C0);
  hw::wr16(c.ulPram + kDPR_BUF, uint16_t(0x1000 + 512 * channel));
  hw::wr8(c.ulIdsr, kAllEvents);
  const ChannelHw& h = kHw[channel];
  m_nIntProc = os::create_process(os::ProcType::Interrupt, h.name, h.entry, 1024, h.prio, h.vector);
  if (bExtRequest) {
    // Set before SetMemPer, because SetupSingle adds kERM to the mode only when it finds this
    // flag.
    c.bExtRequest = true;
    SetMemPer(0, hw::bus_addr(gScratch, sizeof gScratch), 512, false, false, true);
    // Without an owner the completion and out-of-buffer interrupts are masked, so the calibration
    // sends no signals.
    Start(nullptr);
    const uint32_t port = m_pImmr + kPortBase + 0x20 * uint32_t(h.port);
    hw::set32(port + kPPAR, h.pin);
    if (h.port == 0) hw::set32(port + kPSOR, h.pin);
    else hw::clr32(port + kPSOR, h.pin);
    hw::clr32(port + kPDIR, h.pin);
    hw::clr32(port + kPODR, h.pin);
    // A fixed wait of 1000 us that does not look at the events; Stop then ends the transfer
    // whether or not it completed.
    CTimeout t;
    t.SetTimeout(1000);
    t.Start();
    while (!t.Expired()) {
    }
    Stop();
    hw::wr8(c.ulIdsr, kAllEvents);
  }
  return channel;
}

// Takes the lowest free channel, without external request; -1 when all four are claimed.
int32_t CIdma::Open() {
  if (!m_bFirstOpen) FirstOpen();
  for (int32_t n = 0; n < kChannels; ++n)
    if (!m_nChannels[n].lOpen) return Open(n, false);
  return -1;
}

CIdma::~CIdma() {
  // Kernel calls: a kill that arrives at one is carried out after the destructor, not thrown out of it.
  os::NoUnwind inDestructor;
  Close();
}

// Stop comes before the interrupt process is killed, since it masks the interrupts and waits for
// the channel to halt. Afterwards Ch() gives null, so a second Close does nothing.
void CIdma::Close() {
  Channel* c = Ch();
  if (!c || !c->lOpen) return;
  if (!os::running()) {   // the kernel is gone (program end): nothing left to stop
    c->lOpen = 0;
    m_lChannel = -1;
    return;
  }
  Stop();
  c->lOpen = 0;
  if (m_nIntProc) os::kill_proc(m_nIntProc);
  m_nIntProc = 0;
  m_lChannel = -1;
}

// Uses only the first descriptor of the channel's ring area. Nothing moves until Start is called.
void CIdma::SetupSingle(uint32_t source, uint32_t destination, uint32_t length, uint16_t dcm,
                        Boolean bSourceLocal, Boolean bDestinationLocal) {
  Channel* c = Ch();
  if (!c) return;
  if (c->bExtRequest) dcm |= kERM;
  hw::wr16(c->ulPram + kDCM, uint16_t((hw::rd16(c->ulPram + kDCM) & kWrapField) | dcm));
  hw::wr16(c->ulPram + kSS_MAX, kTransferSize);
  hw::wr16(c->ulPram + kSTS, kTransferSize);
  hw::wr16(c->ulPram + kDTS, kTransferSize);
  uint32_t ctl = kCtlSingle | (bSourceLocal ? kSDTB : 0) | (bDestinationLocal ? kDDTB : 0);
  WriteBd(BdBase(m_lChannel), ctl, length, source, destination);
  hw::wr8(c->ulIdsr, kAllEvents);
  // Zero selects single mode: the interrupt handler then sends CDmaReady instead of walking a
  // ring.
  c->ulComplete = 0;
}

void CIdma::SetMemMem(uint32_t source, uint32_t destination, int32_t length, Boolean bSourceLocal,
                      Boolean bDestinationLocal) {
  SetupSingle(source, destination, uint32_t(length), kMemMem, bSourceLocal, bDestinationLocal);
}

void CIdma::SetMemPer(uint32_t source, uint32_t destination, uint32_t length, Boolean bSourceLocal,
                      Boolean bDestinationLocal, Boolean bPerToMem) {
  Channel* c = Ch();
  if (!c) return;
  c->lTransmit = bPerToMem ? 0 : 1;
  SetupSingle(source, destination, length, bPerToMem ? kDINC : kSINC, bSourceLocal, bDestinationLocal);
}

// Repeats an earlier single setup with new addresses and length. Mode and control bits stay as
// they were, V is set last, and the channel still has to be started.
void CIdma::ReConfigure(uint32_t source, uint32_t destination, int32_t length) {
  Channel* c = Ch();
  if (!c) return;
  const uint32_t bd = BdBase(m_lChannel);
  hw::wr32(bd + 4, uint32_t(length));
  hw::wr32(bd + 8, source);
  hw::wr32(bd + 12, destination);
  hw::set32(bd, kV);
  hw::wr8(c->ulIdsr, kAllEvents);
}

// A receive ring gets an empty buffer in each descriptor; a transmit ring begins with zero
// sources, which WriteData takes as free. Buffers still held by an earlier ring are not released
// here; AbortContinous does that.
void CIdma::SetPerMemContinous(uint32_t peripheral, uint32_t size, Boolean bLocalBus, Boolean bMemToPer,
                               uint32_t prefix) {
  Channel* c = Ch();
  if (!c) return;
  c->lTransmit = bMemToPer ? 1 : 0;
  uint16_t dcm = (bMemToPer ? kSINC : kDINC) | (c->bExtRequest ? kERM : 0);
  hw::wr16(c->ulPram + kDCM, uint16_t((hw::rd16(c->ulPram + kDCM) & kWrapField) | dcm));
  hw::wr16(c->ulPram + kSS_MAX, kTransferSize);
  hw::wr16(c->ulPram + kSTS, kTransferSize);
  hw::wr16(c->ulPram + kDTS, kTransferSize);
  const uint32_t first = BdBase(m_lChannel);
  // Both positions begin at the first descriptor, matching Start, which sets the controller back
  // to IBASE.
  c->ulComplete = c->ulTransmit = first;
  for (int i = 0; i < kRing; ++i) {
    const uint32_t bd = first + 16 * uint32_t(i);
    const uint32_t wrap = i == kRing - 1 ? kW : 0;
    if (bMemToPer) {
      WriteBd(bd, kCtlTx | (bLocalBus ? kDDTB : 0) | wrap, 0, 0, peripheral);
      continue;
    }
    CDmaBuffer* b = CDmaBuffer::Alloc(size, prefix, GetSourceTransferSize(), false);
    // Without a buffer the descriptor stays invalid; the stream then reports out of buffers.
    const uint32_t ctl = (kCtlRx | (bLocalBus ? kSDTB : 0) | wrap) & (b ? ~0u : ~kV);
    WriteBd(bd, ctl, b ? b->m_ulSize : 0, peripheral, b ? b->DataBus() : 0);
  }
  hw::wr8(c->ulIdsr, kAllEvents);
}

uint32_t CIdma::GetSourceTransferSize() {
  Channel* c = Ch();
  return c ? hw::rd16(c->ulPram + kSTS) : 0;
}

uint32_t CIdma::GetDestinationTransferSize() {
  Channel* c = Ch();
  return c ? hw::rd16(c->ulPram + kDTS) : 0;
}

CDmaTxBuffer* CIdma::TxAlloc(int32_t size) {
  if (size < 0) return nullptr;
  uint32_t t = GetDestinationTransferSize();
  return static_cast<CDmaTxBuffer*>(CDmaBuffer::Alloc(uint32_t(size), 0, t ? t : kTransferSize, true));
}

void CIdma::SetReducer(CDataReducer* reducer) {
  if (Channel* c = Ch()) c->pReducer = reducer;
}

// A time-out is not reported to the caller. The two waits can take 10 ms each, and Start and Stop
// hold the interrupt lock during them.
void CIdma::Command(uint32_t cmd) {
  const uint32_t cpcr = m_pImmr + kCPCR;
  // The register takes a command only while the CPM has none: a busy one is not overwritten.
  if (!WaitFlgClear(cpcr)) return;
  hw::wr32(cpcr, cmd);
  WaitFlgClear(cpcr);
}

// Begins at the first descriptor each time, so the ring positions must be there too, as the ring
// setup and AbortContinous leave them. With an owner, completion arrives as a signal; with null it
// is polled through IsReady.
void CIdma::Start(CSignalHandler* owner) {
  Channel* c = Ch();
  if (!c) return;
  hw::wr32(c->ulPram + kISTATE, 0);
  hw::wr16(c->ulPram + kIBDPTR, hw::rd16(c->ulPram + kIBASE));
  hw::wr8(c->ulIdsr, kAllEvents);
  if (owner) hw::wr8(c->ulIdmr, uint8_t(hw::rd8(c->ulIdmr) | (kBC | kOB)));
  else hw::wr8(c->ulIdmr, uint8_t(hw::rd8(c->ulIdmr) & 0xFA));
  // Stored before the command goes out, so the interrupt handler finds the owner at the first
  // event.
  c->pOwner = owner;
  os::IntLock lock;
  Command(c->ulStartCmd);
  c->lRunning = 1;
}

// Halts the channel but leaves a ring's buffers in their descriptors; AbortContinous releases
// them.
void CIdma::Stop() {
  Channel* c = Ch();
  if (!c) return;
  if (c->lRunning) {
    {
      os::IntLock lock;
      // 0xFA clears kBC and kOB, the two events the interrupt handler acts on.
      hw::wr8(c->ulIdmr, uint8_t(hw::rd8(c->ulIdmr) & 0xFA));
      Command(c->ulStopCmd);
    }
    CTimeout t;
    t.SetTimeout(kCommandUs);
    t.Start();
    while (!(hw::rd8(c->ulIdsr) & kSC) && !t.Expired()) {
    }
    c->lRunning = 0;
  }
  DiscardSignals();
}

// Acts only in the owner's own process; called from another one it leaves the queue as it is.
void CIdma::DiscardSignals() {
  Channel* c = Ch();
  if (!c || !c->pOwner || os::current_process() != c->pOwner->GetPid()) return;
  CSignalHandler* h = c->pOwner;
  if (c->ulComplete == 0) {
    while (h->RemoveSignal(kSigDmaReady)) {
    }
    return;
  }
  // Each buffer dropped here is reported to the reducer with its own Done call.
  while (h->RemoveSignal(kSigDmaBuffer))
    if (c->pReducer) c->pReducer->Done();
  if (c->pReducer) {
    while (h->RemoveSignal(kSigDmaReducedData)) {
    }
    c->pReducer->Reset();
  }
  while (h->RemoveSignal(kSigDmaOutOfBuffer)) {
  }
}

// For channel 0 the last descriptor at offset 0x0D40 carries kW and leads back 64 bytes to 0x0D00.
uint32_t CIdma::NextBd(uint32_t bd) {
  if (hw::rd32(bd) & kW) return bd - 16 * (kRing - 1);
  return bd + 16;
}

// Stops first, so the descriptors are no longer in use while their buffers are deleted. All five
// end with a zero pointer and V clear: a transmit ring can be started and filled again, a receive
// ring needs SetPerMemContinous for new buffers.
void CIdma::AbortContinous() {
  Stop();
  Channel* c = Ch();
  if (!c) return;
  const uint32_t start = c->lTransmit ? c->ulTransmit : c->ulComplete;
  if (!start) return;
  uint32_t bd = start;
  for (int i = 0; i < kRing; ++i) {
    const uint32_t len = hw::rd32(bd + 4);
    // The buffer is the source (offset 8) when transmitting and the destination (offset 12) when
    // receiving.
    const uint32_t ptr = bd + (c->lTransmit ? 8 : 12);
    if (uint32_t data = hw::rd32(ptr)) {
      if (CDmaBuffer* b = CDmaBuffer::FromBus(data, len)) {
        os::restore(b);
        delete b;
      }
      hw::wr32(ptr, 0);
    }
    hw::clr32(bd, kV);
    bd = NextBd(bd);
    if (bd == start) break;
  }
  c->ulComplete = c->ulTransmit = BdBase(m_lChannel);
}

// On 0 the ring holds the buffer until TransmitWalk sends it back to the owner or AbortContinous
// deletes it. On 1 it was not taken and stays with the caller.
int32_t CIdma::WriteData(CDmaTxBuffer* buffer) {
  Channel* c = Ch();
  if (!c || !buffer || !c->ulTransmit) return 1;
  os::IntLock lock;
  const uint32_t bd = c->ulTransmit;
  // A nonzero source means this descriptor's buffer has not been handed back yet: after five
  // writes without a completion the ring is full.
  if (hw::rd32(bd + 8)) return 1;
  hw::wr32(bd + 4, buffer->m_ulSize);
  hw::wr32(bd + 8, buffer->DataBus());
  hw::set32(bd, kV);
  c->ulTransmit = NextBd(bd);
  return 0;
}

// True once per transfer, because it clears lRunning; a later Stop then sends no stop command.
Boolean CIdma::IsReady() {
  Channel* c = Ch();
  if (!c || !c->lRunning) return false;
  if (!(hw::rd8(c->ulIdsr) & kBC)) return false;
  c->lRunning = 0;
  return true;
}

Boolean CIdma::IsRunning() {
  Channel* c = Ch();
  return c && c->lRunning;
}

void CIdma::IntHandlerIdma1() { IntHandlerIdma(0); }
void CIdma::IntHandlerIdma2() { IntHandlerIdma(1); }
void CIdma::IntHandlerIdma3() { IntHandlerIdma(2); }
void CIdma::IntHandlerIdma4() { IntHandlerIdma(3); }

// Hands over filled buffers from ulComplete on and refills each descriptor, until it meets one
// still valid or has gone round once.
void CIdma::ReceiveWalk(int32_t n, Channel& c) {
  uint32_t bd = c.ulComplete;
  const uint32_t start = bd;
  do {
    if (hw::rd32(bd) & kV) break;
    const uint32_t len = hw::rd32(bd + 4);
    CDmaBuffer* b = CDmaBuffer::FromBus(hw::rd32(bd + 12), len);
    if (!b) break;   // an aborted descriptor: nothing of ours behind it
    // Read before the hand-over, because the buffer then belongs to the receiver and must not be
    // touched again.
    const uint32_t size = b->m_ulSize, prefix = b->m_ulPrefix;
    os::restore(b);
    CSignal* reuse = nullptr;
    // The reducer may give back a buffer for reuse, which saves the allocation below.
    if (c.pReducer) reuse = c.pReducer->Reduce(c.pOwner, b, size, 0);
    else c.pOwner->Send(b, false, false);
    CDmaBuffer* next = reuse ? static_cast<CDmaBuffer*>(reuse)
                             : CDmaBuffer::Alloc(size, prefix, kTransferSize, false);
    if (!next) {
      // Out of memory: the descriptor stays invalid with no buffer, and ulComplete stays on it.
      hw::wr32(bd + 12, 0);
      break;
    }
    hw::wr32(bd + 12, next->DataBus());
    hw::set32(bd, kV);
    bd = NextBd(bd);
  } while (bd != start);
  c.ulComplete = bd;
  (void)n;
}

void CIdma::TransmitWalk(Channel& c) {
  uint32_t bd = c.ulComplete;
  const uint32_t start = bd;
  do {
    if (hw::rd32(bd) & kV) break;
    const uint32_t src = hw::rd32(bd + 8);
    if (!src) break;
    CDmaBuffer* b = CDmaBuffer::FromBus(src, hw::rd32(bd + 4));
    // Marks the descriptor free for WriteData before the sent buffer goes back to the owner.
    hw::wr32(bd + 8, 0);
    if (b) {
      os::restore(b);
      c.pOwner->Send(b, false, false);
    }
    bd = NextBd(bd);
  } while (bd != start);
  c.ulComplete = bd;
}

void CIdma::IntHandlerIdma(int32_t channel) {
  if (channel < 0 || channel >= kChannels) return;
  Channel& c = m_nChannels[channel];
  const uint8_t ev = hw::rd8(c.ulIdsr);
  if (ev & kBC) {
    // Cleared before the walk, so a block completing during it raises the event again.
    hw::wr8(c.ulIdsr, kBC);
    if (c.pOwner) {
      if (!c.ulComplete) c.pOwner->Send(new CDmaReady(channel), false, false);
      else if (c.lTransmit) TransmitWalk(c);
      else ReceiveWalk(channel, c);
    }
  }
  if (ev & kOB) {
    hw::wr8(c.ulIdsr, kOB);
    if (c.pOwner) c.pOwner->Send(new CDmaOutOfBuffer(channel), false, false);
  }
}
