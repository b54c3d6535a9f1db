/*
 * Runs the command side of a link driver and decides where packets from the link go.
 * voidCDR_StartCMD_Interface waits for messages to the driver's component and, by link state and
 * destination address, executes them as commands, writes them to the link or answers the
 * handshake. In the other direction exCDR_SendRxPacket checks a received packet against the same
 * state and passes it to a component here. Both sides share the CDR_CNTRL record, whose state
 * moves from not connected through connected to open, and between open and closed. The driver
 * supplies the reset, terminate and transmit operations, which must be set before the loop starts.
 */
#include "Korvo/OS/cdr.h"

#include <cstring>

#include "Korvo/BasicServices/bs.h"
#include "Korvo/OS/tdr.h"

// The severity 0xFFFFFFFF lies above 4, which makes voidCDR_SendFaultMessage derive the severity
// from the fault id.
#define CDR_FAULT(rec, id, text) voidCDR_SendFaultMessage((rec), (id), 0xFFFFFFFFu, __LINE__, __FILE__, (text))

namespace {
constexpr uint32_t kObjStatus = 0, kObjTerminate = 1, kObjSetNa = 0x02040001, kObjClose = 0x02040002,
                   kObjReopen = 0x02040003, kObjLinkParam = 0x02040004, kObjLoad = 0x02040005,
                   kObjReset = 0x02040006;
constexpr uint32_t kGrpCmd = 0x02040000, kGrpIdent = 0x02040001, kGrpStats = 0x02040002;

// Takes a received message over; a failed fetch discards it and is reported.
bool Fetch(CDR_CNTRL* rec, typKOS_MSG_DESCRIPTOR* d, typKOS_MSG_MEM_REF* ref, typSTANDARDMESSAGEHEADER** h) {
  uint32_t r = exKOS_FetchMessage(d, ref, rec->segment2, h, 0);
  if (r == 0) return true;
  exKOS_DiscardMessage(d);
  CDR_FAULT(rec, r, "fetch failed");
  return false;
}

// Fetches, transmits and releases a message for the link; counts it or reports the fault.
void Transmit(CDR_CNTRL* rec, typKOS_MSG_DESCRIPTOR* d, bool replaceSource) {
  typKOS_MSG_MEM_REF ref{};
  typSTANDARDMESSAGEHEADER* h = nullptr;
  if (!Fetch(rec, d, &ref, &h)) return;
  // A message tied to another link session than the current one is dropped without a fault or a
  // count. A zero on either side means no session is known, and the message goes out.
  if (const uint32_t of = KOS_SessionOf(ref.buffer); rec->session != 0 && of != 0 && of != rec->session) {
    exKOS_ReleaseMessageMemory(&ref);
    return;
  }
  uint32_t r;
  // The local address means nothing to another node, so it is replaced by the address assigned to
  // this driver, to which replies can come back.
  if (replaceSource && h->w[kHdSrcNa] == kNaLocal) h->w[kHdSrcNa] = rec->na;
  r = rec->transmit(rec, &ref);
  // The transmit operation does not take the buffer over, so it is released whether or not the
  // write succeeded.
  exKOS_ReleaseMessageMemory(&ref);
  if (r == 0)
    ++rec->txCount;
  else
    CDR_FAULT(rec, r, "transmit failed");
}

void Handshake(CDR_CNTRL* rec, typKOS_MSG_DESCRIPTOR* d) {
  typKOS_MSG_MEM_REF in{};
  typSTANDARDMESSAGEHEADER* h = nullptr;
  if (!Fetch(rec, d, &in, &h)) return;
  const uint32_t inv = h->w[kHdInvoke];
  // The invocation number is copied from the message itself, so any number matches, while every
  // other header word must be exactly as listed.
  const typSTANDARDMESSAGEHEADER expect{{kNaUnassigned, kCptInterface, kNaParent, kCptInterface, 0, 0, kGrpCmd,
                                          kGrpCmd, kSvcAction, inv, 0xFFFFFFFF}};
  bool match = std::memcmp(h->w, expect.w, sizeof expect.w) == 0;
  exKOS_ReleaseMessageMemory(&in);
  if (!match) {
    CDR_FAULT(rec, kCdrNotAccepted, "handshake");
    return;
  }
  typKOS_MSG_MEM_REF out{};
  if (exKOS_ReserveMessageMemory(&out, 0, rec->txSegment, int32_t(rec->timeout)) != 0) {
    CDR_FAULT(rec, kCdrNoHandshakeMem, "handshake reply");
    return;
  }
  *KOS_Header(out.buffer) = {{kNaParent, kCptInterface, kNaUnassigned, kCptInterface, 0, 0, kGrpCmd, 0, 10, inv,
                              0xFFFFFFFF}};
  // Connected before the reply leaves: the peer's next frame may reach the receive task while
  // this process still writes.
  rec->state = kCdrStConnected;
  uint32_t r = rec->transmit(rec, &out);
  exKOS_ReleaseMessageMemory(&out);
  // Undoes the early change of state, so that the peer can start the handshake again.
  if (r != 0) {
    rec->state = kCdrStNotConnected;
    CDR_FAULT(rec, r, "handshake reply");
    return;
  }
  ++rec->txCount;
}

// A reply message of n data bytes, zero-filled.
bool Prepare(CDR_CNTRL* rec, typKOS_MSG_MEM_REF* ref, uint32_t n) {
  if (exKOS_ReserveMessageMemory(ref, n, rec->txSegment, int32_t(rec->timeout)) == 0) return true;
  CDR_FAULT(rec, kCdrNoConfirm, "reply memory");
  return false;
}

void PutStamp(uint8_t* p) {
  bigtime ts{};
  exTDR_ReadTimestamp(&ts);
  KOS_Put32(p, ts.low);
  KOS_Put32(p + 4, ts.high);
}

// Answers a status request by group: 0 gives the 4-byte error flag, 1 and kGrpIdent give 96 bytes,
// kGrpStats gives nine words. Flag and counters are cleared only once the reply has gone out, so a
// lost reply loses no information.
void StatusQuery(CDR_CNTRL* rec, const typSTANDARDMESSAGEHEADER& h) {
  typKOS_MSG_MEM_REF ref{};
  uint32_t group = h.w[kHdGroup];
  if (group == 0 || group == 1 || group == kGrpIdent) {
    // The long form holds the flag at 0, the time stamp at 4 to 11, one word at 12 and 80 bytes of
    // text or identification from 16: 16 + 80 = 96.
    uint32_t n = group == 0 ? 4 : 96;
    if (!Prepare(rec, &ref, n)) return;
    KOS_Put32(ref.data, rec->errorFlag);
    if (group == 1) {
      PutStamp(ref.data + 4);
      KOS_Put32(ref.data + 12, 0x03020000);
      uintKOS_StringToPackedString(ref.data + 16, "CDR#VLT#20010628", 80);
    } else if (group == kGrpIdent) {
      PutStamp(ref.data + 4);
      KOS_Put32(ref.data + 12, rec->kind);
      std::memcpy(ref.data + 16, rec->ident, 20);
    }
    if (exCDR_SendConfirmation(rec, h, 0, &ref) == 0) rec->errorFlag = 0;
  } else if (group == kGrpStats) {
    if (!Prepare(rec, &ref, 36)) return;
    // The order of these words is the wire layout. CBsMessage::OpenInterface reads the state at
    // byte 8, so it must remain the third word.
    const uint32_t w[9] = {rec->component, rec->na, rec->state, rec->role, rec->timeout, rec->linkParameter,
                           rec->sizeLimit, rec->rxCount, rec->txCount};
    for (int i = 0; i < 9; ++i) KOS_Put32(ref.data + 4 * i, w[i]);
    if (exCDR_SendConfirmation(rec, h, 0, &ref) == 0) rec->rxCount = rec->txCount = 0;
  } else {
    exCDR_SendConfirmation(rec, h, kCdrWrongCmd, nullptr);
  }
}

// Confirms a command that moves the driver to state `to`; false when the confirmation failed.
// The new state holds while the confirmation is written (see Handshake), and a failed one undoes
// it, unless the connection was lost meanwhile: the receive task's "not connected" stands, so the
// next peer starts at the handshake whatever the last one's commands left undone.
bool Confirmed(CDR_CNTRL* rec, const typSTANDARDMESSAGEHEADER& h, uint32_t to) {
  const uint32_t from = rec->state;
  rec->state = to;
  if (exCDR_SendConfirmation(rec, h, 0, nullptr) == 0) return true;
  if (rec->state == to) rec->state = from;
  return false;
}

// Runs a state change after its confirmation went out.
void Transition(CDR_CNTRL* rec, const typSTANDARDMESSAGEHEADER& h, uint32_t from, uint32_t to) {
  // A refusal reports the current state as its error code, computed as state + 4. The state and
  // error constants therefore have to keep this distance.
  if (rec->state != from)
    exCDR_SendConfirmation(rec, h, rec->state + 4, nullptr);
  else
    Confirmed(rec, h, to);
}
}  // namespace

