// The IF-filter calibration on the default board: the comb test generator seen through the
// modelled IF response, the equaliser stored in CalFilterData[23] (and in the IF DSP with the
// equaliser on), the settings restored; its refusals and errors, a capture that never comes and
// a design that fails.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <deque>
#include <vector>

#include "DrvInterface/hwdrvkz720.h"
#include "Streams/ifpanorama.h"
#include "RxLayer/calfilter.h"
#include "rxfixture.h"

namespace {

using rxtest::RxTest;
using Cplx = std::complex<double>;
constexpr double kRate = 12.8e6;

// Peak-to-peak ripple in dB of |response| over the flat +-3 MHz, optionally after the taps.
double RippledB(const CComplexes<6>* taps) {
  double lo = 1e300, hi = 0.0;
  for (double f = -3.0e6; f <= 3.0e6; f += 50e3) {
    Cplx h = devices::CombGenerator::IfResponse(f);
    if (taps != nullptr) {
      Cplx g = 0.0;
      for (unsigned n = 0; n < 6; ++n) g += Cplx((*taps)[n].re, (*taps)[n].im) * std::polar(1.0, -2 * M_PI * f * n / kRate);
      h *= g;
    }
    lo = std::min(lo, std::abs(h));
    hi = std::max(hi, std::abs(h));
  }
  return 20.0 * std::log10(hi / lo);
}

// The calibration with test levels given by the test (antenna search first, then the comb's), on
// the receiver's real driver and panorama.
class CScripted : public CCalFilterKZ720 {
 public:
  long TestLevel() override {
    if (levels.empty()) return CCalFilterKZ720::TestLevel();
    const long l = levels.front();
    levels.pop_front();
    return l;
  }
  long Dispatcher(CSignal* sig) override {
    if (sig->GetSigNoRoot() == kSigIFPanClientSignal && m_pCapture != nullptr) {
      ++captures;
      if (zeroCapture)
        for (uint32_t i = 0; i < m_ulCaptureCount; ++i) m_pCapture[i] = cplx{0.0, 0.0};
      if (gaps > 0) {
        // 37 samples lost in the middle, as when the stream dropped a block.
        --gaps;
        const uint32_t half = m_ulCaptureCount / 2;
        for (uint32_t i = half; i + 37 < m_ulCaptureCount; ++i) m_pCapture[i] = m_pCapture[i + 37];
      }
    }
    return CCalFilterKZ720::Dispatcher(sig);
  }
  std::deque<long> levels;
  bool zeroCapture = false;
  int gaps = 0;       // captures still to come with a gap
  int captures = 0;   // captures evaluated or refused
};

// The evaluation alone, on a capture made of the modelled comb.
class CExposed : public CCalFilterKZ720 {
 public:
  bool Run(devices::CombGenerator& comb, uint64_t rxHz) {
    RegisterCallback(0);
    m_lIndex = 23;
    m_pCurrent = m_apRecords[23];
    if (!Prepare(23)) return false;
    for (uint32_t i = 0; i < m_ulCaptureCount; ++i) {
      const Cplx c = comb.Sample(rxHz, 12'800'000, i);
      m_pCapture[i] = cplx{c.real(), c.imag()};
    }
    return Evaluate();
  }
  void StoreData(long, long) override {}
};

TEST(CalFilterEvaluation, TapsOfTheModelledResponseFlattenIt) {
  devices::CombGenerator comb;
  comb.SetOn([] { return true; });
  CExposed cal;
  ASSERT_TRUE(cal.Run(comb, 500'000'000));
  CComplexes<6> taps;
  for (unsigned i = 0; i < 6; ++i) taps[i] = cal.Taps()[i];
  EXPECT_LT(RippledB(&taps), RippledB(nullptr) / 4);
}

class CalFilterTest : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    WithBoard();
    m_Scene = scene::Scene::Default();
    StartWithSessionA();
    ASSERT_EQ(Commit([](CParameter& p) {
                p.setFrequency(97'000'000);
                p.setThresholdToggle(1);
                p.setAtt(12, true);
              }),
              CError());
  }
  void TearDown() override {
    if (m_pCal) InClient([&] { InRoot([&] { CSignalHandler::DeRegisterHandler(m_pCal.get()); m_pCal.reset(); }); });
    RxTest::TearDown();
  }
  CComplexes<6> Taps() {
    return RootValue<CComplexes<6>>([&] {
      CError e;
      return m_pDc->getCalFilterData(23, &e);
    });
  }
  void ExpectRestored(const char* what) {
    bool bManual = false;
    EXPECT_EQ(RootValue<uint32_t>([&] { return m_pDc->getFrequency(); }), 97'000'000u) << what;
    EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getThresholdToggle(); }), 1) << what;
    EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getAtt(&bManual); }), 12) << what;
    EXPECT_EQ(RootValue<int16_t>([&] { return m_pDc->getStateRxState(); }), RX_STATIC) << what;
    EXPECT_EQ(RootValue<int32_t>([&] { return m_Rx2.GetCorEnabled(); }), 1) << what;
    EXPECT_FALSE(m_Board.comb.On()) << what;
    EXPECT_FALSE(RootValue<bool>([&] { return m_Rx2.GetCalFilter()->IsRunning(); })) << what;
  }
  // Equaliser commands (26) for bandwidth 23 with six taps that reached the DSP model.
  std::vector<dsp::IfDspModel::Command> EqualiserCommands() {
    std::vector<dsp::IfDspModel::Command> v;
    InClient([&] {
      InRoot([&] {
        for (const auto& c : m_Board.IfDsp()->Log())
          if (c.vector == 26 && c.param == (6u << 12 | 23u)) v.push_back(c);
      });
    });
    return v;
  }
  // A scripted calibration on the receiver's driver and IF panorama, registered in the root.
  CScripted& Scripted() {
    InClient([&] {
      InRoot([&] {
        m_pCal = std::make_unique<CScripted>();
        m_pCal->SetReceiver(&m_Rx2);
        m_pCal->SetDataContainer(m_pDc.get());
        m_pCal->SetHwDrv(dynamic_cast<CHwDrv*>(m_Rx2.GetHwDrv()));
        m_pCal->SetIFPan(m_Rx2.GetIFPanorama());
        CSignalHandler::RegisterHandler(m_pCal.get(), os::current_process());
      });
    });
    return *m_pCal;
  }
  CError StartScripted(std::deque<long> levels) {
    CError err;
    InClient([&] {
      InRoot([&] {
        m_pCal->levels = std::move(levels);
        if (m_pCal->StartCalibrate(&err) == 0) err = CError(-1, -1, -1);
      });
    });
    return err;
  }
  std::unique_ptr<CScripted> m_pCal;
};

