/*
 * Two tasks that test message transport: a source sends a stream of messages to a chosen
 * destination, and a counter tallies what arrives and reports rate, gaps and damaged data. A start
 * message gives the source its route or leaves it to be found by asking the communication manager
 * and, if need be, an interface. The stream then runs inside one call until a stop or an error.
 * The object number carries the interval class and the check flags from source to counter, so both
 * ends must read its bits alike.
 */
#include "Korvo/BasicServices/mvtest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "Korvo/BasicServices/bs.h"
#include "Korvo/OS/tdr.h"
#include "kernel/os.h"

namespace {

constexpr int32_t kTmo = 5'000'000;
constexpr uint32_t kObjRouting = 0x02020007;
// Bounds a single wait for a routing or status answer; a message of another kind taken meanwhile
// begins a new wait.
constexpr int32_t kRouteWaitUs = 2'000'000;

// The line is handed in by the macros SRC_FAULT and CNT_FAULT, so a fault names the place where it
// arose and not this helper.
void Fault(uint32_t reporter, uint32_t code, uint32_t severity, const char* text, uint32_t line) {
  voidBAS_RegisterFault_Internal(reporter, 0, code, severity, __FILE__, line, text, kTmo, kCptBiteMan);
}

// Only the two low bits count, so the counter can pass a whole object number and the source its
// bare class: both get 10000 for class 2.
uint32_t IntervalOf(uint32_t cls) {
  static const uint32_t kLen[] = {100, 1000, 10000, 100000};
  return kLen[cls & 3];
}

// A message taken from the queue. Whoever holds it must release ref exactly once, and must read
// the data before that.
struct Got {
  typKOS_MSG_MEM_REF ref{};
  Hdr h{};
  uint32_t len = 0;
};

// Waits for the next message and fetches it; false when nothing could be taken.
bool Take(uint32_t cpt, int32_t timeout, Got& g, uint32_t& r) {
  typKOS_MSG_DESCRIPTOR d{};
  r = exKOS_WaitForMessage(&d, cpt, timeout);
  if (r != 0) return false;
  Hdr* h = nullptr;
  r = exKOS_FetchMessage(&d, &g.ref, 0, &h, 0);
  if (r != 0) {
    exKOS_DiscardMessage(&d);
    return false;
  }
  // The header is copied out, so it can still be read after the message memory is released.
  g.h = *h;
  g.len = KOS_DataLength(g.ref.buffer);
  return true;
}

// Whether a message came from component `cpt` of this node. The answers the source waits for
// come from the communication manager and the interface it asked; a client that names them as
// its sender gets its message refused as any other.
bool From(const Got& g, uint32_t cpt) { return g.h.w[kHdSrcNa] == kNaLocal && g.h.w[kHdSrcCpt] == cpt; }

// ---- source -------------------------------------------------------------------------------------

struct Run {
  bool form2 = false;
  uint32_t dstNa = kNaLocal, dstCpt = kCptUnset, route = kCptUnset, length = 0;
  bool pattern = false, sequence = false;
  // These two belong together: interval is what IntervalOf gives for cls, and cls travels in the
  // object number so that the counter uses the same interval.
  uint32_t interval = 10000, cls = 2;
  int32_t pauseUs = 0;
};

// Main handles one message at a time and keeps the progress of a start in m_State and m_Run.
// SendData returns only when the run is over, so during a run the queue is served by
// TakeWhileSending instead of Main.
class CSource {
 public:
  explicit CSource(uint32_t segment) : m_nSegment(segment) {}
  void Main();

 private:
  // A start to another node goes from kIdle to kWaitRouting, and on to kWaitStatus only if the
  // table has no entry for the destination. A timeout, a refused answer or the beginning of the
  // run leads back to kIdle.
  enum State { kIdle, kWaitRouting, kWaitStatus };
  void SendData();
  // Sets stop when a stop message came and never clears it, so a stop seen in one pause lasts
  // until the interval's end.
  bool TakeWhileSending(int32_t pauseUs, bool& stop);
  bool Query(uint32_t dstCpt, uint32_t object, uint32_t group);
  void Routing(const Got& g);

