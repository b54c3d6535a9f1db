// The error call, its hooks and the log.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "kernel/core.h"

namespace os::detail {
std::atomic<bool> gQuietLog{false};
}

namespace os {

using namespace detail;

void log(const char* fmt, ...) {
  if (gQuietLog) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "kz720: %s\n", buf);
}

void error(uint32_t code, uint32_t extra) {
  std::function<void(uint32_t, uint32_t)> hook;
  {
    Lock lk(K().m);
    hook = K().fatalHook;
  }
  std::string who = tSelf ? tSelf->name : std::string("host");
  if (hook) {
    hook(code, extra);
    die_here();
  }
  std::fprintf(stderr, "kz720: fatal error 0x%08x (extra 0x%08x) in %s\n", code, extra, who.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

void set_error_handler(ErrorHandler h) {
  Lock lk(K().m);
  K().errHandler = h;
}

void set_fatal_hook(std::function<void(uint32_t, uint32_t)> hook) {
  Lock lk(K().m);
  K().fatalHook = std::move(hook);
}

}  // namespace os
