// The links' rest in virtual time: a clock of the test's own stands for the big timer and every
// receive costs what the test says, so the rule's shares come out exactly, whatever the host.
#include <gtest/gtest.h>

#include <vector>

#include "Korvo/BasicServices/tsl.h"

namespace {

// The receive tasks of the links on one processor, in the test's time.
struct Links {
  CLinkRest rest;
  uint64_t t = 5'000'000;   // some time after start-up
  uint64_t rested = 0;      // time the links waited for rests
  std::vector<uint64_t> restEnds;

  // A link waits out the rest, starting it when it falls due: the time it waited (a link that
  // rests on and on fails).
  uint64_t Wait() {
    uint64_t waited = 0;
    for (;;) {
      const uint64_t until = rest.Until(t);
      if (until <= t) return waited;
      if (restEnds.empty() || restEnds.back() != until) restEnds.push_back(until);
      waited += until - t;
      t = until;
      if (waited > 1'000'000) {
        ADD_FAILURE() << "a link waited " << waited << " us to receive";
        return waited;
      }
    }
  }
  // One receive, and the next one `cost` later (the data had come: the link held the processor).
  void Receive(uint64_t cost) {
    rested += Wait();
    t += cost;
  }
  // One receive that found nothing and waited `pause` for its peer.
  void WaitForPeer(uint64_t pause) {
    rested += Wait();
    rest.Waits(t);
    t += pause;
  }
};

// A pour rests as long as it ran, whatever a receive costs: from a frame of the smallest size in
// an optimised build to one on a loaded host under sanitizers, the processes below the links keep
// half the processor. A rest comes once the run reached its length, so a run overshoots it by
// less than one receive.
TEST(LinkRest, APourRestsAsLongAsItRanWhateverAReceiveCosts) {
  for (uint64_t cost : {1u, 3u, 40u, 700u, 4000u}) {
    Links l;
    const uint64_t start = l.t;
    while (l.restEnds.size() < 100 && l.t < start + 10'000'000) l.Receive(cost);
    ASSERT_EQ(l.restEnds.size(), 100u) << cost << " us a receive: rests within 10 s";
    const double share = double(l.rested) / double(l.restEnds.back() - start);
    EXPECT_LE(share, double(kTslRestUs) / double(kTslRunUs + kTslRestUs) + 1e-3) << cost << " us a receive";
    EXPECT_GE(share, double(kTslRestUs) / double(kTslRunUs + kTslRestUs + cost) - 1e-3) << cost << " us a receive";
    ASSERT_GE(l.restEnds.size(), 2u) << cost;
    for (std::size_t i = 1; i < l.restEnds.size(); ++i) {
      const uint64_t cycle = l.restEnds[i] - l.restEnds[i - 1];
      EXPECT_GE(cycle, kTslRunUs + kTslRestUs) << cost << " us a receive, rest " << i;
      EXPECT_LT(cycle, kTslRunUs + kTslRestUs + cost) << cost << " us a receive, rest " << i;
    }
  }
}

// Links pouring in turn rest together: one rest for all of them after their run, not one each,
// and every other link that comes to receive during the rest waits for its end.
TEST(LinkRest, LinksPouringInTurnRestTogether) {
  Links l;
  const uint64_t start = l.t;
  while (l.restEnds.size() < 50 && l.t < start + 10'000'000) {
    const uint64_t until = l.rest.Until(l.t);
    if (until > l.t) {
      for (uint64_t other = 1; other < 5; ++other)
        EXPECT_EQ(l.rest.Until(l.t + other * kTslRestUs / 5 - 1), until) << "link " << other;
    }
    l.Receive(30);   // the links take turns: which one receives does not matter
  }
  ASSERT_EQ(l.restEnds.size(), 50u) << "rests within 10 s";
  EXPECT_EQ(l.restEnds.back() - start, 50 * ((kTslRunUs + 29) / 30 * 30 + kTslRestUs));
}

// A link that waits for its peer longer than a rest while another pours does not make the pour's
// run start over: the rests come as often as without it.
TEST(LinkRest, ALinkWaitingBesideAPourKeepsTheRun) {
  Links l;
  const uint64_t start = l.t;
  uint64_t waiterAsked = l.t;
  l.WaitForPeer(0);
  while (l.t < start + 1'000'000) {
    l.Receive(25);
    if (l.t >= waiterAsked + 37'000) {   // the waiting link's frame came; it waits for the next
      waiterAsked = l.t;
      l.WaitForPeer(0);
    }
  }
  ASSERT_GE(l.restEnds.size(), 3u);
  for (std::size_t i = 1; i < l.restEnds.size(); ++i)
    EXPECT_LT(l.restEnds[i] - l.restEnds[i - 1], kTslRunUs + kTslRestUs + 25) << "rest " << i;
}

// A pause as long as a rest, in which the links waited for their peers, counts as one: a peer that
// sends a frame now and then never makes its link wait, nor does a pour that begins after a long
// quiet rest before it ran its length. Shorter pauses leave the run going, and so does the
// processor's absence while the links had data (a loaded host held it): that was no rest for the
// processes below.
TEST(LinkRest, PausesAsLongAsARestCountAsOne) {
  struct Case {
    uint64_t every;   // a receive begins this often
    bool waited;      // having waited for its peer (else the data had come)
    bool rests;
  };
  const Case cases[] = {
      {kTslRestUs, true, false},     {5 * kTslRestUs, true, false}, {kTslRestUs - 1, true, true},
      {kTslRestUs / 2, true, true},  {kTslRestUs, false, true},     {5 * kTslRestUs, false, true},
  };
  for (const Case& c : cases) {
    Links l;
    for (int i = 0; i < 200; ++i) {
      if (c.waited)
        l.WaitForPeer(c.every);
      else
        l.Receive(c.every);
    }
    EXPECT_EQ(l.rested > 0, c.rests) << "a receive every " << c.every << " us, " << (c.waited ? "waiting" : "busy");
  }
  // A long quiet, then a pour: its first rest comes after a whole run.
  Links l;
  l.WaitForPeer(3'000'000);
  const uint64_t pourStart = l.t;
  while (l.restEnds.empty() && l.t < pourStart + 1'000'000) l.Receive(20);
  ASSERT_FALSE(l.restEnds.empty()) << "a rest within a second of the pour";
  EXPECT_GE(l.restEnds[0], pourStart + kTslRunUs + kTslRestUs);
  EXPECT_LT(l.restEnds[0], pourStart + kTslRunUs + kTslRestUs + 20);
}

}  // namespace
