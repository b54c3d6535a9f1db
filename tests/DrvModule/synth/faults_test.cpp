// Mended faults: register shadows follow only writes that succeeded, LOs outside the tables are
// refused, the row index does not depend on the order in which the modules come up.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "DrvModule/fakes.h"
#include "DrvModule/synrfc1.h"
#include "DrvModule/synrfc2.h"
#include "OSLayer/timeout.h"
#include "support/sim.h"

namespace {

// An SPI bus that keeps what is written and can be made to fail every write.
class RecBus : public modtest::FakeBus {
 public:
  RecBus() : FakeBus(BUS_SPI) {}
  long Write(long address, unsigned char* b, long n) override {
    if (fail) return 0x440001;
    frames.push_back({address, std::vector<uint8_t>(b, b + n)});
    return 0;
  }
  struct Frame {
    long address;
    std::vector<uint8_t> bytes;
  };
  std::vector<Frame> frames;
  bool fail = false;
};

class Unit : public CKZ720Unit {
 public:
  Unit() { ReplaceEEProm(new modtest::FakeEEProm); }
  void AddBuses() override {
    AddBus(&host);
    AddBus(&i2c);
    AddBus(&spi);
  }
  modtest::FakeBus host{BUS_HOST}, i2c{BUS_I2C};
  RecBus spi;
};

class Faults : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
    CSynRfc::ResetTables();
    CSynRfc2::ResetFirstInit();
  }
  void TearDown() override {
    sim::Sim::TearDown();
    CSynRfc::ResetTables();
  }
  // Both LO modules on the unit's bus, started in the unit's order.
  static void StartBoth(Unit& u, std::unique_ptr<CSynRfc2>& rfc, std::unique_ptr<CSynRfc1>& syn) {
    u.AddBuses();
    rfc.reset(Make<CSynRfc2>(&u, 199));
    syn.reset(Make<CSynRfc1>(&u, 213));
    rfc->Init();
    syn->Init();
  }
  template <class T>
  static T* Make(Unit* u, long address) {
    MODULEDATA_IDENT_TYPE id;
    std::memset(id.m_aRaw, 0, sizeof id.m_aRaw);
    return static_cast<T*>(T::CreateModule(u, BUS_SPI, CEEProm::EEPROM_NONE, address, &id));
  }
};

TEST_F(Faults, ConverterShadowsFollowOnlySuccessfulWrites) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    Unit u;
    u.AddBuses();
    std::unique_ptr<CSynRfc2> m(Make<CSynRfc2>(&u, 199));
    u.spi.fail = true;
    m->Init();
    for (int r = 0; r < 4; r++) EXPECT_EQ(m->GetReg(r), 0) << r;
    EXPECT_EQ(m->GetYigWord(), 0u);
    EXPECT_EQ(m->GetDepend(), 0u);
    u.spi.fail = false;
    // The failed write is made again, not skipped as already done.
    m->SetIF2Output(false);
    ASSERT_EQ(u.spi.frames.size(), 1u);
    EXPECT_EQ(u.spi.frames[0].address, 203);
    EXPECT_EQ(m->GetReg(3), 0x0020);
    EXPECT_EQ(m->GetDepend(), CSynRfc2::kDepIF2Off);
    m->SetIF2Output(false);
    EXPECT_EQ(u.spi.frames.size(), 1u);
    u.spi.fail = true;
    m->SetMux(5);
    EXPECT_EQ(m->GetReg(0) & 7, 0);
  }));
}

TEST_F(Faults, SynthesizerShadowsFollowOnlySuccessfulWrites) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    Unit u;
    u.AddBuses();
    std::unique_ptr<CSynRfc1> m(Make<CSynRfc1>(&u, 213));
    u.spi.fail = true;
    m->Init();
    EXPECT_EQ(m->GetControlWord(), 0);
    EXPECT_EQ(m->GetLO2Word(), 0);
    EXPECT_EQ(m->GetSynReg(3), 0u);
    u.spi.fail = false;
    u.spi.frames.clear();
    m->SetDRO(true, 0);
    ASSERT_EQ(u.spi.frames.size(), 1u);  // LO2 word 0x00A0 written now
    EXPECT_EQ(u.spi.frames[0].address, 211);
    EXPECT_EQ(m->GetLO2Word(), 0x00A0);
  }));
}