TEST_F(CalFilterTest, DefaultSceneTapsFlattenTheIFResponse) {
  const double before = RippledB(nullptr);
  ASSERT_GT(before, 1.5);
  const size_t eqBefore = EqualiserCommands().size();
  ASSERT_EQ(Commit([](CParameter& p) { p.setCalFilter(1); }), CError());
  Wait(2000);
  EXPECT_TRUE(RootValue<bool>([&] { return m_pA->m_Errors.empty(); }));
  const CComplexes<6> taps = Taps();
  EXPECT_NE(taps[0].re, 1.0);   // no longer the unit impulse
  const double after = RippledB(&taps);
  EXPECT_LT(after, before / 4) << "ripple " << before << " dB before, " << after << " dB after";
  ExpectRestored("after the calibration");
  // With the equaliser off only the identity went to the DSP.
  EXPECT_EQ(EqualiserCommands().size(), eqBefore + 1);

  // With it on, the new taps reach the DSP too: the identity, then the taps.
  ASSERT_EQ(Commit([](CParameter& p) { p.setCalFilterState(1); }), CError());
  const size_t eqOn = EqualiserCommands().size();
  ASSERT_EQ(Commit([](CParameter& p) { p.setCalFilter(1); }), CError());
  Wait(2000);
  const auto eq = EqualiserCommands();
  ASSERT_EQ(eq.size(), eqOn + 2);
  EXPECT_NE(eq.back().extra, eq[eq.size() - 2].extra);
  EXPECT_EQ(eq.back().extra.size(), 2u + 24u);
  ExpectRestored("with the equaliser on");
}

