// Starts the binary-protocol services as the static process table does (managers first, then,
// if asked, the LAN driver), registers their components and starts them. Header only; used by the
// tests and the benchmark, which boot the kernel without the whole receiver.
#pragma once

#include <utility>
#include <vector>

#include "Korvo/BasicServices/korvo.h"
#include "Korvo/BasicServices/managers.h"
#include "Korvo/OS/cst.h"
#include "kernel/os.h"

namespace kzclient {

inline void StartServices(bool withLan) {
  std::vector<std::pair<const char*, void (*)()>> procs = {
      {"BS_DeComMan", &BS_DeComMan}, {"BS_DeBiteMan", &BS_DeBiteMan}, {"BS_DeBugMan", &BS_DeBugMan}};
  if (withLan) procs.push_back({"LanDriver", &StartLANDriver});
  std::vector<os::Pid> pids;
  for (const auto& [name, entry] : procs)
    pids.push_back(os::create_process(os::ProcType::Prioritized, name, entry, 1024, 20));
  InitBasicServices();
  for (os::Pid pid : pids) os::start(pid);
}

}  // namespace kzclient