  uint32_t m_nSegment;
  State m_State = kIdle;
  Run m_Run;
};

#define SRC_FAULT(code, sev, text) Fault(kCptSource, (code), (sev), (text), __LINE__)

// Sends a request without data. The state is left alone: the caller moves on to a waiting state
// only when this returns true, as otherwise no answer will come.
bool CSource::Query(uint32_t dstCpt, uint32_t object, uint32_t group) {
  typKOS_MSG_MEM_REF ref{};
  if (uint32_t r = exKOS_ReserveMessageMemory(&ref, 0, m_nSegment, kTmo); r != 0) {
    SRC_FAULT(r, 3, "Fehler beim Anfordern von Nachrichtenspeicher, Versenden abgebrochen");
    return false;
  }
  Hdr h{{kNaLocal, dstCpt, kNaLocal, kCptSource, 0, 0, object, group, kSvcGet, 1, 0xFFFFFFFFu}};
  if (uint32_t r = exKOS_SendMessageIntern(&ref, &h, 0, kTmo, 0); r != 0) {
    // The memory is still the caller's when a send fails; after a successful send it must not be
    // released here.
    exKOS_ReleaseMessageMemory(&ref);
    SRC_FAULT(r, 3, "Fehler beim Versenden, Versenden abgebrochen");
    return false;
  }
  return true;
}

void CSource::Routing(const Got& g) {
  m_State = kIdle;
  if (g.h.w[kHdGroup] != 0) return SRC_FAULT(kMvNoRoute, 3, "Keine RoutingTable im DeComMan");
  const uint8_t* d = g.ref.data;
  // The count is a claim of the sender and is cut to what arrived: 36 bytes hold at most (36 - 4)
  // / 16 = 2 entries. Below 4 bytes it is 0, so the wrapped g.len - 4 in the next test does no
  // harm.
  uint32_t count = g.len >= 4 ? KOS_Get32(d) : 0;
  // Only the entries that the data holds.
  if (count > (g.len - 4) / 16) count = g.len >= 4 ? (g.len - 4) / 16 : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = d + 4 + 16 * i;
    // Remembers an entry whose third word is 0 as the fallback route; the last such entry wins
    // unless an exact match for the destination ends the search.
    if (KOS_Get32(e + 8) == 0) m_Run.route = KOS_Get32(e + 4);
    if (KOS_Get32(e) == m_Run.dstNa) {
      m_Run.route = KOS_Get32(e + 4);
      return SendData();
    }
  }
  if (count == 0) return SRC_FAULT(kMvNoRoute, 3, "Keine RoutingTable im DeComMan");
  // No exact entry: the fallback interface is asked for its status, and Main decides from the
  // answer whether the run goes through it or through the communication manager.
  if (Query(m_Run.route, 0, 0x02040002)) m_State = kWaitStatus;
}

