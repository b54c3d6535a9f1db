/*
 * Carries messages over a VXI interface made of two memory windows, two length registers and one
 * control register. An interrupt process turns receive and transmit events into signals: the
 * receive task answers one by copying its window into a message and passing it on, while the
 * transmit task, which runs the command loop, waits for the other after filling its window. Both
 * tasks change the control register with interrupts masked, since the interrupt process writes it
 * too. KorvoComDriverVXI prepares registers, record and processes before it starts any of them.
 */
#include "Korvo/OS/cvo.h"

#include <cstdio>
#include <cstring>

#include "board/hw.h"
#include "board/siu.h"
#include "kernel/os.h"

namespace {

constexpr uint32_t kImmr = 0xF0000000u;
constexpr uint32_t kSIUMCR = kImmr + 0x10000, kSIEXR = kImmr + 0x10C24, kSIPNR_H = kImmr + 0x10C08;
// One mask serves two registers: it is set in SIEXR at start, and written as a one to SIPNR_H to
// clear the pending bit.
constexpr uint32_t kIrq4Pending = 0x0800;
constexpr uint32_t kTxWaitMs = 3000;

CDR_CNTRL cdr_cntrlCVO_Struct{};
// Static because the record keeps a pointer to it.
uint8_t g_aIdent[80];
os::Pid pidCVO_RxTask = 0, pidCVO_TxTask = 0, pidCVO_RxTxVxi = 0;

void Fault(uint32_t id, const char* text, uint32_t line) {
  voidCDR_SendFaultMessage(&cdr_cntrlCVO_Struct, id, 2, line, __FILE__, text);
}
// A macro, so that __LINE__ is the line of the place that reports.
#define CVO_FAULT(id, text) Fault((id), (text), __LINE__)

// Read-modify-write of the control register that acknowledges nothing.
void CsrModify(uint16_t clear, uint16_t set) {
  uint16_t v = hw::rd16(kCvoCsr);
  // An event bit is acknowledged by writing a one, so writing back the value just read would lose
  // an event that is still waiting.
  hw::wr16(kCvoCsr, uint16_t((v & ~clear & ~(kCvoTxEvent | kCvoRxEvent)) | set));
}

// The controller learns that the receive window is free from a rising edge of receive ready.
void ArmReceiver() {
  os::intr_mask();
  uint16_t v = hw::rd16(kCvoCsr);
  hw::wr16(kCvoCsr, uint16_t(v & ~0x0007));
  hw::wr16(kCvoCsr, uint16_t((v & ~0x0007) | kCvoRxReady));
  os::intr_unmask();
}

// Frees every further signal `no` already waiting; true when there was one.
bool DrainExtra(uint32_t no) {
  // The first element is the number of signals selected. The zero time-out below makes this a poll
  // that never waits.
  const os::SigSel sel[] = {1, no};
  bool any = false;
  while (void* s = os::receive_w_tmo(0, sel)) {
    os::free_buf(s);
    any = true;
  }
  return any;
}

int ProcessError(uint32_t id, const char* task, bool userCalled, uint32_t ecode, uint32_t extra) {
  char text[100];
  std::snprintf(text, sizeof text, "Exception called from OSE %s task,user_called = %d, ecode = %d, extra = %d", task,
                userCalled ? 1 : 0, int(ecode), int(extra));
  CVO_FAULT(id, text);
  return 0;
}

// Needs words >= kHdWords, or the byte count wraps; the caller's length check and its reservation
// of 4 * words - 44 bytes ensure both that and the room.
void CopyIn(typKOS_MSG_MEM_REF* ref, uint32_t words) {
  typSTANDARDMESSAGEHEADER* h = KOS_Header(ref->buffer);
  for (uint32_t i = 0; i < kHdWords; ++i) h->w[i] = hw::rd32(kCvoRxWindow + 4 * i);
  uint32_t bytes = (words - kHdWords) * 4;
  for (uint32_t i = 0; i < bytes; i += 4) KOS_Put32(ref->data + i, hw::rd32(kCvoRxWindow + 44 + i));
}

}  // namespace

CDR_CNTRL* CVO_Record() { return &cdr_cntrlCVO_Struct; }

