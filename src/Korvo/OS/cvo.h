// The VXI transport driver: protocol messages to and from the VXI controller through two shared
// windows, two length registers and a control and status register, signalled on IRQ4. Its
// command side is the common driver command interface.
#pragma once

#include <cstdint>

#include "Korvo/OS/cdr.h"

inline constexpr uint32_t kCvoTxLength = 0xA0080000u, kCvoRxLength = 0xA0080004u, kCvoTxWindow = 0xA00C0004u,
                          kCvoRxWindow = 0xA00E0004u, kCvoCsr = 0xA0110000u;
inline constexpr uint16_t kCvoTxEvent = 0x0001, kCvoRxEvent = 0x0002, kCvoRxReady = 0x0004, kCvoTxReady = 0x0010;
inline constexpr uint32_t kCvoVector = 22;
inline constexpr uint32_t kCvoSigTx = 3, kCvoSigRx = 4;
// Receive lengths the driver takes: a header at least, and no more than the largest message.
inline constexpr uint32_t kCvoMinWords = 12, kCvoMaxWords = 16377;

inline constexpr uint32_t kCvoRxException = 0x02040600, kCvoTxException = 0x02040601, kCvoTooLarge = 0x02040602,
                          kCvoRxTooBig = 0x02040603, kCvoTimeout = 0x02040608, kCvoUnknownRx = 0x02040609,
                          kCvoDelivery = 0x0204060A, kCvoRegister = 0x0204060B, kCvoNoMemory = 0x0204060C;

// Starts the driver for `component` (the front end starts it once, with 293).
void KorvoComDriverVXI(uint32_t component);
void voidCVO_TxTask();
void voidCVO_RxTask();
void voidCVO_RxTxVxi();
uint32_t exCVO_TransmitMorvaneData(CDR_CNTRL* rec, typKOS_MSG_MEM_REF* msg);
uint32_t exCVO_Reset(CDR_CNTRL* rec);
uint32_t exCVO_Terminate(CDR_CNTRL* rec);
// OS error handlers of the receive and transmit tasks: they report the error and leave it to the
// system (result 0).
int voidCVO_ProcesErrorRx(bool userCalled, uint32_t ecode, uint32_t extra);
int voidCVO_ProcesErrorTx(bool userCalled, uint32_t ecode, uint32_t extra);
// The driver's record (tests).
CDR_CNTRL* CVO_Record();