void CSource::Main() {
  for (;;) {
    Got g;
    uint32_t r = 0;
    // A routing query may go unanswered (an empty table is not answered): without a route the
    // start ends after a while and the source is idle again.
    if (!Take(kCptSource, m_State == kIdle ? -1 : kRouteWaitUs, g, r)) {
      if (r == kKosSessionEnded) continue;
      if (r == kKosTimeout) {
        m_State = kIdle;
        SRC_FAULT(kMvNoRoute, 3, "Keine RoutingTable im DeComMan");
        continue;
      }
      // One failed wait does not end the source: reported, and it waits again.
      SRC_FAULT(r, 3, "Fehler beim Nachrichtenempfang");
      os::delay(100);
      continue;
    }
    const uint8_t* d = g.ref.data;
    uint32_t obj = g.h.w[kHdObject];
    // Service 7 marks an answer, so a start must have a lower one. This form brings its own route
    // and needs no query.
    if (obj == 0 && m_State == kIdle && g.len >= 20 && g.h.w[kHdService] < 7) {
      m_Run = Run{};
      m_Run.dstNa = KOS_Get32(d);
      m_Run.dstCpt = KOS_Get32(d + 4);
      m_Run.route = KOS_Get32(d + 8);
      m_Run.length = KOS_Get32(d + 12);
      m_Run.pattern = KOS_Get32(d + 16) != 0;
      exKOS_ReleaseMessageMemory(&g.ref);
      SendData();
      continue;
    }
    // A start that is waiting for an answer must not have its m_Run overwritten by a second one.
    if (obj == 2 && m_State != kIdle) {
      SRC_FAULT(kMvBusy, 1, "Morvane-Sourcer kann jetzt nicht nochmals gestartet werden");
    } else if (obj == 2 && g.len >= 28 && g.h.w[kHdService] < 7) {
      m_Run = Run{};
      m_Run.form2 = true;
      m_Run.dstNa = KOS_Get32(d);
      m_Run.dstCpt = KOS_Get32(d + 4);
      m_Run.length = KOS_Get32(d + 8);
      m_Run.pattern = KOS_Get32(d + 12) != 0;
      // A pattern forces the sequence flag, because the counter discards messages without that
      // flag unfetched and could not check their words.
      m_Run.sequence = KOS_Get32(d + 16) != 0 || m_Run.pattern;
      uint32_t req = KOS_Get32(d + 20);
      // Rounds the wanted interval down to a class: 5000 gives class 1, which is 1000 messages;
      // anything below 1000 gives class 0, which is 100.
      m_Run.cls = req > 99999 ? 3 : req > 9999 ? 2 : req > 999 ? 1 : 0;
      m_Run.interval = IntervalOf(m_Run.cls);
      m_Run.pauseUs = int32_t(KOS_Get32(d + 24));
      exKOS_ReleaseMessageMemory(&g.ref);
      // Within this node the destination component serves as the route itself, so no table is
      // needed.
      if (m_Run.dstNa == kNaLocal) {
        m_Run.route = m_Run.dstCpt;
        SendData();
      } else if (Query(kCptComMan, kObjRouting, 0)) {
        m_State = kWaitRouting;
      }
      continue;
    } else if (obj == kObjRouting && From(g, kCptComMan) && g.h.w[kHdService] == 7 && m_State == kWaitRouting) {
      Routing(g);
    } else if (obj == kObjRouting && From(g, kCptComMan)) {
      m_State = kIdle;
      SRC_FAULT(kMvInvalid, 3, "Abfragen der RoutingTable des DeComMan");
    } else if (obj == 0 && g.h.w[kHdService] == 7 && m_State == kWaitStatus && From(g, m_Run.route)) {
      m_State = kIdle;
      if (g.h.w[kHdGroup] != 0 || g.len < 8) {
        SRC_FAULT(kMvInvalid, 3, "Abfragen des Status des primaeren Interfaces");
      } else {
        // The interface's answer names the destination itself as the address in its second word,
        // so the run goes by way of the communication manager; otherwise the interface stays the
        // route.
        if (KOS_Get32(d + 4) == m_Run.dstNa) m_Run.route = kCptComMan;
        exKOS_ReleaseMessageMemory(&g.ref);
        SendData();
        continue;
      }
    } else {
      SRC_FAULT(kMvInvalid, 1, "Ungueltige Nachricht erhalten.");
    }
    exKOS_ReleaseMessageMemory(&g.ref);
  }
}