void voidCVO_RxTxVxi() {
  // Cleared before the control register is read, so that an event arriving later can set it again.
  hw::wr32(kSIPNR_H, kIrq4Pending);
  bool rxSent = false, txSent = false;
  // The first event of each kind in an activation is passed on; further ones only clear the
  // pending bit again. Each is acknowledged alone.
  auto event = [](uint16_t st, uint16_t bit, uint32_t sig, os::Pid to, bool& sent) {
    if (!(st & bit)) return;
    if (!sent) {
      os::send(os::alloc(4, sig), to);
      sent = true;
    } else {
      hw::wr32(kSIPNR_H, kIrq4Pending);
    }
    // Writes a one for this event and a zero for the other. With both set in st, the receive call
    // leaves the transmit event standing for the call after it.
    hw::wr16(kCvoCsr, uint16_t((st & ~(kCvoTxEvent | kCvoRxEvent)) | bit));
  };
  for (;;) {
    uint16_t st = hw::rd16(kCvoCsr);
    if (!(st & (kCvoTxEvent | kCvoRxEvent))) break;
    event(st, kCvoRxEvent, kCvoSigRx, pidCVO_RxTask, rxSent);
    event(st, kCvoTxEvent, kCvoSigTx, pidCVO_TxTask, txSent);
  }
}