// The DSP's equaliser for the widest bandwidth follows the state: on, the stored taps (also
// when new ones are stored); off, the identity, whatever is stored.
TEST_F(CalFilterTest, StateSwitchesBetweenTheStoredTapsAndTheIdentity) {
  CComplexes<6> stored;
  const CComplex kTaps[6] = {{0.5, 0.25}, {0.125, -0.25}, {0.0, 0.5}, {-0.125, 0.0}, {0.25, 0.125}, {0.0, -0.0625}};
  for (unsigned i = 0; i < 6; ++i) stored[i] = kTaps[i];
  auto dspTaps = [&] {
    return RootValue<std::vector<std::complex<double>>>([&] { return m_Board.IfDsp()->Equaliser(23); });
  };
  auto expectTaps = [&](const CComplex (&want)[6], const char* what) {
    const auto taps = dspTaps();
    ASSERT_EQ(taps.size(), 6u) << what;
    for (unsigned i = 0; i < 6; ++i) {
      EXPECT_NEAR(taps[i].real(), want[i].re, 1e-6) << what << " tap " << i;
      EXPECT_NEAR(taps[i].imag(), want[i].im, 1e-6) << what << " tap " << i;
    }
  };
  const CComplex kIdentity[6] = {{1.0, 0.0}};
  ASSERT_EQ(Commit([&](CParameter& p) {
              p.setCalFilterData(stored, 23);
              p.setCalFilterState(1);
            }),
            CError());
  expectTaps(kTaps, "on");
  ASSERT_EQ(Commit([](CParameter& p) { p.setCalFilterState(0); }), CError());
  expectTaps(kIdentity, "off");
  // New taps while it is off change nothing; switched on, they take effect.
  stored[0] = CComplex(0.75, 0.0);
  ASSERT_EQ(Commit([&](CParameter& p) { p.setCalFilterData(stored, 23); }), CError());
  expectTaps(kIdentity, "off, new taps stored");
  ASSERT_EQ(Commit([](CParameter& p) { p.setCalFilterState(1); }), CError());
  CComplex newTaps[6];
  for (unsigned i = 0; i < 6; ++i) newTaps[i] = i == 0 ? CComplex(0.75, 0.0) : kTaps[i];
  expectTaps(newTaps, "on with the new taps");
}

TEST_F(CalFilterTest, RefusedDuringAScanAndWithoutRecord) {
  InClient([&] { InRoot([&] { m_pDc->setStateRxState(RX_SCAN, nullptr); }); });
  InClient([&] {
    InRoot([&] {
      m_pA->Clear();
      m_Rx2.setCalFilter(1, m_pA);
      EXPECT_EQ(m_pA->m_Errors, (std::vector<CError>{CError(34, 8, 0)}));
      m_pDc->setStateRxState(RX_STATIC, nullptr);
    });
  });
  // A calibration without a filter record says so and changes nothing.
  CCalFilterKZ720 none;
  CError err;
  InClient([&] {
    InRoot([&] {
      none.SetReceiver(&m_Rx2);
      none.SetDataContainer(m_pDc.get());
      EXPECT_EQ(none.StartCalibrate(&err), 0);
    });
  });
  ExpectRestored("refused");
}

TEST_F(CalFilterTest, TestLevelLimits) {
  struct Case {
    const char* name;
    std::deque<long> levels;   // antenna readings from 500 MHz on, then the comb's
    CError want;
  };
  const std::deque<long> strong(10, 401);
  std::deque<long> tenStrong = strong;
  const Case cases[] = {
      {"400 at 500 MHz takes it, comb 600", {400, 600}, CError()},
      {"comb 900", {400, 900}, CError()},
      {"comb 599", {400, 599}, CError(37, 23, 0)},
      {"comb 901", {400, 901}, CError(37, 23, 0)},
      {"401 at all ten", tenStrong, CError(37, 60, 0)},
  };
  Scripted();
  for (const Case& c : cases) {
    const CError got = StartScripted(c.levels);
    EXPECT_EQ(got, c.want) << c.name;
    if (!got.IsError()) {
      Wait(2000);
      EXPECT_FALSE(RootValue<bool>([&] { return m_pCal->IsRunning(); })) << c.name;
    }
    ExpectRestored(c.name);
  }
}

TEST_F(CalFilterTest, EmitterOnEveryTestFrequency) {
  // The scene changes in the root process, where the DSP model reads it.
  InClient([&] {
    InRoot([&] {
      for (uint64_t f = 500'000'000; f <= 590'000'000; f += 10'000'000) {
        scene::Emitter e;
        e.freqHz = f;
        e.leveldBuV = 80.0;
        e.bwHz = 200'000;
        m_Scene.Add(e);
      }
      m_pA->Clear();
    });
  });
  ASSERT_EQ(Commit([](CParameter& p) { p.setCalFilter(1); }), CError());
  EXPECT_EQ(RootValue<std::vector<CError>>([&] { return m_pA->m_Errors; }), (std::vector<CError>{CError(37, 60, 0)}));
  ExpectRestored("antenna too strong");
}