// A full retune whose writes failed leaves no settling class, LO2 word or divider behind as
// written: the next retune to the same frequency is a full one again, not a sweep from it.
TEST_F(Faults, FailedFullRetuneIsRedoneInFull) {
  struct Timer : CSweepTimer {
    void SweepTimer_Start(uint32_t, uint32_t) override { ++starts; }
    void SweepTimer_Stop() override {}
    void SweepTimer_Wait() override {}
    int starts = 0;
  };
  ASSERT_TRUE(sim::RunInProcess([&] {
    Unit u;
    std::unique_ptr<CSynRfc2> rfc;
    std::unique_ptr<CSynRfc1> syn;
    StartBoth(u, rfc, syn);
    Timer t;
    syn->SetSweepTimer(&t);
    const int32_t cls = syn->GetSettleClass();
    const uint16_t lo2 = syn->GetLO2Word();
    const double n = syn->GetN();
    // 3.6 GHz needs another settling class than the 98.5 MHz of the bring-up.
    u.spi.fail = true;
    EXPECT_EQ(syn->SetFrequency(3600000000u), 1);
    EXPECT_EQ(syn->GetSettleClass(), cls);
    EXPECT_EQ(syn->GetLO2Word(), lo2);
    EXPECT_NE(syn->GetN(), n);
    EXPECT_FALSE(syn->GetN() == syn->GetN()) << "a divider that was not written is unknown";
    u.spi.fail = false;
    u.spi.frames.clear();
    EXPECT_EQ(syn->SetFrequency(3600000000u), 1);   // full retune
    bool gain = false;
    for (const auto& f : u.spi.frames) gain |= f.address == 212 && f.bytes.back() == 3;
    EXPECT_TRUE(gain) << "the loop gain of the new class is written";
    EXPECT_EQ(syn->GetSettleClass(), 0);
    EXPECT_NEAR(syn->GetN(), 16.3306966, 1e-6);
    EXPECT_EQ(t.starts, 0);
    // Now the same frequency is a sweep of no steps: the divider only.
    u.spi.frames.clear();
    EXPECT_EQ(syn->SetFrequency(3600000000u), 0);
    EXPECT_EQ(u.spi.frames.size(), 2u);
  }));
}

TEST_F(Faults, LOOutsideTheTablesIsRefused) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    Unit u;
    std::unique_ptr<CSynRfc2> rfc;
    std::unique_ptr<CSynRfc1> syn;
    StartBoth(u, rfc, syn);
    // An offset that moves 3.6 GHz beyond the last MHz of the index.
    rfc->SetFrequencyOffset(700000000);
    syn->SetFrequencyOffset(700000000);
    u.spi.frames.clear();
    EXPECT_EQ(rfc->SetFrequency(3600000000u), CSynRfc::kErrLO);
    EXPECT_EQ(rfc->GetSettlingTime(), 0u);
    EXPECT_EQ(syn->SetFrequency(3600000000u), CSynRfc::kErrLO);
    EXPECT_TRUE(u.spi.frames.empty());
    EXPECT_EQ(syn->GetRowIndex(), 53);
    long g = 1;
    EXPECT_EQ(rfc->GetModuleGain_FromFreq(&g, 3600000000u), 0);
    // Within the index the offset tunes.
    EXPECT_EQ(rfc->SetFrequency(3000000000u), 0);
    EXPECT_EQ(rfc->GetLO(), 8329400000ull);
  }));
}

TEST_F(Faults, SynthesizerFirstThenConverter) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    Unit u;
    u.AddBuses();
    std::unique_ptr<CSynRfc2> rfc(Make<CSynRfc2>(&u, 199));
    std::unique_ptr<CSynRfc1> syn(Make<CSynRfc1>(&u, 213));
    EXPECT_FALSE(CSynRfc::IndexBuilt());
    EXPECT_EQ(syn->Init(), 1);
    EXPECT_EQ(syn->GetRowIndex(), 53);
    EXPECT_NEAR(syn->GetN(), 21.9087137, 1e-7);
    EXPECT_EQ(rfc->Init(), 0);
    EXPECT_EQ(rfc->GetRowIndex(), 53);
    EXPECT_DOUBLE_EQ(syntab::mode3[53].m_lfStart, 4724850000.0);
    EXPECT_EQ(syn->SetFrequency(3600000000u), 1);
    EXPECT_EQ(syn->GetRowIndex(), 1526);
  }));
}

TEST_F(Faults, OutOfRangeDriverArguments) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    Unit u;
    u.AddBuses();
    std::unique_ptr<CSynRfc1> syn(Make<CSynRfc1>(&u, 213));
    syn->Init();
    u.spi.frames.clear();
    EXPECT_EQ(syn->SetFineComb(10), -1);
    EXPECT_EQ(syn->SetGain600(5), -1);
    EXPECT_EQ(syn->SetCalOCXOVal(-3), -1);
    EXPECT_TRUE(u.spi.frames.empty());
    EXPECT_EQ(syn->GetOCXOValue(), 2048);
    std::unique_ptr<CSynRfc2> rfc(Make<CSynRfc2>(&u, 199));
    rfc->Init();
    uint16_t r2 = rfc->GetReg(2);
    rfc->SetYigDiv(4, 5, 8, 100, 0.0);  // no prescaler code beyond the table
    EXPECT_EQ(rfc->GetReg(2), uint16_t(r2 & ~0x6000));
    rfc->SetStepAtt(-4);
    EXPECT_EQ(rfc->GetReg(3) & 0x1F, 0);
    u.spi.frames.clear();
    rfc->SetDAC_A(5, 300);
    ASSERT_EQ(u.spi.frames.size(), 1u);
    EXPECT_EQ(u.spi.frames[0].bytes, (std::vector<uint8_t>{0x05, 0xFF}));
    // A mode without a table is refused; the mode in force stays.
    EXPECT_EQ(rfc->SetMode(3), 2);
    EXPECT_EQ(syn->SetMode(-1), 2);
    EXPECT_EQ(rfc->SetFrequency(98500000), 0);
    EXPECT_EQ(rfc->GetRowIndex(), 53);
  }));
}

}  // namespace
