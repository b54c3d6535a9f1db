#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scene/broadcast.h"
#include "scene/scene.h"

using namespace scene;

namespace {

TEST(Broadcast, TheDefaultSceneHasOneOfEach) {
  Scene s = Scene::Default();
  int rds = 0, sel = 0, tv = 0;
  for (const Emitter& e : s.Emitters()) {
    rds += e.rds.on;
    sel += e.selcall.on;
    tv += e.tv.on;
  }
  EXPECT_EQ(rds, 1);
  EXPECT_EQ(sel, 1);
  EXPECT_EQ(tv, 1);
  Reading r = s.Observe(97'300'000, 150'000);
  ASSERT_GE(r.emitter, 0);
  const Emitter& b = s.Emitters()[size_t(r.emitter)];
  EXPECT_EQ(b.rds.ps, "KZ RADIO");
  EXPECT_EQ(b.rds.pi, 0xD3C2);
}

TEST(Broadcast, SceneKeysReadAndWriteBack) {
  Scene s;
  std::string err;
  ASSERT_TRUE(s.Parse("emitter 99.9M 60 mod=FM dev=75k pi=0xBEEF ps=A%20B%26C rt=Hello%20world rt2=Bye pty=3 "
                      "tp=1 ta=1 ms=0 di=9 af=88.1M,104.5M,107.9M\n"
                      "emitter 146M 30 mod=FM selcall=10:12AB:2.5\n"
                      "emitter 147M 30 mod=FM selcall=11:885\n"
                      "emitter 148M 30 selcall=12:023\n"
                      "emitter 500M 50 tv=L:frame\n",
                      err))
      << err;
  const Emitter& a = s.Emitters()[0];
  EXPECT_TRUE(a.rds.on);
  EXPECT_EQ(a.rds.pi, 0xBEEF);
  EXPECT_EQ(a.rds.ps, "A B&C");
  EXPECT_EQ(a.rds.rt, "Hello world");
  EXPECT_EQ(a.rds.rt2, "Bye");
  EXPECT_EQ(a.rds.pty, 3);
  EXPECT_TRUE(a.rds.tp && a.rds.ta && !a.rds.ms);
  EXPECT_EQ(a.rds.di, 9);
  EXPECT_EQ(a.rds.af, (std::vector<uint8_t>{6, 170, 204}));
  EXPECT_EQ(s.Emitters()[1].selcall.mode, 10);
  EXPECT_EQ(s.Emitters()[1].selcall.digits, "12AB");
  EXPECT_EQ(s.Emitters()[1].selcall.periodS, 2.5);
  EXPECT_EQ(s.Emitters()[4].tv.standard, 5);
  EXPECT_EQ(s.Emitters()[4].tv.pattern, 1);
  Scene t;
  ASSERT_TRUE(t.Parse(s.Format(), err)) << err;
  EXPECT_EQ(t.Format(), s.Format());
}

TEST(Broadcast, BadBroadcastValuesRefuseTheScene) {
  const char* bad[] = {"pi=0x10000", "pi=xyz",     "ps=123456789", "ps=%4",     "ps=%zz",
                       "pty=32",     "di=-1",      "tp=2",         "af=87.5M",  "af=108M",      "af=99.95M",
                       "af=",        "rds=maybe",  "selcall=13:1", "selcall=1", "selcall=1:",   "selcall=1:12G",
                       "selcall=11:886", "selcall=12:024", "selcall=1:12:0", "selcall=2:123", "tv=X",
                       "tv=B:stripes", "tv="};
  for (const char* b : bad) {
    Scene s = Scene::Default();
    const std::string before = s.Format();
    std::string err;
    EXPECT_FALSE(s.Parse(std::string("emitter 100M 10 ") + b + "\n", err)) << b;
    EXPECT_EQ(err.rfind("line 1", 0), 0u) << b << " -> " << err;
    EXPECT_EQ(s.Format(), before) << b;
  }
}

TEST(Broadcast, RdsGroupsCarryTheirCheckwords) {
  // a block's checkword, with the offset taken off, is the information word times x^10 mod g(x)
  EXPECT_EQ(RdsStream::Block(0x0000, 0), 0x0FCu);
  EXPECT_EQ(RdsStream::Block(0x0000, 4), 0x1B4u);
  EXPECT_EQ(RdsStream::Block(0x8000, 0) >> 10, 0x8000u);
  Rds r;
  r.pi = 0xABCD;
  r.ps = "ABCDEFGH";
  uint16_t w[4];
  bool b = true;
  RdsStream::GroupWords(r, 2, w, b);
  EXPECT_FALSE(b);
  EXPECT_EQ(w[0], 0xABCD);
  EXPECT_EQ(w[1] & 3, 2);
  EXPECT_EQ(w[3], uint16_t('E' << 8 | 'F'));
  RdsStream::GroupWords(r, 5, w, b);
  EXPECT_EQ(w[1] >> 12, 2);   // radio text from group 4 of the cycle on
}

TEST(Broadcast, CompositeVideoHasItsLevels) {
  Tv t{true, 0, 0};
  std::vector<double> v(size_t(625 * 819.2));
  tv::Composite(&t, 0, v.data(), v.size());
  EXPECT_DOUBLE_EQ(v[0], 1.0);                          // broad pulse of the vertical sync
  EXPECT_DOUBLE_EQ(v[size_t(100 * 819.2) + 10], 1.0);   // a line sync
  EXPECT_NEAR(v[size_t(100 * 819.2) + 120], 0.2, 1e-9);   // the white bar
  EXPECT_NEAR(v[size_t(100 * 819.2) + 780], 26.0 / 35.0, 1e-9);   // the black bar
  Tv l{true, 5, 0};
  tv::Composite(&l, 0, v.data(), v.size());
  EXPECT_DOUBLE_EQ(v[size_t(100 * 819.2) + 10], 0.0);
  EXPECT_NEAR(v[size_t(100 * 819.2) + 120], 1.0, 1e-9);
  tv::Composite(nullptr, 0, v.data(), 10);
  EXPECT_DOUBLE_EQ(v[3], 0.5);
}

// The samples repeat frame for frame, and a stretch read in pieces, across a frame's end and far
// into a long run, is the stretch read at once.
TEST(Broadcast, CompositeVideoIsTheSameHoweverItIsRead) {
  for (const Tv& t : {Tv{true, 0, 0}, Tv{true, 6, 1}}) {
    const uint64_t frame = uint64_t(tv::Lines(t.standard) * tv::kSamplesPerLine);
    const uint64_t first = frame - 5000;
    std::vector<double> whole(20000), pieces(20000), later(20000);
    tv::Composite(&t, first, whole.data(), whole.size());
    for (size_t at = 0; at < pieces.size(); at += 3001)
      tv::Composite(&t, first + at, pieces.data() + at, std::min<size_t>(3001, pieces.size() - at));
    tv::Composite(&t, first + 1'000'000 * frame, later.data(), later.size());
    EXPECT_EQ(whole, pieces) << "standard " << t.standard;
    EXPECT_EQ(whole, later) << "standard " << t.standard;
    EXPECT_DOUBLE_EQ(whole[5000], 1.0) << "a frame begins with the broad pulse";
  }
}

// Each picture of a standard has a frame of its own, whichever of them was read first: in the
// middle of the picture the grey bars show their fifth step and the white frame on black shows
// black.
TEST(Broadcast, EachPatternOfAStandardHasItsOwnFrame) {
  for (int standard = 0; standard < 8; ++standard) {
    for (const int first : {0, 1}) {
      SCOPED_TRACE("standard " + std::to_string(standard) + ", pattern " + std::to_string(first) + " read first");
      const bool pos = tv::Positive(standard);
      const double black = pos ? 0.3 : 26.0 / 35.0, white = pos ? 1.0 : 0.2;
      const int lines = tv::Lines(standard);
      const int middle = 23 + (lines / 2 - 25) / 2;   // the picture's middle line in field 1
      // Just past the middle of the line's picture part (samples 110 to 790 of the line): in
      // the fifth of the eight bars.
      const uint64_t at = uint64_t(middle * tv::kSamplesPerLine) + 490;
      for (const int pattern : {first, 1 - first}) {
        const Tv t{true, standard, pattern};
        double v = 0;
        tv::Composite(&t, at, &v, 1);
        const double grey = tv::Grey(t, 0.56, 0.5);
        EXPECT_DOUBLE_EQ(grey, pattern == 0 ? 4.0 / 7.0 : 1.0);
        EXPECT_NEAR(v, white + grey * (black - white), 1e-9) << "pattern " << pattern;
      }
    }
  }
}

// The audio of a selective call: the tone of each digit in its slots (a digit equal to the one
// before as the repeat tone), silence after the sequence, DTMF's pair, CTCSS's sub-audible tone,
// DCS's 23-bit word.
TEST(Broadcast, SelectiveCallsSoundTheirTones) {
  double hz[2] = {};
  const scene::Selcall ccir{true, 1, "112", 5.0};   // CCIR 1: three 40 ms slots a digit
  ASSERT_EQ(scene::selcall::ToneHz(ccir, 0, hz), 1);
  EXPECT_EQ(hz[0], 1124.0);
  ASSERT_EQ(scene::selcall::ToneHz(ccir, 3, hz), 1);
  EXPECT_EQ(hz[0], 2110.0);   // the repeat tone
  ASSERT_EQ(scene::selcall::ToneHz(ccir, 8, hz), 1);
  EXPECT_EQ(hz[0], 1197.0);
  EXPECT_EQ(scene::selcall::ToneHz(ccir, 9, hz), 0);
  const scene::Selcall zvei{true, 8, "0", 5.0};
  ASSERT_EQ(scene::selcall::ToneHz(zvei, 0, hz), 1);
  EXPECT_EQ(hz[0], 2400.0);
  const scene::Selcall dtmf{true, 10, "5", 5.0};
  ASSERT_EQ(scene::selcall::ToneHz(dtmf, 0, hz), 2);
  EXPECT_EQ(hz[0], 770.0);
  EXPECT_EQ(hz[1], 1336.0);
  EXPECT_EQ(scene::selcall::ToneHz(dtmf, 4, hz), 0);   // the pause after the key
  const scene::Selcall ctcss{true, 11, "885", 5.0};
  EXPECT_EQ(scene::selcall::CtcssHz(ctcss), 88.5);
  EXPECT_EQ(scene::selcall::CtcssHz(ccir), 0.0);
  EXPECT_EQ(scene::selcall::DcsLevel(ccir, 0.0), 0);
  const scene::Selcall dcs{true, 12, "023", 5.0};
  int ones = 0;
  for (int b = 0; b < 23; ++b) {
    const int v = scene::selcall::DcsLevel(dcs, (b + 0.5) / 134.4);
    ASSERT_TRUE(v == 1 || v == -1);
    ones += v == 1;
    EXPECT_EQ(scene::selcall::DcsLevel(dcs, (b + 23.5) / 134.4), v) << "bit " << b;   // the word again
  }
  EXPECT_GT(ones, 0);
  EXPECT_LT(ones, 23);
}

}  // namespace
