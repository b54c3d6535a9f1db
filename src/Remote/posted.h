// Requests that the data container's process hands to a session's output process without waiting.
#pragma once

#include <cstdint>

#include "OSLayer/sighandler.h"

// The container notifies every session in turn; should it wait for each session's output
// process, one whose output is held back (a serial line that nobody reads, 50 messages out)
// would hold back the container and, through it, every other session. So the notifications
// are queued instead. They keep their order with everything else the output process takes, the
// session's own requests included. Past the bound (kMax untaken ones unless told otherwise) the
// next one waits again: the queue of a session that takes nothing stays bounded.
class CPosted {
 public:
  static constexpr uint32_t kMax = 4096;

  explicit CPosted(uint32_t max = kMax) : m_nMax(max) {}

  // From the container's process: sig to h, queued, or waited for when the bound is out.
  void Post(CSignalHandler& h, CSignal* sig) {
    if (m_nOut >= m_nMax) {
      delete h.SendWaitForReply(sig);
      return;
    }
    ++m_nOut;
    h.Send(sig, false, true);
  }
  // In the output process, for each request of a kind that may come posted.
  void Taken(const CSignal* sig) {
    if (sig->m_nReply == 0 && m_nOut > 0) --m_nOut;
  }
  uint32_t Outstanding() const { return m_nOut; }

 private:
  uint32_t m_nMax;
  uint32_t m_nOut = 0;
};
