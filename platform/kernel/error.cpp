// The error call, its hooks and the log.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kernel/core.h"

namespace os::detail {
// Writes log lines and handles errors: error() calls the process's own handler, then either the
// fatal hook, after which the caller ends, or logs a last line and exits the program.
std::atomic<bool> gQuietLog{false};
}

namespace os {

using namespace detail;

void log(const char* fmt, ...) {
  if (gQuietLog) return;
  // Longer messages are cut to 1023 characters.
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  log_write(2, std::string("kz720: ") + buf + "\n");
}

namespace {
// The errors the kernel raises itself; any other code comes from its caller.
bool kernel_code(uint32_t code) {
  return code == kPoolExhausted || code == kTooLarge || code == kNotAProcess || code == kBadBuffer ||
         code == kNoStack;
}
}  // namespace

void error(uint32_t code, uint32_t extra) {
  std::function<void(uint32_t, uint32_t)> hook;
  ErrorHandler own = nullptr;
  {
    Lock lk(K().m);
    hook = K().fatalHook;
    if (tSelf && !tSelf->inErrHandler) {
      own = tSelf->errHandler;
      // Set before the handler runs, so an error raised inside it skips the handler instead of
      // recursing.
      tSelf->inErrHandler = own != nullptr;
    }
  }
  // Called without the lock, which is not recursive, so the handler can make kernel calls. Its
  // return does not stop the error: the hook or the exit follows.
  if (own) own(!kernel_code(code), code, extra);
  std::string who = tSelf ? tSelf->name : std::string("host");
  if (hook) {
    hook(code, extra);
    die_here();
  }
  char line[256];
  std::snprintf(line, sizeof line, "kz720: fatal error 0x%08x (extra 0x%08x) in %s\n", code, extra, who.c_str());
  log_write(2, line);
  log_stop(1000);
  std::_Exit(3);
}

void set_error_handler(ErrorHandler h) {
  Lock lk(K().m);
  K().errHandler = h;
}

ErrorHandler create_error_handler(Pid pid, ErrorHandler h, std::size_t) {
  Lock lk(K().m);
  Proc* p = find_locked(pid);
  if (!p) return nullptr;
  ErrorHandler before = p->errHandler;
  p->errHandler = h;
  return before;
}

void set_fatal_hook(std::function<void(uint32_t, uint32_t)> hook) {
  Lock lk(K().m);
  K().fatalHook = std::move(hook);
}

}  // namespace os
