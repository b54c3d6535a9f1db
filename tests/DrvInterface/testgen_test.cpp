// The synthesizer's test generator as the driver programs it over the synthesizer's bus, and
// the preselector's test-spectrum path that goes with it.
#include <gtest/gtest.h>

#include "OSLayer/timeout.h"
#include "drvfakes.h"
#include "support/sim.h"

namespace {

using drvtest::DrvRig;
using Bytes = std::vector<uint8_t>;

class TestGenTest : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
  }
};

constexpr long kB = CSynRfc1::kCPLDBase;

TEST_F(TestGenTest, CombAndToneWrites) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    DrvRig rig(true, true, true);
    ASSERT_EQ(rig.Start(), 0);
    ASSERT_NE(rig.drv.GetSynth(), nullptr);
    CSynRfc1& syn = *rig.synth;

    rig.spi.writes.clear();
    uint64_t t0 = CTimeout::TicksToUs(CTimeout::GetTime());
    EXPECT_EQ(rig.drv.TestGeneratorOn(true), 0);  // no test spectrum without the synthesizer's EEPROM
    uint64_t t1 = CTimeout::TicksToUs(CTimeout::GetTime());
    EXPECT_GE(t1 - t0, 100000u);
    auto comb = rig.spi.To(kB + 6);
    ASSERT_EQ(comb.size(), 3u);
    EXPECT_EQ(comb[0], (Bytes{0x00, 0x00, 0x1F, 0x01}));
    EXPECT_EQ(comb[1], (Bytes{0x00, 0x00, 0x00, 0x0F}));
    EXPECT_EQ(comb[2], (Bytes{0x00, 0x00, 0x00, 0x82}));
    EXPECT_EQ(rig.spi.To(kB + 11), (std::vector<Bytes>{Bytes{0x00, 0x1F}}));
    EXPECT_EQ(syn.GetControlWord() & 0x6000, 0x4000);
    EXPECT_EQ(rig.pre->GetRegA() & 3, 1);  // test spectrum to the RF input

    rig.spi.writes.clear();
    rig.drv.TestGeneratorComb();
    comb = rig.spi.To(kB + 6);
    ASSERT_EQ(comb.size(), 3u);
    EXPECT_EQ(comb[2], (Bytes{0x00, 0x00, 0x14, 0x02}));
    EXPECT_EQ(rig.spi.To(kB + 11), (std::vector<Bytes>{Bytes{0x04, 0xFF}}));

    rig.spi.writes.clear();
    rig.drv.TestGeneratorOn(false);
    comb = rig.spi.To(kB + 6);
    ASSERT_EQ(comb.size(), 2u);
    EXPECT_EQ(comb[0], (Bytes{0x00, 0x00, 0x17, 0x01}));
    EXPECT_EQ(syn.GetControlWord() & 0x6300, 0x0100);
    EXPECT_NE(syn.GetDepend() & CHwDrvKZ720::kDepTone, 0u);
    auto ctrl = rig.spi.To(kB);
    ASSERT_EQ(ctrl.size(), 2u);  // comb off always writes, tone on writes the change
    EXPECT_EQ(ctrl[1][0] & 0x03, 0x01);

    rig.spi.writes.clear();
    EXPECT_EQ(rig.drv.TestGeneratorOff(), 0);
    EXPECT_EQ(syn.GetControlWord() & 0x6300, 0);
    EXPECT_EQ(syn.GetDepend() & CHwDrvKZ720::kDepTone, 0u);
    EXPECT_EQ(rig.pre->GetRegA() & 3, 2);
    // The synthesizer's test spectrum reaches the preselector at start-up.
    EXPECT_EQ(rig.pre->TestTestgenerator(), 0);
  }));
}

TEST_F(TestGenTest, SynthesizerOperationsThroughTheDriver) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    DrvRig rig(false, true, true);
    ASSERT_EQ(rig.Start(), 0);
    // Without a preselector the generator's result is 1 and nothing waits.
    uint64_t t0 = CTimeout::TicksToUs(CTimeout::GetTime());
    EXPECT_EQ(rig.drv.TestGeneratorComb(), 1);
    EXPECT_LT(CTimeout::TicksToUs(CTimeout::GetTime()) - t0, 100000u);
    EXPECT_EQ(rig.drv.SetCalOCXOVal(5000), 0);
    long v = 0, y = 0, m = 0, d = 0;
    EXPECT_EQ(rig.drv.GetCalOCXOValues(&v, &y, &m, &d), 0);
    EXPECT_EQ(v, 4095);
    uint32_t t = 9;
    EXPECT_EQ(rig.drv.Get_Next_SweepLimit(100000000, &t), 3600000000ull);
    EXPECT_EQ(t, 0u);
    // A retune only when the mode changes.
    rig.log.clear();
    rig.drv.SetSynthMode(int16_t(rig.synth->GetMode()));
    EXPECT_TRUE(rig.Only({"rfc.SetFrequency"}).empty());
    rig.drv.SetSynthMode(int16_t(rig.synth->GetMode() == 1 ? 2 : 1));
    EXPECT_EQ(rig.Only({"rfc.SetFrequency"}).size(), 1u);
  }));
}

}  // namespace
