// Per-process environment variables and errno.
#include "kernel/core.h"

namespace os {

using namespace detail;

namespace {
// Keeps environment variables in each process under the kernel lock, and gives each process its
// own errno, with one per thread where no process runs.
thread_local int tHostErrno = 0;
}

bool set_env(Pid pid, const char* name, const char* value) {
  Lock lk(K().m);
  Proc* p = find_locked(pid);
  if (!p || !name) return false;
  // A null value is stored as empty, so get_env still finds the name.
  p->env[name] = value ? value : "";
  return true;
}

bool get_env(Pid pid, const char* name, std::string& out) {
  Lock lk(K().m);
  Proc* p = find_locked(pid);
  if (!p || !name) return false;
  auto it = p->env.find(name);
  if (it == p->env.end()) return false;
  out = it->second;
  return true;
}

int* errno_ptr() { return tSelf ? &tSelf->err : &tHostErrno; }

}  // namespace os