// Takes what is sent to the source while a run lasts, for the pause (or what is there already
// when there is none): a sender waits on no full queue of the source, and every other component
// of its session behind it. A stop is kept for the interval's end, anything else refused. False
// when a wait failed (the run ends).
bool CSource::TakeWhileSending(int32_t pauseUs, bool& stop) {
  const uint64_t freq = os::timebase_freq();
  // The pause in whole milliseconds, at least one, as the task sleeps.
  const uint32_t pauseMs = pauseUs <= 0 ? 0 : pauseUs < 1000 ? 1 : uint32_t(pauseUs) / 1000;
  // A pause of 2500 us gives 2 ms and one of 300 us gives 1 ms. With no pause the end is already
  // reached and the queue is only polled.
  const uint64_t end = os::now_tb() + os::ms_to_ticks(pauseMs);
  // Past the pause a steady pour would keep the run from sending: the rest waits for the next send.
  for (uint32_t overdue = 0; overdue < 256;) {
    const uint64_t now = os::now_tb();
    int32_t left = now < end ? int32_t(std::min<uint64_t>((end - now) * 1'000'000 / freq, 0x7FFFFFFF)) : 0;
    // Counts the rounds after the end, so at most 256 further messages are taken before sending
    // goes on.
    if (left == 0) ++overdue;
    if (left > 0 && left < 1000) left = 1000;   // waits are in milliseconds
    Got g;
    uint32_t r = 0;
    if (!Take(kCptSource, left, g, r)) {
      if (r == kKosSessionEnded) continue;
      if (r == kKosPollEmpty || r == kKosTimeout) {
        // An empty queue ends the call only after the pause is over; an earlier timeout goes round
        // again for the time left.
        if (left == 0) return true;
        continue;
      }
      SRC_FAULT(r, 3, "Fehler beim Nachrichtenempfang, Versenden abgebrochen.");
      return false;
    }
    const bool isStop = g.h.w[kHdObject] == 1;
    exKOS_ReleaseMessageMemory(&g.ref);
    if (isStop)
      stop = true;
    else
      SRC_FAULT(kMvInvalid, 1, "Ungueltige Nachricht erhalten.");
  }
  return true;
}

// Sends until a stop, which is acted on only when a full interval has been sent, or until a
// reservation, a send or a wait fails. It works on m_Run, which stays unchanged meanwhile because
// starts arriving during the run are refused.
void CSource::SendData() {
  m_State = kIdle;
  const Run& run = m_Run;
  uint32_t object = 0;
  // Bits 0 and 1 carry the interval class, bit 2 the sequence check and bit 3 the pattern check:
  // class 2 with both checks adds 2 + 4 + 8 = 14.
  if (run.form2) object = kMvTest + run.cls + (run.sequence ? 4 : 0) + (run.pattern ? 8 : 0);
  uint32_t seq = 0, number = 0, word = 0, sent = 0;
  bool stop = false;
  for (;;) {
    typKOS_MSG_MEM_REF ref{};
    if (uint32_t r = exKOS_ReserveMessageMemory(&ref, run.length, m_nSegment, kTmo); r != 0) {
      SRC_FAULT(r, 3, "Fehler beim Anfordern von Nachrichtenspeicher, Versenden abgebrochen.");
      return;
    }
    // Start form 2 counts its pattern words across the run; start form 0 numbers the words of
    // each message from 0.
    if (run.pattern)
      for (uint32_t i = 0; i + 4 <= run.length; i += 4) KOS_Put32(ref.data + i, run.form2 ? MV_PatternWord(word++) : i / 4);
    Hdr h{{run.dstNa, run.dstCpt, kNaLocal, kCptSource, 0, 0, object, 0, kSvcNotify, run.form2 ? 0 : number,
           run.form2 ? seq : 0xFFFFFFFFu}};
    if (uint32_t r = exKOS_SendMessageIntern(&ref, &h, run.route, kTmo, 1); r != 0) {
      exKOS_ReleaseMessageMemory(&ref);
      SRC_FAULT(r, 3, "Fehler beim Versenden, Versenden abgebrochen.");
      return;
    }
    // The sequence number keeps to 31 bits, since the top bit marks the final message.
    if (run.form2)
      seq = (seq + 1) & 0x7FFFFFFFu;
    else
      ++number;
    // Without a pause what came is taken at the interval's end, as the stop is looked for.
    if (run.pauseUs > 0 && !TakeWhileSending(run.pauseUs, stop)) return;
    if (++sent % run.interval != 0) continue;
    if (run.pauseUs <= 0 && !TakeWhileSending(0, stop)) return;
    if (!stop) continue;
    if (run.form2) {
      typKOS_MSG_MEM_REF fin{};
      if (exKOS_ReserveMessageMemory(&fin, 0, m_nSegment, kTmo) != 0) return;
      Hdr f = h;
      // The final message carries the next unused number: after 10000 messages numbered 0 to 9999
      // it holds 10000, which is what the counter expects, so messages lost just before the end
      // still show as a gap.
      f.w[kHdEnd] = seq | 0x80000000u;
      if (exKOS_SendMessageIntern(&fin, &f, run.route, kTmo, 1) != 0) exKOS_ReleaseMessageMemory(&fin);
    }
    return;
  }
}

