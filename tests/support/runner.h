// Runs a function in another process (the root process, mostly) on behalf of a test: the
// runner is registered there and each request carries the function.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "OSLayer/sighandler.h"

namespace kztest {

class CRunSignal : public CSignal {
 public:
  enum : uint32_t { SIGNO = 0x7E0001 };
  explicit CRunSignal(std::function<void()> fn) : CSignal(SIGNO), m_Fn(std::move(fn)) {}
  std::function<void()> m_Fn;
};

class CRunner : public CSignalHandler {
 public:
  long Dispatcher(CSignal* pSig) override {
    if (pSig->GetSigNoRoot() != CRunSignal::SIGNO) return 0;
    static_cast<CRunSignal*>(pSig)->m_Fn();
    return CSignalHandler::Dispatcher(pSig);
  }
  // From any process but the runner's: runs fn there and waits.
  void Run(std::function<void()> fn) { delete SendWaitForReply(new CRunSignal(std::move(fn))); }
};

}  // namespace kztest
