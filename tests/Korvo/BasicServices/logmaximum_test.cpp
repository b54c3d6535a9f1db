// The BITE and debug logs under extreme count thresholds, configured and filled through their
// messages: the maximum never wraps, and records into a full log drop the oldest and count as lost.
#include <gtest/gtest.h>

#include "../korvofixture.h"

namespace logmaximum {

using namespace korvotest;

using LogMaximum = KorvoSim;

struct Manager {
  uint32_t cpt, configure, record, read, report;
};
constexpr Manager kBite{kCptBiteMan, 0x02020106, 0x02020104, 0x02020103, 0x02020103};
constexpr Manager kDebug{kCptDebugMan, 0x02020303, 0x02020301, 0x02020300, 0x02020300};

// A count trigger with threshold `thr`, reported to the peer.
std::vector<uint8_t> CountConfiguration(const Manager& m, uint32_t thr) {
  std::vector<uint8_t> cfg;
  if (m.cpt == kCptBiteMan) {
    cfg = Words({kNaLocal, kPeer, 0, 1, 0, 0, thr, 4});
    cfg.resize(cfg.size() + 104);
  } else {
    cfg = Words({kNaLocal, kPeer, 1, 0, 0, thr});
    cfg.resize(cfg.size() + 104);
    std::vector<uint8_t> tail = Words({kCptUnset, 0x7FFFFFFF, 0});
    cfg.insert(cfg.end(), tail.begin(), tail.end());
  }
  return cfg;
}

// Thresholds in rising order (a configuration only ever raises the maximum). After max + 2 records
// the log holds `stored` of them and counts `lost`: the BITE log keeps its maximum and drops the
// oldest; the debug log is emptied by each count report (the count trigger fires at the threshold).
TEST_F(LogMaximum, ExtremeCountThresholdsKeepTheLogBounded) {
  struct Case {
    Manager m;
    uint32_t threshold, max, stored, lost;
  } cases[] = {
      {kBite, 0, 16, 16, 2},
      {kBite, 16, 17, 17, 2},
      {kBite, 0xFFFFFFFE, kBsLogCapacity, kBsLogCapacity, 2},
      {kBite, 0xFFFFFFFF, kBsLogCapacity, kBsLogCapacity, 2},
      {kDebug, 0, 16, 0, 0},
      {kDebug, 16, 17, 3, 0},
      {kDebug, 0xFFFFFFFE, kBsLogCapacity, kBsLogCapacity, 2},
      {kDebug, 0xFFFFFFFF, kBsLogCapacity, kBsLogCapacity, 2},
  };
  static_assert(kBsLogCapacity == 629, "a report of the full log fits one message");
  AsPeer([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << std::hex << c.m.cpt << " threshold " << c.threshold);
      Got g;
      ASSERT_TRUE(Ask(c.m.cpt, c.m.read, kSvcGet, 0, g, Words({1})));   // empty
      ASSERT_TRUE(Ask(c.m.cpt, c.m.configure, kSvcSet, 0, g, CountConfiguration(c.m, c.threshold)));
      ASSERT_EQ(g.h.w[kHdGroup], 0u);
      ASSERT_TRUE(Ask(c.m.cpt, 0, kSvcGet, 2, g));
      EXPECT_EQ(Word(g.data, 2), c.max) << "maximum";
      for (uint32_t i = 0; i < c.max + 2; ++i) {
        std::vector<uint8_t> rec = Words({0, kPeer, 0, 0, 0x500 + i, 1});
        rec.resize(104);
        Send(kPeer, kNaLocal, c.m.cpt, c.m.record, kSvcNotify, 0, rec);
      }
      // the count reports that came meanwhile; each fits one message
      while (Next(kPeer, g, 50'000)) EXPECT_EQ(g.h.w[kHdObject], c.m.report);
      ASSERT_TRUE(Ask(c.m.cpt, c.m.read, kSvcGet, 0, g, Words({1})));
      EXPECT_EQ(Word(g.data, 2), c.lost) << "lost";
      ASSERT_EQ(Word(g.data, 3), c.stored) << "stored";
      ASSERT_EQ(g.data.size(), 16u + 104u * c.stored);
      // the newest records stayed, each in its order (past the capacity the oldest made room at the
      // log's start for the newest)
      for (uint32_t j = 0; j < c.stored; ++j)
        ASSERT_EQ(KOS_Get32(&g.data[16 + 104 * j + 16]), 0x500 + c.max + 2 - c.stored + j) << "record " << j;
    }
    // both managers still answer
    for (uint32_t cpt : {kCptBiteMan, kCptDebugMan}) {
      Got g;
      EXPECT_TRUE(Ask(cpt, 0, kSvcGet, 0, g)) << cpt;
    }
  });
}

}  // namespace logmaximum