void voidCDR_SendFaultMessage(CDR_CNTRL* rec, uint32_t id, uint32_t severity, uint32_t line, const char* module,
                              const char* text) {
  // Severities 0 to 4 are taken as given. Otherwise the id decides: 0x02040005 becomes 1 and
  // leaves errorFlag alone, while 0x02040014 becomes 3 and sets it for the next status query.
  if (severity > 4) {
    if (id >= 0x02040000 && id <= 0x0204000D)
      severity = 1;
    else if (id >= 0x02040013 && id <= 0x02040015)
      severity = 3;
    else if (id == kCdrMissingOp)
      severity = 4;
    else
      severity = 2;
  }
  if (severity >= 2) rec->errorFlag = 1;
  voidBAS_RegisterFault_Internal(rec->component, rec->txSegment, id, severity, module, line, text,
                                 int32_t(rec->timeout), kCptBiteMan);
}

// Forgets the address and the counters but leaves rec->state as it is.
void voidCDR_ResetCmdInterface(CDR_CNTRL* rec, uint32_t) {
  rec->na = kNaUnset;
  rec->txCount = 0;
  rec->errorFlag = 0;
  rec->linkParameter = kGrpCmd;
  rec->rxCount = 0;
}

// Builds the reply by swapping the request's addresses and sends it back the way the request came.
// A nonzero error is also registered as a fault. Any failure returns kCdrNoConfirm, with the reply
// buffer already released.
uint32_t exCDR_SendConfirmation(CDR_CNTRL* rec, const typSTANDARDMESSAGEHEADER& req, uint32_t error,
                                typKOS_MSG_MEM_REF* prepared) {
  if (error != 0) CDR_FAULT(rec, error, "command refused");
  typKOS_MSG_MEM_REF ref{};
  if (prepared && prepared->buffer) {
    // Ownership of the prepared buffer moves here, and the caller's reference is cleared so that
    // it cannot be released twice.
    ref = *prepared;
    prepared->buffer = nullptr;
    prepared->data = nullptr;
  } else if (exKOS_ReserveMessageMemory(&ref, 0, rec->txSegment, int32_t(rec->timeout)) != 0) {
    CDR_FAULT(rec, kCdrNoConfirm, "confirmation memory");
    return kCdrNoConfirm;
  }
  uint32_t svc = req.w[kHdService];
  // A reply's service is the request's plus 7, so 0 to 5 become 7 to 12. Anything above 5 is no
  // request, and refusing it keeps a confirmation from being confirmed in turn.
  if (svc > 5) {
    CDR_FAULT(rec, kCdrNoConfirm, "reply service");
    exKOS_ReleaseMessageMemory(&ref);
    return kCdrNoConfirm;
  }
  *KOS_Header(ref.buffer) = {{req.w[kHdSrcNa], req.w[kHdSrcCpt], req.w[kHdDstNa], rec->component, 0, 0,
                              req.w[kHdObject], error, svc + 7, req.w[kHdInvoke], req.w[kHdEnd]}};
  uint32_t r;
  // kCptInterface as destination marks a command that came over the link (CDR_RxDestination writes
  // it there), so its reply must be transmitted. Other requests came from this node and are
  // answered through the message layer.
  if (req.w[kHdDstCpt] == kCptInterface) {
    r = rec->transmit(rec, &ref);
    if (r == 0) ++rec->txCount;
    exKOS_ReleaseMessageMemory(&ref);
  } else {
    r = exKOS_SendMessageIntern(&ref, nullptr, 0, int32_t(rec->timeout), 0);
    // Unlike transmit, a successful internal send takes the buffer over, so only a failed one is
    // released.
    if (r != 0) exKOS_ReleaseMessageMemory(&ref);
  }
  if (r != 0) {
    CDR_FAULT(rec, r, "confirmation send");
    return kCdrNoConfirm;
  }
  return 0;
}

