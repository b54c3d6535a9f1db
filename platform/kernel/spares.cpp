// Descriptors kept for the receiver's own work, and the one lock under which the stand-ins make
// the descriptors that could take a spare's number.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kernel/hostio.h"

namespace os {

namespace {

constexpr int kSpareKinds = 2;

struct Spares {
  std::mutex m;
  std::vector<int> kept[kSpareKinds];
  bool keeping[kSpareKinds] = {};
  std::unordered_map<int, Spare> standing;   // descriptors made in place of a spare
};

// Never destroyed: host threads may close descriptors until the program's end.
Spares& S() {
  static Spares* s = new Spares;
  return *s;
}

int index_of(Spare kind) { return kind == Spare::Start ? 0 : 1; }

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

int keep_spares(Spare kind, int n) {
  Spares& s = S();
  std::lock_guard<std::mutex> l(s.m);
  std::vector<int>& kept = s.kept[index_of(kind)];
  s.keeping[index_of(kind)] = true;
  for (int i = 0; i < n; ++i) {
    const int fd = open_spare();
    if (fd < 0) break;
    kept.push_back(fd);
  }
  return int(kept.size());
}

void drop_spares(Spare kind) {
  Spares& s = S();
  std::lock_guard<std::mutex> l(s.m);
  for (int fd : s.kept[index_of(kind)]) ::close(fd);
  s.kept[index_of(kind)].clear();
  s.keeping[index_of(kind)] = false;
  std::erase_if(s.standing, [kind](const auto& e) { return e.second == kind; });
}

int spares_kept(Spare kind) {
  Spares& s = S();
  std::lock_guard<std::mutex> l(s.m);
  return int(s.kept[index_of(kind)].size());
}

int make_fd(const std::function<int()>& make, const Spare* kind, const int* second) {
  Spares& s = S();
  std::lock_guard<std::mutex> l(s.m);
  // A spare kept for it goes first: the descriptors free beside the spares stay free (for clients,
  // and for the host's own needs: the sanitizers' checks open a pipe now and then).
  std::vector<int>* kept = kind != nullptr ? &s.kept[index_of(*kind)] : nullptr;
  int given = 0;
  const auto give_up = [&] {
    ::close(kept->back());
    kept->pop_back();
    ++given;
  };
  if (kept != nullptr && !kept->empty()) give_up();
  int fd = make();
  while (fd < 0 && errno == EMFILE && kept != nullptr && !kept->empty()) {
    give_up();
    fd = make();
  }
  if (fd < 0) {
    // What was given up for nothing is free still: kept again.
    const int err = errno;
    for (; given > 0; --given) {
      const int spare = open_spare();
      if (spare < 0) break;
      kept->push_back(spare);
    }
    errno = err;
    return fd;
  }
  // A number closed behind the lock's back may come again: what it stood for is over.
  s.standing.erase(fd);
  if (second != nullptr && *second >= 0) s.standing.erase(*second);
  if (given > 0) s.standing[fd] = *kind;
  if (given > 1 && second != nullptr && *second >= 0) s.standing[*second] = *kind;
  return fd;
}

int close_fd(int fd) {
  Spares& s = S();
  std::lock_guard<std::mutex> l(s.m);
  const int rc = ::close(fd);
  const int err = errno;
  const auto it = s.standing.find(fd);
  if (it != s.standing.end()) {
    const int k = index_of(it->second);
    s.standing.erase(it);
    if (s.keeping[k])
      if (const int spare = open_spare(); spare >= 0) s.kept[k].push_back(spare);
  }
  errno = err;
  return rc;
}

}  // namespace os