void voidCVO_RxTask() {
  CDR_CNTRL* rec = &cdr_cntrlCVO_Struct;
  static const os::SigSel sel[] = {1, kCvoSigRx};
  ArmReceiver();
  for (;;) {
    os::free_buf(os::receive(sel));
    // The register holds the word count plus one: 15 means 14 words, or 56 bytes, of which 44 are
    // header and 12 data.
    uint32_t n = hw::rd32(kCvoRxLength);
    // A length of 0 only re-arms. Lengths shorter than a header or above the size limit are
    // refused whole; one within the limit but beyond the largest message finds no memory. The
    // receiver is armed again after every outcome.
    if (n == 0) {
      ArmReceiver();
      continue;
    }
    if (n > rec->sizeLimit || n - 1 < kCvoMinWords - 1) {
      CVO_FAULT(kCvoRxTooBig, "Message size to big");
      ArmReceiver();
      continue;
    }
    uint32_t words = n - 1;
    typKOS_MSG_MEM_REF ref{};
    if (exKOS_ReserveMessageMemory(&ref, 4 * words - 44, rec->rxSegment, int32_t(rec->timeout)) != 0) {
      CVO_FAULT(kCvoNoMemory, "No Memory");
      ArmReceiver();
      continue;
    }
    CopyIn(&ref, words);
    if (DrainExtra(kCvoSigRx)) {
      CVO_FAULT(kCvoUnknownRx, "Unknown Interrupt in RX");
      voidKOS_TaskSleep(10'000);
    }
    // Armed only after the copy, because this hands the window back to the controller, and before
    // delivery, so that a slow delivery does not hold up the link.
    ArmReceiver();
    if (exCDR_SendRxPacket(rec, &ref) != 0) CVO_FAULT(kCvoDelivery, "Error in the call 'exCDR_SendRxPacket'");
  }
}

uint32_t exCVO_TransmitMorvaneData(CDR_CNTRL* rec, typKOS_MSG_MEM_REF* msg) {
  // Counted in words, header included: 8 data bytes give 52 / 4 = 13, and the length register then
  // gets 14.
  uint32_t n = (KOS_DataLength(msg->buffer) + 44) / 4;
  if (n > rec->sizeLimit || n > kCvoMaxWords) {
    CVO_FAULT(kCvoTooLarge, "Message too large to send");
    return kCvoTooLarge;
  }
  const typSTANDARDMESSAGEHEADER* h = KOS_Header(msg->buffer);
  for (uint32_t i = 0; i < kHdWords; ++i) hw::wr32(kCvoTxWindow + 4 * i, h->w[i]);
  uint32_t len = KOS_DataLength(msg->buffer);
  for (uint32_t i = 0; i + 4 <= len; i += 4) hw::wr32(kCvoTxWindow + 44 + i, KOS_Get32(msg->data + i));
  for (uint32_t i = len & ~3u; i < len; ++i) hw::wr8(kCvoTxWindow + 44 + i, msg->data[i]);
  hw::wr32(kCvoTxLength, n + 1);
  os::intr_mask();
  uint16_t v = hw::rd16(kCvoCsr);
  hw::wr16(kCvoCsr, uint16_t(v & ~0x0013));
  hw::wr16(kCvoCsr, uint16_t((v & ~0x0003) | kCvoTxReady));
  os::intr_unmask();
  static const os::SigSel sel[] = {1, kCvoSigTx};
  // The signal comes from the interrupt process, which sends it to pidCVO_TxTask; this wait
  // therefore works only in that task.
  void* s = os::receive_w_tmo(kTxWaitMs, sel);
  if (!s) {
    CVO_FAULT(kCvoTimeout, "VXI  timeout");
    return kCvoTimeout;
  }
  os::free_buf(s);
  // An extra event is reported, but the message still counts as sent.
  if (DrainExtra(kCvoSigTx)) CVO_FAULT(kCvoTimeout, "Unknown Interrupt in TX");
  return 0;
}

uint32_t exCVO_Reset(CDR_CNTRL* rec) {
  rec->state = kCdrStNotConnected;
  return 0;
}

uint32_t exCVO_Terminate(CDR_CNTRL*) {
  // The receive task goes first: the second call ends the caller, and nothing after it would run.
  os::kill_proc(pidCVO_RxTask);
  os::kill_proc(pidCVO_TxTask);   // the transmit task runs this: it ends here
  return 0;
}

int voidCVO_ProcesErrorRx(bool userCalled, uint32_t ecode, uint32_t extra) {
  return ProcessError(kCvoRxException, "RX", userCalled, ecode, extra);
}

int voidCVO_ProcesErrorTx(bool userCalled, uint32_t ecode, uint32_t extra) {
  return ProcessError(kCvoTxException, "TX", userCalled, ecode, extra);
}

void voidCVO_TxTask() { voidCDR_StartCMD_Interface(&cdr_cntrlCVO_Struct); }

void KorvoComDriverVXI(uint32_t component) {
  hw::clr32(kSIUMCR, 0x0C000000u);
  hw::set32(kSIEXR, kIrq4Pending);
  hw::wr32(kSIPNR_H, kIrq4Pending);
  hw::wr32(kCvoTxLength, 0);
  hw::wr32(kCvoRxLength, 0);
  CsrModify(0, 0x0380);
  CsrModify(0, 0x0020);
  CsrModify(0, 0x0040);
  uintKOS_StringToPackedString(g_aIdent, "CVO#VLT#20020712", 20);
  CDR_CNTRL& r = cdr_cntrlCVO_Struct;
  // Clears what an earlier start left. The session number stays 0, as this driver does not number
  // its sessions.
  r = CDR_CNTRL{};
  r.component = component;
  r.na = kNaLocal;
  r.state = kCdrStNotConnected;
  r.kind = 1;
  r.ident = reinterpret_cast<const char*>(g_aIdent);
  r.timeout = 800'000;
  // In words, not bytes. The receive task compares it with the raw length register, so at most
  // 65535 words pass there.
  r.sizeLimit = 0x10000;
  r.reset = &exCVO_Reset;
  r.terminate = &exCVO_Terminate;
  r.transmit = &exCVO_TransmitMorvaneData;
  pidCVO_RxTask = os::create_process(os::ProcType::Prioritized, "voidCVO_RxTask", &voidCVO_RxTask, 1240, 20);
  pidCVO_TxTask = os::create_process(os::ProcType::Prioritized, "voidCVO_TxTask", &voidCVO_TxTask, 640, 20);
  // Registered before the transmit task first waits for a message.
  if (exKOS_RegisterTask(component, pidCVO_TxTask) != 0) CVO_FAULT(kCvoRegister, "Could not register task from korvo");
  pidCVO_RxTxVxi = os::create_process(os::ProcType::Interrupt, "voidCVO_RxTxVxi", &voidCVO_RxTxVxi, 128, 12,
                                      kCvoVector);
  bspIntCreateHandler(kCvoVector, 12);
  os::create_error_handler(pidCVO_RxTask, &voidCVO_ProcesErrorRx, 200);
  os::create_error_handler(pidCVO_TxTask, &voidCVO_ProcesErrorTx, 200);
  // Started last: by now the process ids that the interrupt process sends to are set, and both
  // tasks have their error handlers.
  os::start(pidCVO_TxTask);
  os::start(pidCVO_RxTask);
  os::start(pidCVO_RxTxVxi);
}
