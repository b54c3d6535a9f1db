// Whether the processes ranked below the heavy data users get the processor at all.
//
// The data users (the replay, the panoramas in the root process, the replay source) rank above
// the web server; on the one processor nothing below them runs while they have work. Their work
// grows with the data rate, so on a slow processor it has no end: then they shed data, as the
// data reducer does while its owner falls behind, rather than take the lower ranks' share.
//
// The gauge is a process ranked just below the web server that answers requests. A data user
// asks it (at most every kTickMs) whether it got the processor; while a request has waited
// longer than kStarvedMs the processor is starved and Starved() says so, until the gauge has
// answered. Without a gauge process nothing counts as starved.
#pragma once

#include <cstdint>

inline constexpr uint32_t SIG_GAUGE_REQUEST = 0x2e0000;
inline constexpr uint32_t SIG_GAUGE_ANSWER = 0x2e0001;

class CLoadGauge {
 public:
  static constexpr int kPrio = 26;
  static constexpr uint32_t kTickMs = 10;
  static constexpr uint32_t kStarvedMs = 100;
  static constexpr const char* kName = "LoadGauge";

  // Makes the gauge's process, once per system; called where the data users register.
  static void Start();
  // Any process, an interrupt process too: whether the gauge has waited more than kStarvedMs
  // for the processor. Asks the gauge again when its last answer is older than kTickMs.
  static bool Starved();
  // For a data user that takes its work in (a replay source): while starved, waits until the
  // gauge has had the processor, for at most maxMs. True when it waited.
  static bool AwaitShare(uint32_t maxMs);

  // Times a data user found the processor starved and shed or held back its data, for tests and
  // the log.
  static uint32_t StarvedSeen() { return s_ulStarvedSeen; }

 private:
  static void Loop();
  static void Ask(uint64_t now);
  static void Request(uint32_t gauge, bool answer);

  static uint64_t s_tbAnswered;   // when the gauge last had the processor
  static uint64_t s_tbAsked;      // when the request now waiting was sent (0: none waits)
  static uint32_t s_ulStarvedSeen;
  static uint32_t s_ulAskedPid;   // the gauge asked
};

// What a data user shed or held back while the processor was starved: counted, and told in the
// log at once and then at most every kLogMs while it goes on.
class CShedCount {
 public:
  static constexpr uint64_t kLogMs = 10000;
  // Adds n at nowMs (milliseconds of the time base); when the log is due, the count since it last
  // told, else 0.
  uint64_t Add(uint64_t n, uint64_t nowMs);
  uint64_t Total() const { return m_ullTotal; }

 private:
  uint64_t m_ullTotal = 0;
  uint64_t m_ullTold = 0;     // of the total, what the log has told of
  uint64_t m_ullToldMs = 0;   // when it last did (0: never)
};
