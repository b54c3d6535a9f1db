// The count of open sockets against the stack's configured limit.
#include "inet/socklimit.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "kernel/os.h"

namespace inet::socklimit {
namespace {

std::mutex g_limitMx;
std::set<int> g_open;   // sockets the stack made and has not closed

// The limit as the stack's process was given it; 0: none.
unsigned long limit() {
  const os::Pid p = os::find_process("ose_inet");
  std::string v;
  if (p == 0 || !os::get_env(p, "MAX_SOCKET_PCB", v)) return 0;
  return std::strtoul(v.c_str(), nullptr, 10);
}

}  // namespace

bool reached() {
  const unsigned long n = limit();
  std::lock_guard<std::mutex> l(g_limitMx);
  return n != 0 && g_open.size() >= n;
}

void made(int s) {
  if (s < 0) return;
  std::lock_guard<std::mutex> l(g_limitMx);
  g_open.insert(s);
}

void closed(int s) {
  std::lock_guard<std::mutex> l(g_limitMx);
  g_open.erase(s);
}

void reset() {
  std::lock_guard<std::mutex> l(g_limitMx);
  g_open.clear();
}

}  // namespace inet::socklimit
