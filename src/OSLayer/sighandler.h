// Active objects. Every handler is bound to one process; a 100-entry table maps the handle byte
// of a signal number to its handler, so one receive loop serves many handlers.
#pragma once

#include <cstdint>

#include "OSLayer/signal.h"
#include "OSLayer/timeout.h"

class COSSignalDispatcher {
 public:
  virtual ~COSSignalDispatcher() = default;
  virtual long OSDispatcher(OSSIGNAL* sig) = 0;
};

class CSignalHandler : public COSSignalDispatcher {
 public:
  static constexpr uint32_t kTableSize = 100;
  static constexpr uint32_t kMaxSelection = 30;
  static constexpr uint32_t kFilterPerHandler = 5;
  // Fatal error code: every handler entry is taken.
  static constexpr uint32_t kErrTableFull = 0x510063;

  struct Entry {
    CSignalHandler* handler;
    uint32_t pid;
  };

  CSignalHandler() = default;
  ~CSignalHandler() override;

  long OSDispatcher(OSSIGNAL* sig) override;
  virtual long Dispatcher(CSignal* sig);
  virtual void RegisterCallback(uint32_t pid);
  // Called on the target handler.
  virtual long Send(CSignal* sig, Boolean reply = false, Boolean viaOS = false);
  // Returns the answered object. Within one process the target's Dispatcher runs directly and
  // the caller keeps the object; this returns it too (the Dispatcher's result is not a pointer).
  virtual CSignal* SendWaitForReply(CSignal* sig);
  virtual long WaitForSignal(SIGNAL_ROOT_TYPE root, uint32_t ms);
  // Adds up to `max` roots that may be served while this process waits in WaitForSignal.
  virtual void GetFilter(uint32_t* list, uint32_t max);
  virtual long RemoveSignal(SIGNAL_ROOT_TYPE root);

  void SetHandle(uint32_t h) { m_Handle = h; }
  uint32_t GetHandle() const { return m_Handle; }
  void SetPid(uint32_t pid) { m_Pid = pid; }
  uint32_t GetPid() const { return m_Pid; }
  static uint32_t GetCurrentProcess() { return os::current_process(); }
  void StartProcess() { os::start(m_Pid); }
  void KillProcess();

  static void* Receive(const uint32_t* sel) { return os::receive(sel); }
  static void* ReceiveWithTimeout(uint32_t ms, const uint32_t* sel) { return os::receive_w_tmo(ms, sel); }
  static void* ReceiveFrom(uint32_t ms, const uint32_t* sel, uint32_t pid) {
    return os::receive_from(ms, sel, pid);
  }

  static void RegisterHandler(CSignalHandler* h, uint32_t pid);
  static void DeRegisterHandler(CSignalHandler* h);
  static void RegisterOSHandler(CSignalHandler* h, uint32_t pid);
  static void DeRegisterOSHandler(CSignalHandler* h);
  static uint32_t CreateGenericProcess(long stack, long prio, CSignalHandler* h, const char* name);
  // The same for a process that a client asks for: 0 when the host gives no memory for it (its
  // handler is then not registered), and the caller turns the client away (os::no_stack_why).
  static uint32_t TryCreateGenericProcess(long stack, long prio, CSignalHandler* h, const char* name);
  // One routing step; with null it first receives any signal.
  static long GenericDispatcher(CSignal* sig);
  [[noreturn]] static void GenericMainloop();

  static Entry m_SigHandlers[kTableSize];

 protected:
  uint32_t m_Pid = 0;
  uint32_t m_Handle = 0;

 private:
  static long Route(void* buf, uint32_t no);
  static long RouteRaw(void* buf);
  static void AnswerOrDelete(CSignal* sig, uint32_t servingPid);
};
