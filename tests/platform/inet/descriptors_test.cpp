// Sockets the host refuses for want of a descriptor: the first is kept for the program's start to
// end on, with what kind it was; a connection that finds none is not (its client waits), and a new
// configuration forgets them. The start's own sockets take the spares kept for them, a connection
// never does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>

#include "inet/inet.h"
#include "kernel/hostio.h"
#include "kernel/os.h"
#include "support/inetboard.h"
#include "support/nonefree.h"
#include "support/sim.h"

namespace {

class Descriptors : public kztest::InetBoard {};

// A listener on `port` (not blocking) with a connection from the host waiting on it, its host end
// in `client`; -1 when one of them could not be made.
int ListenerWithOneWaiting(uint16_t port, int& client) {
  const int ls = inet::socket(inet::kStream);
  if (ls < 0) return -1;
  if (inet::bind(ls, inet::Addr{inet::kLoopback, port}) < 0 || inet::listen(ls, 4) < 0 ||
      (client = kztest::HostConnect(inet::host_port(port))) < 0) {
    inet::close(ls);
    return -1;
  }
  inet::set_nonblocking(ls, true);
  return ls;
}

TEST_F(Descriptors, TheFirstSocketRefusedIsKeptWithItsKind) {
  std::string what = "untouched";
  EXPECT_EQ(inet::descriptors_short(&what), 0);
  EXPECT_EQ(what, "");
  int err = 0, kind = 0;
  ASSERT_TRUE(sim::RunInProcess([&kind, &err] {
    kztest::NoneFree none;
    kind = inet::socket(inet::kDgram);
    err = inet::error();
    const int stream = inet::socket(inet::kStream);   // the first one refused stays the one told
    none.Free();
    if (kind >= 0) inet::close(kind);
    if (stream >= 0) inet::close(stream);
  }));
  EXPECT_EQ(kind, -1);
  EXPECT_EQ(err, inet::kEMFILE);
  EXPECT_EQ(inet::descriptors_short(&what), EMFILE);
  EXPECT_EQ(what, "a datagram socket");
  // A new configuration (a new run) starts with none.
  kztest::ConfigureInet();
  EXPECT_EQ(inet::descriptors_short(), 0);
}

TEST_F(Descriptors, AConnectionThatFindsNoneIsNotCounted) {
  int accepted = 0, err = 0;
  ASSERT_TRUE(sim::RunInProcess([&accepted, &err] {
    int c = -1;
    const int ls = ListenerWithOneWaiting(4321, c);
    ASSERT_GE(ls, 0);
    ASSERT_GE(c, 0);
    kztest::NoneFree none;
    accepted = inet::accept(ls, nullptr);
    err = inet::error();
    none.Free();
    ::close(c);
    if (accepted >= 0) inet::close(accepted);
    inet::close(ls);
  }));
  EXPECT_EQ(accepted, -1);
  EXPECT_EQ(err, inet::kEMFILE);
  EXPECT_EQ(inet::descriptors_short(), 0);
}

// Clients that hold every descriptor the host allows: the start's sockets (a stream and a datagram
// socket, the ICMP socket: a pair where the host gives no ICMP socket) still come, each from the
// spares kept for the start, and give them back when closed; a connection waiting on a listener is
// not accepted from them (it waits) until the start is over and gives them up. One spare more than
// the sockets take is left for the connection to take wrongly.
TEST_F(Descriptors, TheStartsSocketsTakeTheSparesKeptForThemAConnectionDoesNot) {
  const inet::Type rows[] = {inet::kStream, inet::kDgram, inet::kRawIcmp};
  constexpr int kSpares = 5;
  int accepted = 0, acceptErr = 0, afterDrop = -1;
  std::vector<int> made, keptAfter;
  made.reserve(std::size(rows));
  keptAfter.reserve(std::size(rows));
  ASSERT_TRUE(sim::RunInProcess([&] {
    int c = -1;
    const int ls = ListenerWithOneWaiting(4322, c);
    ASSERT_GE(ls, 0);
    ASSERT_GE(c, 0);
    ASSERT_EQ(os::keep_spares(os::Spare::Start, kSpares), kSpares);
    kztest::NoneFree none;
    for (inet::Type t : rows) made.push_back(inet::socket(t));
    accepted = inet::accept(ls, nullptr);
    acceptErr = inet::error();
    for (int s : made)
      if (s >= 0) {
        inet::close(s);
        keptAfter.push_back(os::spares_kept(os::Spare::Start));
      }
    os::drop_spares(os::Spare::Start);
    afterDrop = inet::accept(ls, nullptr);
    none.Free();
    if (afterDrop >= 0) inet::close(afterDrop);
    if (accepted >= 0) inet::close(accepted);
    ::close(c);
    inet::close(ls);
  }));
  for (size_t i = 0; i < made.size(); ++i) EXPECT_GE(made[i], 0) << "row " << i;
  EXPECT_EQ(accepted, -1) << "a connection took a spare kept for the start";
  EXPECT_EQ(acceptErr, inet::kEMFILE);
  EXPECT_EQ(keptAfter.size(), std::size(rows));
  EXPECT_EQ(keptAfter.empty() ? -1 : keptAfter.back(), kSpares) << "not every spare taken again";
  EXPECT_GE(afterDrop, 0) << "the connection not taken once the start gave its spares up";
  EXPECT_EQ(inet::descriptors_short(), 0);
}

}  // namespace