// ---- counter ------------------------------------------------------------------------------------

class CCounter {
 public:
  void Main();
  void Count(Got& g, bool fetched, bool bytes, bool seqCheck, bool patCheck, uint32_t interval);

 private:
  void Report(bool final);
  void Text(const char* t);

  uint32_t m_nDstNa = kNaUnset, m_nDstCpt = kCptUnset;
  // Tallies of the current interval, set back after each interval report; m_nRunMsgs and
  // m_fRunBytes go on to the end of the run.
  uint32_t m_nMsgs = 0, m_nBytes = 0, m_nSeqErrors = 0, m_nFaulty = 0, m_nMissing = 0;
  uint64_t m_nStart = 0, m_nElapsed = 0;
  uint32_t m_nRunMsgs = 0;
  float m_fRunBytes = 0;
  uint32_t m_nReportNo = 0;
  bool m_bInRun = false;
  uint32_t m_nRunNa = kNaUnset, m_nRunCpt = kCptUnset;   // the source of the run (kNaUnset: not known)
  // The sequence number that should come next. It returns to 0 at a final message, as each run of
  // the source begins at 0.
  uint32_t m_nExpected = 0, m_nInterval = 10000;
};

#define CNT_FAULT(code, sev, text) Fault(kCptCounter, (code), (sev), (text), __LINE__)

void CCounter::Text(const char* t) { CNT_FAULT(0, 1, t); }

// Registers a text as a fault of severity 1 and, if a destination was set and the run has
// messages, sends six data words there. Interval reports need m_nElapsed set beforehand and the
// tallies not yet cleared.
void CCounter::Report(bool final) {
  char t[80];
  if (final) {
    std::snprintf(t, sizeof t, "%u Packets, altogether %u kB", m_nRunMsgs, uint32_t(m_fRunBytes / 1024));
  } else {
    std::string s = std::to_string(m_nMsgs) + " Packets";
    if (m_nMissing) s += " (" + std::to_string(m_nMissing) + " missing)";
    // A time of zero or one beyond 32 bits is shown as unknown, which also keeps the division
    // below from a zero divisor.
    bool known = m_nElapsed != 0 && m_nElapsed <= 0xFFFFFFFFu;
    // The factor is 1000000 / 1024 and turns bytes per microsecond into kB/s: 10240000 bytes in
    // 1000000 us give 10000 kB/s.
    if (m_nBytes)
      s += known ? ", rate " + std::to_string(uint64_t(double(m_nBytes) * 976.5625 / double(m_nElapsed))) + " kB/s"
                 : ", rate ?? kB/s";
    else
      s += known ? ", " + std::to_string(m_nElapsed) + " us" : ", ?? us";
    std::snprintf(t, sizeof t, "%s", s.c_str());
  }
  Text(t);
  if (m_nDstNa == kNaUnset || m_nDstCpt == kCptUnset || m_nRunMsgs == 0) return;
  typKOS_MSG_MEM_REF ref{};
  if (exKOS_ReserveMessageMemory(&ref, 24, 0, kTmo) != 0)
    return CNT_FAULT(kKosNoSlot, 1, "Anfordern von Nachrichtenspeicher fuer Report");
  // A final report carries the timer reading at which the current interval began, not a duration;
  // the others carry the interval's length. Both go out low word first.
  uint64_t stamp = final ? m_nStart : m_nElapsed;
  for (uint32_t i = 0; uint32_t w : {m_nMsgs, m_nBytes, m_nSeqErrors, m_nFaulty + m_nMissing, uint32_t(stamp),
                                     uint32_t(stamp >> 32)})
    KOS_Put32(ref.data + 4 * i++, w);
  Hdr h{{m_nDstNa, m_nDstCpt, kNaLocal, kCptCounter, 0, 0, kMvReport, 0, kSvcNotify, 0,
         (m_nReportNo & 0x7FFFFFFFu) | (final ? 0x80000000u : 0)}};
  if (exKOS_SendMessageIntern(&ref, &h, 0, kTmo, 0) != 0) {
    exKOS_ReleaseMessageMemory(&ref);
    return CNT_FAULT(kKosNoComponent, 1, "Versenden des Reports");
  }
  // Reached only after a successful send, so a report that could not be sent leaves no gap in the
  // numbers.
  ++m_nReportNo;
}