// Executes one command and returns true only for a termination whose confirmation went out, which
// ends the loop in voidCDR_StartCMD_Interface. The descriptor is used up in every case.
bool boolCDR_ProcessCommand(CDR_CNTRL* rec, typKOS_MSG_DESCRIPTOR* d, uint32_t) {
  if (d->cpt != rec->component && d->cpt != kCptInterface) {
    exKOS_DiscardMessage(d);
    CDR_FAULT(rec, kCdrOtherCpt, "command for another component");
    return false;
  }
  typKOS_MSG_MEM_REF in{};
  typSTANDARDMESSAGEHEADER* hp = nullptr;
  if (!Fetch(rec, d, &in, &hp)) return false;
  uint32_t r;
  // Header and first data word are copied because the buffer is released before the command runs.
  const typSTANDARDMESSAGEHEADER h = *hp;
  const uint32_t len = KOS_DataLength(in.buffer);
  const uint32_t dataWord = len >= 4 ? KOS_Get32(in.data) : 0;
  exKOS_ReleaseMessageMemory(&in);
  const uint32_t obj = h.w[kHdObject], svc = h.w[kHdService], grp = h.w[kHdGroup];
  // Only codes above the last command end here, with a fault and no reply. A code in the gap, such
  // as 2, passes this test, matches no case and is answered with kCdrWrongCmd.
  if (obj > kObjReset) {
    CDR_FAULT(rec, kCdrUnknownCmd, "unknown command");
    return false;
  }
  const bool cmd = grp == kGrpCmd;
  switch (obj) {
    case kObjStatus:
      if (svc != kSvcGet) break;
      StatusQuery(rec, h);
      return false;
    case kObjTerminate:
      if (svc != kSvcStop) break;
      // Confirmed first, while the driver can still send. If that fails, the driver keeps running;
      // if terminate itself fails, a second confirmation carries the error and the loop ends all
      // the same.
      if (exCDR_SendConfirmation(rec, h, 0, nullptr) != 0) return false;
      r = rec->terminate(rec);
      if (r != 0) exCDR_SendConfirmation(rec, h, r, nullptr);
      return true;
    case kObjSetNa:
      if (svc != kSvcAction || !cmd || len < 4) break;   // the address must be there
      if (rec->state != kCdrStConnected) {
        exCDR_SendConfirmation(rec, h, rec->state + 4, nullptr);
      } else {
        const uint32_t oldNa = rec->na;
        // The address must be in place before Confirmed sets the open state, because from then on
        // the receive side compares incoming packets with it. A failed confirmation restores the
        // old one.
        rec->na = dataWord;
        if (!Confirmed(rec, h, kCdrStOpen)) rec->na = oldNa;
      }
      return false;
    case kObjClose:
      if (svc != kSvcAction || !cmd) break;
      Transition(rec, h, kCdrStOpen, kCdrStClosed);
      return false;
    case kObjReopen:
      if (svc != kSvcAction || !cmd) break;
      Transition(rec, h, kCdrStClosed, kCdrStOpen);
      return false;
    case kObjLinkParam:
      if (svc != kSvcSet || !cmd) break;
      exCDR_SendConfirmation(rec, h, rec->state == kCdrStClosed ? kCdrNoOperation : rec->state + 4, nullptr);
      return false;
    case kObjLoad:
      if (svc != kSvcAction) break;
      exCDR_SendConfirmation(rec, h, rec->state == kCdrStNotConnected ? kCdrNoOperation : rec->state + 4, nullptr);
      return false;
    case kObjReset:
      if (svc != kSvcAction || !cmd) break;
      r = rec->reset(rec);
      if (r != 0) {
        exCDR_SendConfirmation(rec, h, r, nullptr);
      } else if (exCDR_SendConfirmation(rec, h, 0, nullptr) == 0) {
        voidCDR_ResetCmdInterface(rec, 0);
      }
      return false;
  }
  // Reached by every break above: the command is known, but its service, group or length does not
  // fit.
  exCDR_SendConfirmation(rec, h, kCdrWrongCmd, nullptr);
  return false;
}

