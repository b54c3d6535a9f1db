// The protocol message layer: messages are kernel signal buffers {signal number, segment, data
// length, 44-byte header, data} that move between processes without copying; components are
// numbered endpoints that belong to one process each.
//
// Header words are kept in host order inside the buffer; the data is kept as it travels on the
// wire (big-endian words, packed strings). Transport drivers convert the header when they frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

// Header word indices.
enum : uint32_t {
  kHdDstNa = 0, kHdDstCpt = 1, kHdSrcNa = 2, kHdSrcCpt = 3, kHdRes4 = 4, kHdRes5 = 5, kHdObject = 6,
  kHdGroup = 7, kHdService = 8, kHdInvoke = 9, kHdEnd = 10, kHdWords = 11
};

struct typSTANDARDMESSAGEHEADER {
  uint32_t w[kHdWords];
};

struct typKOS_MSG_MEM_REF {
  void* buffer;
  uint8_t* data;
};

struct typKOS_MSG_DESCRIPTOR {
  void* buffer;
  uint32_t na, cpt, object, group, service, invocation;
};

inline constexpr uint32_t kKosSigData = 0xA05A05, kKosSigNoData = 0xA05A06;
// Told to a service process when the link session it served has ended.
inline constexpr uint32_t kKosSigSessionEnd = 0xA05A07;
inline constexpr uint32_t kKosBufHead = 56;       // bytes before the data
inline constexpr uint32_t kKosMaxData = 65460;    // data bytes of the largest message
inline constexpr uint32_t kKosWaitForever = 0xFFFFFFFFu;   // time-out -1

// Well-known network addresses and components.
inline constexpr uint32_t kNaLocal = 0xFFFFFF10, kNaParent = 0xFFFFFF20, kNaUnassigned = 0xFFFFFF21,
                          kNaUnset = 0xFFFFFF00;
inline constexpr uint32_t kCptComMan = 0x7FFFFF9B, kCptBiteMan = 0x7FFFFF9C, kCptTimeMan = 0x7FFFFF9D,
                          kCptDebugMan = 0x7FFFFF9E, kCptTimeDrv = 0x111, kCptLan = 0xABCDEF,
                          kCptEcho = 62, kCptInterface = 0xFFFFFFF0, kCptUnset = 0xFFFFFFF1;

// Status codes.
inline constexpr uint32_t kKosNoSlot = 0x02010000, kKosBadSegment = 0x02010001, kKosTooLong = 0x02010002,
                          kKosNoBuffer = 0x02010003, kKosNothing = 0x02010004, kKosNoComponent = 0x02010005,
                          kKosTableFull = 0x02010006, kKosPollEmpty = 0x02010007, kKosBadTimeout = 0x02010008,
                          kKosTimeout = 0x02010009, kKosNoReceive = 0x0201000A,
                          kKosSessionEnded = 0x0201000B;   // the wait met a session end

uint32_t exKOS_ReserveMessageMemory(typKOS_MSG_MEM_REF* ref, uint32_t dataLength, uint32_t segment,
                                    int32_t timeout);
uint32_t exKOS_SendMessageIntern(typKOS_MSG_MEM_REF* ref, const typSTANDARDMESSAGEHEADER* header,
                                 uint32_t component, int32_t timeout, uint32_t mode);
uint32_t exKOS_WaitForMessage(typKOS_MSG_DESCRIPTOR* d, uint32_t component, int32_t timeout);
uint32_t exKOS_ConvertMessage(void* buffer, typKOS_MSG_DESCRIPTOR* d);
uint32_t exKOS_FetchMessage(typKOS_MSG_DESCRIPTOR* d, typKOS_MSG_MEM_REF* ref, uint32_t segment,
                            typSTANDARDMESSAGEHEADER** header, int32_t timeout);