TEST_F(CalFilterTest, PanoramaBusy) {
  static cplx buf[64];
  struct CIdle : CSignalHandler {
  } idle;
  Scripted();
  // A client copy that does not end while the calibration asks.
  m_Board.streams.ifSource.SetStalled(true);
  InClient([&] {
    InRoot([&] {
      CSignalHandler::RegisterHandler(&idle, os::current_process());
      EXPECT_EQ(m_Rx2.GetIFPanorama()->SetClient(&idle, buf, 64, 1, false, 2), 0);
    });
  });
  EXPECT_EQ(StartScripted({400, 750}), CError(34, 0, 0));
  ExpectRestored("panorama busy");
  InClient([&] {
    InRoot([&] {
      m_Rx2.GetIFPanorama()->CancelClient(&idle);
      CSignalHandler::DeRegisterHandler(&idle);
    });
  });
}

// A capture that never completes ends at the deadline, restored; a stale completion later finds
// the calibration idle.
TEST_F(CalFilterTest, CaptureDeadline) {
  Scripted();
  m_Board.streams.ifSource.SetStalled(true);
  const CComplexes<6> before = Taps();
  InClient([&] { InRoot([&] { m_pA->Clear(); }); });
  EXPECT_EQ(StartScripted({400, 750}), CError());
  EXPECT_TRUE(RootValue<bool>([&] { return m_pCal->IsRunning(); }));
  Wait(CCalFilter::kCaptureDeadlineUs / 1000 + 500);
  EXPECT_EQ(RootValue<std::vector<CError>>([&] { return m_pA->m_Errors; }), (std::vector<CError>{CError(37, 0, 0)}));
  ExpectRestored("deadline");
  EXPECT_FALSE(RootValue<bool>([&] { return m_Rx2.GetIFPanorama()->HasClient(); }));
  m_Board.streams.ifSource.SetStalled(false);
  Wait(200);
  EXPECT_EQ(Taps(), before);
}

// A design that fails (a capture without signal) keeps the taps there were and reports it.
TEST_F(CalFilterTest, FailedDesignKeepsTheTaps) {
  Scripted();
  CComplexes<6> mark;
  mark[0] = CComplex(0.5, 0.25);
  InClient([&] { InRoot([&] { m_pDc->setCalFilterData(mark, 23, nullptr); m_pA->Clear(); }); });
  m_pCal->zeroCapture = true;
  EXPECT_EQ(StartScripted({400, 750}), CError());
  Wait(2000);
  EXPECT_TRUE(RootValue<bool>([&] { return m_pCal->LastDesignFailed(); }));
  EXPECT_EQ(RootValue<std::vector<CError>>([&] { return m_pA->m_Errors; }), (std::vector<CError>{CError(37, 0, 0)}));
  EXPECT_EQ(Taps(), mark);
  ExpectRestored("failed design");
}

// A capture with a gap in its samples is taken again; when every one has a gap, the calibration
// ends with an error and keeps the taps there were.
TEST_F(CalFilterTest, CaptureWithAGapIsTakenAgain) {
  const double before = RippledB(nullptr);
  struct Case {
    int gaps;
    int captures;
    bool stored;
  };
  const Case cases[] = {{1, 2, true}, {CCalFilter::kCaptureRetries + 1, CCalFilter::kCaptureRetries + 1, false}};
  for (const Case& c : cases) {
    Scripted();
    CComplexes<6> mark;
    mark[0] = CComplex(0.5, 0.25);
    InClient([&] { InRoot([&] { m_pDc->setCalFilterData(mark, 23, nullptr); m_pA->Clear(); }); });
    m_pCal->gaps = c.gaps;
    EXPECT_EQ(StartScripted({400, 750}), CError()) << c.gaps;
    Wait(3000);
    EXPECT_EQ(m_pCal->captures, c.captures) << c.gaps;
    const auto errors = RootValue<std::vector<CError>>([&] { return m_pA->m_Errors; });
    if (c.stored) {
      EXPECT_TRUE(errors.empty()) << c.gaps;
      const CComplexes<6> taps = Taps();
      EXPECT_LT(RippledB(&taps), before / 4) << c.gaps;
    } else {
      EXPECT_EQ(errors, (std::vector<CError>{CError(37, 0, 0)})) << c.gaps;
      EXPECT_EQ(Taps(), mark) << c.gaps;
    }
    ExpectRestored("capture with a gap");
    InClient([&] { InRoot([&] { CSignalHandler::DeRegisterHandler(m_pCal.get()); m_pCal.reset(); }); });
  }
}

}  // namespace