// Counts one message, opening a run if none is open. With fetched false g is empty, so the three
// checks must be false as well. Only a message counted with seqCheck can end a run.
void CCounter::Count(Got& g, bool fetched, bool bytes, bool seqCheck, bool patCheck, uint32_t interval) {
  // A run ends with the final message of its own source: one that another sender sends in its
  // name (a client naming the node's source) ends nothing and is not counted.
  if (fetched && seqCheck && (g.h.w[kHdEnd] & 0x80000000u) && m_bInRun && m_nRunNa != kNaUnset &&
      (g.h.w[kHdSrcNa] != m_nRunNa || g.h.w[kHdSrcCpt] != m_nRunCpt))
    return;
  m_nInterval = interval;
  uint64_t now = TDR_ToU64(bigtimeTDR_ReadBigtimer());
  if (!m_bInRun) {
    // An unfetched first message leaves the source unknown, and then a final message from whatever
    // sender ends the run.
    m_nRunNa = fetched ? g.h.w[kHdSrcNa] : kNaUnset;
    m_nRunCpt = fetched ? g.h.w[kHdSrcCpt] : kCptUnset;
    char t[80];
    if (fetched)
      std::snprintf(t, sizeof t, "First Packet received from 0x%08X:0x%08X", g.h.w[kHdSrcNa], g.h.w[kHdSrcCpt]);
    else
      std::snprintf(t, sizeof t, "First Packet received");
    Text(t);
    m_bInRun = true;
    m_nStart = now;
    m_nMsgs = m_nBytes = m_nSeqErrors = m_nFaulty = m_nMissing = 0;
    m_nRunMsgs = 0;
    m_fRunBytes = 0;
    m_nReportNo = 0;
  }
  uint32_t seq = g.h.w[kHdEnd];
  if (seqCheck) {
    // The difference is unsigned on 31 bits. With 5 expected, 8 gives a gap of 3 and three missing
    // messages; 20 gives 15 and one sequence error; 4 wraps to a huge value and is a sequence
    // error too.
    uint32_t gap = (seq & 0x7FFFFFFFu) - (m_nExpected & 0x7FFFFFFFu);
    if (gap > 10) {
      char t[80];
      std::snprintf(t, sizeof t, "Sequence error, expected: %u, received: %u", m_nExpected, seq);
      CNT_FAULT(kMvSequence, 2, t);
      ++m_nSeqErrors;
    } else {
      m_nMissing += gap;
    }
    // The final message closes the run without being counted itself. Report must come first,
    // because it reads the run's totals.
    if (seq & 0x80000000u) {
      Report(true);
      m_nRunMsgs = 0;
      m_nExpected = 0;
      m_bInRun = false;
      return;
    }
    m_nExpected = seq + 1;
  }
  if (bytes) {
    // The 44 bytes are the eleven 32-bit words of the header.
    m_nBytes += 44 + g.len;
    m_fRunBytes += float(44 + g.len);
  }
  if (patCheck && g.len >= 4) {
    const uint8_t* d = g.ref.data;
    // The first word's low 16 bits tell where in the pattern the message begins, so a lost message
    // does not make the following ones look damaged. One wrong word is enough: a message counts as
    // faulty once.
    uint32_t n = KOS_Get32(d) & 0xFFFF;
    for (uint32_t i = 0; i + 4 <= g.len; i += 4, ++n) {
      if (KOS_Get32(d + i) == MV_PatternWord(n)) continue;
      char t[80];
      std::snprintf(t, sizeof t, "Faulty Packet 0x%08X", seq);
      CNT_FAULT(kMvFaulty, 2, t);
      ++m_nFaulty;
      break;
    }
  }
  ++m_nRunMsgs;
  if (++m_nMsgs >= m_nInterval) {
    // The clock is read again, so the time spent on this message is part of the interval, and the
    // next interval starts at the same reading without a gap.
    now = TDR_ToU64(bigtimeTDR_ReadBigtimer());
    m_nElapsed = now - m_nStart;
    Report(false);
    m_nStart = now;
    m_nMsgs = m_nBytes = m_nSeqErrors = m_nFaulty = m_nMissing = 0;
  }
}