uint32_t exKOS_ReleaseMessageMemory(typKOS_MSG_MEM_REF* ref);
uint32_t exKOS_DiscardMessage(typKOS_MSG_DESCRIPTOR* d);
uint32_t exKOS_ForwardMessage(void** holder, uint32_t component, int32_t timeout);
uint32_t exKOS_ReserveDataMemory(void** p, uint32_t size, uint32_t segment, int32_t timeout);
uint32_t exKOS_ReleaseDataMemory(void** p, uint32_t segment);
uint32_t exKOS_CreateMemorySegment(uint32_t slots);
uint32_t exKOS_KillMemorySegment(uint32_t segment);
// The places of a segment not reserved now (0 for a segment that does not exist).
uint32_t KOS_SegmentFree(uint32_t segment);
uint32_t exKOS_RegisterTask(uint32_t component, uint32_t pid);
void voidInitKOSOSE();
uint32_t uintKOS_StringToPackedString(uint8_t* dst, const char* src, uint32_t n);
uint32_t uintKOS_PackedStringToString(char* dst, const uint8_t* src, uint32_t n);
void voidKOS_TaskSleep(uint32_t us);
uint32_t cptKOS_GetCPT_ID_PrimaryInterface();
uint32_t kos_mem_typeKOS_Get_BS_MSG_MEM_TYPE(uint32_t any = 0);

// Buffer accessors.
typSTANDARDMESSAGEHEADER* KOS_Header(void* buffer);
uint32_t KOS_DataLength(const void* buffer);
uint8_t* KOS_Data(void* buffer);   // null for a message without data
// The process registered for a component, 0 when none.
uint32_t KOS_ComponentPid(uint32_t component);
// Forgets every component and segment (system start and tests).
void KOS_ResetTables();

// While a process is closed, a send or forward to it is refused at once (0x02010005) and the
// buffer stays with the sender: a process that takes nothing until it is opened again (a link's
// transmit task while its link is closed) is left nothing that it would only drop.
void KOS_SetClosed(uint32_t pid, bool closed);
// Which open of the component's process this is (counting from 1), 0 while it is closed or was
// never opened: what was learned through a link holds for the open it was learned in.
uint32_t KOS_OpenOf(uint32_t component);
// The transport drivers' components (what carries messages to other nodes) are marked as such:
// the communication manager passes a message for another node to nothing else.
void KOS_MarkInterface(uint32_t component);
bool KOS_IsInterface(uint32_t component);
// Messages queued for the component's process and not taken yet.
uint32_t KOS_QueuedMessages(uint32_t component, std::size_t* bytes = nullptr);
// How many messages the component's process has taken so far (counting on, modulo 2^32).
uint32_t KOS_TakenMessages(uint32_t component);

// The messages a holder answers for, followed until each is freed, whoever frees it.
class KOS_Ledger {
 public:
  void Add(void* buffer);
  // Forgets what has been freed; the number of messages still held and their bytes.
  uint32_t Held(std::size_t* bytes = nullptr);
  void Clear() { m_Entries.clear(); }

 private:
  struct Entry {
    void* buffer;
    uint32_t tag;
    uint32_t size;
  };
  std::deque<Entry> m_Entries;
};
// Every message the calling process reserves from now on is entered in `ledger` (null: none).
void KOS_ChargeReservations(KOS_Ledger* ledger);

// Reports and what they cause. A message marked as a report (or sent by a process while it
// handles such a message) carries the mark on; a fault registered while a process handles a
// marked message is a fault of a report and triggers no report of its own.
void KOS_MarkReport(typKOS_MSG_MEM_REF* ref);
bool KOS_IsReport(const void* buffer);
// Whether the calling process handles a marked message (from its last wait until its next one,
// or until KOS_EndOfMessage, which also ends the session number it carries on).
bool KOS_HandlingReport();
void KOS_EndOfMessage();

// Link sessions. A message received over a link carries the number of the session it came in
// (0: none); a message that a process reserves or sends while it handles one carries the number
// on, so a driver tells an answer for a session that has ended from one for the session it serves.
// The number lasts from the wait that took the message to the next wait, or KOS_EndOfMessage.
void KOS_SetSession(typKOS_MSG_MEM_REF* ref, uint32_t session);
uint32_t KOS_SessionOf(const void* buffer);

// Big-endian words inside message data.
inline uint32_t KOS_Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void KOS_Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
