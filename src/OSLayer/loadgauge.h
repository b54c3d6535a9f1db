// Whether the processes ranked below the heavy data users get their share of the processor.
//
// The data users (the replay, the panoramas in the root process, the replay source) rank above
// the web server; on the one processor nothing below them runs while they have work. Their work
// grows with the data rate, so on a slow processor it has no end: then they shed data, as the
// data reducer does while its owner falls behind, rather than take the lower ranks' share.
//
// The gauge is a process ranked just below the web server that answers requests. A data user
// asks it (at most every kTickMs) whether it got the processor. While a request has waited longer
// than kStarvedMs, and the processes ranked below the data users held the processor for less than
// half of that time, the processor is starved and Starved() says so until the gauge has answered:
// the data users shed until the web server, and all that ranks above the gauge, has had its turn.
// A wait that the lower ranks' own work makes (a long page) is none: the time counts again. A
// gauge above the web server would not do: it gets the processor in the moments between two of
// the data users' blocks, while the web server, which needs more than moments, gets none on a
// slow host. Without a gauge process nothing counts as starved.
#pragma once

#include <cstdint>

inline constexpr uint32_t SIG_GAUGE_REQUEST = 0x2e0000;
inline constexpr uint32_t SIG_GAUGE_ANSWER = 0x2e0001;

class CLoadGauge {
 public:
  // Lower numbers rank higher. The data users: the replay and its buffer control (2), the root
  // process with the panoramas (11), the replay sources (17); the DMA channels' interrupt
  // processes rank above every prioritized process. Below them, from kBelowPrio on: the base
  // services, the binary protocol's input and its link tasks (20 to 23), the web server and the
  // big timer (25), the gauge, the FFT task and the TV demodulator (30, 31).
  static constexpr int kPrio = 26;
  static constexpr int kBelowPrio = 18;
  static constexpr uint32_t kTickMs = 10;
  static constexpr uint32_t kStarvedMs = 100;
  static constexpr const char* kName = "LoadGauge";

  // Makes the gauge's process, once per system; called where the data users register.
  static void Start();
  // Any process, an interrupt process too: whether the gauge has waited more than kStarvedMs
  // for the processor while the ranks below the data users had less than half of it. Asks the
  // gauge again when its last answer is older than kTickMs.
  static bool Starved();
  // For a data user that takes its work in (a replay source): while starved, waits until the
  // gauge has had the processor, for at most maxMs. True when it waited.
  static bool AwaitShare(uint32_t maxMs);

  // Times Starved() has said so since the program started, for tests.
  static uint32_t StarvedSeen() { return s_ulStarvedSeen; }

 private:
  static void Loop();
  static void Ask(uint64_t now);
  static void Request(uint32_t gauge, bool answer);

  static uint64_t s_tbAnswered;   // when the gauge last had the processor
  static uint64_t s_tbAsked;      // when the request now waiting was sent (0: none waits)
  static uint64_t s_tbBelowFrom;  // the time base the lower ranks' share is counted from
  static uint64_t s_tbBelowHeld;  // os::held_ticks() then
  static bool s_bStarved;         // starved until the gauge answers
  static uint32_t s_ulStarvedSeen;
  static uint32_t s_ulAskedPid;   // the gauge asked
};

// What a data user shed or held back while the processor was starved: counted, and told in the
// log at once, then at most every kLogMs while it goes on, and once more when the stretch ends
// (the user has done its work for kLogMs without shedding, or stops, or the receiver stops), so
// that the log's last total is the whole one. A user's lines are thus kLogMs apart but for the one
// at its stop.
class CShedCount {
 public:
  static constexpr uint64_t kLogMs = 10000;
  // The user's end line for a stretch of `stretch`, with the reason it ended.
  using EndLine = void (*)(void* owner, uint64_t stretch, const char* why);
  // The end line of a user whose member function End tells it: Line<&CUser::End>.
  template <auto End>
  static void Line(void* owner, uint64_t stretch, const char* why) {
    (static_cast<typename OwnerOf<decltype(End)>::type*>(owner)->*End)(stretch, why);
  }

  CShedCount() : CShedCount(nullptr, nullptr) {}
  CShedCount(void* owner, EndLine line);
  ~CShedCount();
  CShedCount(const CShedCount&) = delete;
  CShedCount& operator=(const CShedCount&) = delete;

  // Adds n at nowMs (milliseconds of the time base); when the log is due, the count since it last
  // told, else 0.
  uint64_t Add(uint64_t n, uint64_t nowMs);
  // The user did its work without shedding at nowMs: when that ends a stretch (nothing shed for
  // kLogMs), the stretch's count, else 0.
  uint64_t Kept(uint64_t nowMs);
  // The user stops at nowMs: the count of the stretch this ends, 0 when none was under way.
  uint64_t End(uint64_t nowMs);
  uint64_t Total() const { return m_ullTotal; }

  // The receiver stops: every stretch still under way ends, told by its user's end line. Called
  // once no process runs any more (the users' own stops never come), from the one thread then.
  static void EndAll(const char* why);

 private:
  template <class T>
  struct OwnerOf;
  template <class C>
  struct OwnerOf<void (C::*)(uint64_t, const char*)> {
    using type = C;
  };
  uint64_t Ended(uint64_t nowMs);

  // Every live count, for EndAll.
  static CShedCount* s_pFirst;
  CShedCount* m_pNext = nullptr;
  CShedCount* m_pPrev = nullptr;
  void* m_pOwner;
  EndLine m_pLine;

  uint64_t m_ullTotal = 0;
  uint64_t m_ullTold = 0;      // of the total, what the log has told of
  uint64_t m_ullToldMs = 0;    // when it last did (0: never)
  uint64_t m_ullStretch = 0;   // shed in the stretch under way (0: none is)
  uint64_t m_ullShedMs = 0;    // when it last shed
};