void voidCDR_StartCMD_Interface(CDR_CNTRL* rec) {
  KOS_MarkInterface(rec->component);
  if (!rec->reset || !rec->terminate || !rec->transmit) {
    CDR_FAULT(rec, kCdrMissingOp, "driver operation missing");
    return;
  }
  // A failed first reset is reported but does not stop the driver; the loop still starts and can
  // take a later reset command.
  uint32_t r = rec->reset(rec);
  if (r == 0)
    voidCDR_ResetCmdInterface(rec, 0);
  else
    CDR_FAULT(rec, r, "reset failed");
  for (;;) {
    typKOS_MSG_DESCRIPTOR d{};
    r = exKOS_WaitForMessage(&d, rec->component, -1);
    // The end of a session arrives as a result of the wait and brings no message, so it is counted
    // and there is nothing to discard.
    if (r == kKosSessionEnded) {
      rec->sessionEnds = rec->sessionEnds + 1;
      continue;
    }
    if (r != 0) {
      CDR_FAULT(rec, r, "wait failed");
      continue;
    }
    // Read once, so that the whole choice below rests on one state even if the receive task
    // changes it meanwhile.
    const uint32_t state = rec->state;
    const bool local = d.na == kNaLocal, own = d.na == rec->na;
    bool command = false;
    // Local messages are commands in every state. Those for the driver's own address are commands
    // when open or closed, and all others go to the link only when open. Before that, only the
    // handshake and, once connected, messages for kCptComMan at the parent or unassigned address
    // get through.
    if (state == kCdrStOpen) {
      if (local || own)
        command = true;
      else
        Transmit(rec, &d, true);
    } else if (local || (state == kCdrStClosed && own)) {
      command = true;
    } else if (state == kCdrStNotConnected) {
      Handshake(rec, &d);
    } else if (state == kCdrStConnected && (d.na == kNaParent || d.na == kNaUnassigned) && d.cpt == kCptComMan) {
      Transmit(rec, &d, false);
    } else {
      exKOS_DiscardMessage(&d);
      CDR_FAULT(rec, kCdrNotAccepted, "not accepted in this state");
    }
    if (command && boolCDR_ProcessCommand(rec, &d, 0)) return;
  }
}

