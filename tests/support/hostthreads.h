// What the host tells of this program's threads and cores, for tests and benchmarks of the
// simulated processor's placement (kz720 --cpu) and of its processes' CPU shares.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace kztest {

// The host cores this program may run on, in ascending order.
inline std::vector<int> HostCores() {
  std::vector<int> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// A numeric field of /proc/self/status ("Threads", "VmRSS" in kB); -1 when missing.
inline long StatusField(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = field + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// Calls fn(name, tid) for every thread of this program (the simulated processor's is named
// "processor").
inline void ForEachThread(const std::function<void(const std::string&, pid_t)>& fn) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) fn(name, pid_t(std::atoi(e->d_name)));
  }
  closedir(d);
}

}  // namespace kztest
