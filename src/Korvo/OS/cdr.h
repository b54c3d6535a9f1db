// The driver command interface shared by the transport drivers: the control record, the command
// loop of the driver's command process (messages for the link go to the transmit operation,
// messages for the driver are driver commands), the routing of messages received over the link,
// the link handshake and the driver's fault reports.
#pragma once

#include <cstdint>

#include "Korvo/OS/kos.h"

struct CDR_CNTRL;
using CdrOp = uint32_t (*)(CDR_CNTRL*);
using CdrTransmit = uint32_t (*)(CDR_CNTRL*, typKOS_MSG_MEM_REF*);

struct CDR_CNTRL {
  uint32_t component;
  uint32_t na;
  volatile uint32_t state;
  uint32_t role;
  uint32_t errorFlag;
  uint32_t kind;
  const char* ident;   // at least 20 bytes
  uint32_t rxSegment;
  uint32_t segment2;
  uint32_t txSegment;
  uint32_t timeout;
  uint32_t linkParameter;
  uint32_t sizeLimit;
  volatile uint32_t rxCount;
  uint32_t txCount;
  CdrOp reset;
  CdrOp terminate;
  CdrTransmit transmit;
  void* load;
  void* check;
  void* set;
  void* priv;
  // Link session ends the command process has met (each comes in order behind the messages of
  // its session): a transport serves its next session only once the last end is met here, so
  // what the command process still does for a session never reaches the next one.
  volatile uint32_t sessionEnds;
  // The link session served (0: the driver does not number its sessions). A message for the link
  // that belongs to another session (KOS_SessionOf) is an answer for a peer that has gone: it is
  // dropped, never written to the peer served now.
  volatile uint32_t session;
};

inline constexpr uint32_t kCdrStNotConnected = 0x02040000, kCdrStConnected = 0x02040002, kCdrStOpen = 0x02040003,
                          kCdrStClosed = 0x02040004;
inline constexpr uint32_t kCdrNotAccepted = 0x02040000, kCdrUnknownCmd = 0x02040001, kCdrWrongCmd = 0x02040002,
                          kCdrNoOperation = 0x02040003, kCdrNoHandshakeMem = 0x0204000E,
                          kCdrNoConfirm = 0x0204000F, kCdrLinkFault = 0x02040011, kCdrOtherCpt = 0x02040013,
                          kCdrMissingOp = 0x02040016;

void voidCDR_StartCMD_Interface(CDR_CNTRL* rec);
bool boolCDR_ProcessCommand(CDR_CNTRL* rec, typKOS_MSG_DESCRIPTOR* d, uint32_t loadState);
uint32_t exCDR_SendConfirmation(CDR_CNTRL* rec, const typSTANDARDMESSAGEHEADER& req, uint32_t error,
                                typKOS_MSG_MEM_REF* prepared);
uint32_t exCDR_SendRxPacket(CDR_CNTRL* rec, typKOS_MSG_MEM_REF* msg);
// Where a message received over the link goes in the record's state (0: refused); adjusts the
// header as delivery requires.
uint32_t CDR_RxDestination(const CDR_CNTRL* rec, typSTANDARDMESSAGEHEADER& h);
void voidCDR_ResetCmdInterface(CDR_CNTRL* rec, uint32_t loadState);
void voidCDR_SendFaultMessage(CDR_CNTRL* rec, uint32_t id, uint32_t severity, uint32_t line, const char* module,
                              const char* text);