void CCounter::Main() {
  for (;;) {
    typKOS_MSG_DESCRIPTOR d{};
    uint32_t r = exKOS_WaitForMessage(&d, kCptCounter, -1);
    if (r == kKosSessionEnded) continue;
    if (r != 0) {
      // One failed wait does not end the counter: reported, and it waits again.
      CNT_FAULT(r, 4, "Wait for message");
      os::delay(100);
      continue;
    }
    // The object is read from the descriptor, so unwanted messages can be discarded without being
    // fetched.
    uint32_t obj = d.object;
    bool test = (obj & 0xFFFF8000u) == kMvTest;
    if (obj != kMvReport && obj != 0 && !test) {
      exKOS_DiscardMessage(&d);
      continue;
    }
    // Without the sequence flag only the arrival counts, so the message is not fetched and the
    // report shows a time instead of a rate.
    if (test && !(obj & 4)) {
      exKOS_DiscardMessage(&d);
      Got none;
      Count(none, false, false, false, false, IntervalOf(obj));
      continue;
    }
    Got g;
    Hdr* h = nullptr;
    if ((r = exKOS_FetchMessage(&d, &g.ref, 0, &h, 0)) != 0) {
      exKOS_DiscardMessage(&d);
      CNT_FAULT(r, 4, "Fetch message");
      continue;
    }
    g.h = *h;
    g.len = KOS_DataLength(g.ref.buffer);
    // The same object number that the counter sends its reports under sets their destination here;
    // shorter data leaves the old destination in place.
    if (obj == kMvReport) {
      if (g.len >= 8) {
        m_nDstNa = KOS_Get32(g.ref.data);
        m_nDstCpt = KOS_Get32(g.ref.data + 4);
      }
    } else if (obj == 0) {
      Count(g, true, true, false, false, 10000);
    } else {
      Count(g, true, true, true, (obj & 8) != 0, IntervalOf(obj));
    }
    exKOS_ReleaseMessageMemory(&g.ref);
  }
}

}  // namespace

void voidSource() {
  // The source reserves its messages from a memory segment of its own, created in the task before
  // its first wait.
  CSource s(exKOS_CreateMemorySegment(25));
  s.Main();
}

void voidCounter() {
  CCounter c;
  c.Main();
}

void voidStartSourceCounter() {
  os::Pid counter = os::create_process(os::ProcType::Prioritized, "voidCounter", &voidCounter, 1024, 27);
  os::Pid source = os::create_process(os::ProcType::Prioritized, "voidSource", &voidSource, 1024, 28);
  // Both components are registered before either task is started, as each begins by waiting for
  // messages to its component.
  exKOS_RegisterTask(kCptSource, source);
  exKOS_RegisterTask(kCptCounter, counter);
  os::start(source);
  os::start(counter);
}