// Returns the component that gets a received packet, or 0 to refuse it, and rewrites the header
// for that receiver. A packet that names component 0 at this node's address is therefore refused
// too.
uint32_t CDR_RxDestination(const CDR_CNTRL* rec, typSTANDARDMESSAGEHEADER& h) {
  const uint32_t na = h.w[kHdDstNa], cpt = h.w[kHdDstCpt], state = rec->state;
  // Nothing that comes over the link was built in this node (what this node sends leaves with the
  // record's address in place of the local one): a message that names this node as its sender
  // would have whatever answers it answer a component here, which may answer back for ever.
  const uint32_t from = h.w[kHdSrcNa];
  if (from == kNaLocal || (from == rec->na && from != kNaUnset)) return 0;
  if (state == kCdrStNotConnected) {
    if (cpt == kCptInterface && (na == kNaParent || na == kNaUnassigned)) return rec->component;
  } else if (state == kCdrStConnected) {
    if (na == kNaUnassigned && cpt == kCptComMan) {
      // The driver puts itself in as the sending component, so the receiver can tell which
      // interface the packet came through.
      h.w[kHdSrcCpt] = rec->component;
      return kCptComMan;
    }
  } else if (state == kCdrStOpen) {
    // Must be tested before the general case for the own address. The changed destination
    // component is what later sends the confirmation back over the link.
    if (na == rec->na && cpt == rec->component) {
      h.w[kHdDstCpt] = kCptInterface;
      return rec->component;
    }
    if (na == rec->na) {
      h.w[kHdDstNa] = kNaLocal;
      return cpt;
    }
    if (na == kNaParent && cpt == kCptComMan) h.w[kHdSrcCpt] = rec->component;
    // Packets for other nodes go to kCptComMan as well, with their destination address unchanged.
    return kCptComMan;
  } else if (state == kCdrStClosed && na == rec->na && cpt == rec->component) {
    h.w[kHdDstCpt] = kCptInterface;
    return rec->component;
  }
  return 0;
}

// Takes the message over in every case: it is delivered, or released here when refused or
// undeliverable.
uint32_t exCDR_SendRxPacket(CDR_CNTRL* rec, typKOS_MSG_MEM_REF* msg) {
  // The header is changed inside the buffer, and the send below passes no header of its own, so
  // the receiver sees the rewritten one.
  const uint32_t to = CDR_RxDestination(rec, *KOS_Header(msg->buffer));
  if (to == 0) {
    exKOS_ReleaseMessageMemory(msg);
    CDR_FAULT(rec, kCdrNotAccepted, "received packet not accepted");
    return kCdrNotAccepted;
  }
  uint32_t r = exKOS_SendMessageIntern(msg, nullptr, to, int32_t(rec->timeout), 1);
  if (r != 0) {
    exKOS_ReleaseMessageMemory(msg);
    CDR_FAULT(rec, r, "delivery failed");
    return r;
  }
  // Only delivered packets count; refused and failed ones show up as faults instead.
  rec->rxCount = rec->rxCount + 1;
  return 0;
}
