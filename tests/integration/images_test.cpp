// The calibration the default module images carry is plausible: every gain the modules compute
// from it lies within what a receiver's modules can have, and switching in attenuation lowers it.
#include <gtest/gtest.h>

#include "DrvModule/dspifkz720.h"
#include "DrvModule/modpreselkz720.h"
#include "DrvModule/synrfc1.h"
#include "DrvModule/synrfc2.h"
#include "hwstack.h"

namespace {

using stacktest::HardwareStack;
using stacktest::Receiver;

constexpr long kMin = -600, kMax = 400;   // 0.1 dB

long Gain(CModRFPath* m, uint64_t f) {
  long g = 0;
  EXPECT_EQ(m->GetModuleGain_FromFreq(&g, f), 0);
  return g;
}

TEST_F(HardwareStack, DefaultImagesGivePlausibleGains) {
  RunStarted(
      [&](CHwDrvKZ720& d, CKZ720Unit& u, Receiver&) {
        CHwDrvKZ720* drv = &d;
        CKZ720Unit* unit = &u;
        CModPreselKZ720* pre = drv->GetPresel();
        CSynRfc2* rfc = drv->GetRFConv();
        CSynRfc1* syn = drv->GetSynth();
        ASSERT_TRUE(pre && rfc && syn);

        // Preselector: every RF mode, attenuation and band; the bands of both sets.
        for (long wide : {0, 1}) {
          drv->SetWideband(wide);
          for (int16_t mode : {0, 1, 2}) {
            drv->SetRfMode(mode);
            for (uint64_t f = 20'000'000; f <= 3'600'000'000ull; f += 110'000'000) {
              drv->SetFrequency(f, false);
              long last = kMax + 1;
              long first = 0;
              for (int16_t att = 0; att <= 40; att++) {
                drv->SetAttenuator(att);
                const long g = Gain(pre, f);
                EXPECT_GE(g, kMin) << "mode " << mode << " att " << att << " at " << f;
                EXPECT_LE(g, kMax) << "mode " << mode << " att " << att << " at " << f;
                EXPECT_LE(g, last) << "mode " << mode << " att " << att << " at " << f;
                if (att == 0) first = g;
                last = g;
              }
              // Beyond the fixed pad of the low-distortion mode the attenuation is all there.
              EXPECT_LE(last, first - 250) << "mode " << mode << " at " << f;
              drv->SetAttenuator(0);
            }
          }
          drv->SetRfMode(0);
        }
        drv->SetWideband(0);

        // RF converter: every attenuator step, about 1 dB each, with the IF2 output on and off.
        for (bool out : {false, true}) {
          rfc->SetIF2Output(out);
          for (uint64_t f = 20'000'000; f <= 3'600'000'000ull; f += 230'000'000) {
            drv->SetFrequency(f, false);
            long last = kMax + 1;
            for (int16_t s = 0; s <= 31; s++) {
              rfc->SetStepAtt(s);
              const long g = Gain(rfc, f);
              EXPECT_GE(g, kMin) << s << " at " << f;
              EXPECT_LE(g, kMax) << s << " at " << f;
              if (s > 0) { EXPECT_NEAR(last - g, 10, 3) << s << " at " << f; }
              last = g;
            }
            rfc->SetStepAtt(0);
          }
        }
        rfc->SetIF2Output(false);

        // Synthesizer and IF section: every switch setting.
        const long gs = Gain(syn, 98'500'000);
        EXPECT_GE(gs, kMin);
        EXPECT_LE(gs, kMax);
        auto* ifs = dynamic_cast<CDSPIFKZ720*>(unit->pGetInstanceById(SLOT_IFSECTION));
        ASSERT_NE(ifs, nullptr);
        for (bool a1 : {false, true})
          for (bool a2 : {false, true})
            for (int32_t k = 0; k < 4; k++) {
              ifs->SetIFAmplifier(0, a1);
              ifs->SetIFAmplifier(1, a2);
              ifs->SetIFPreFilter(k, true);
              long g = 0;
              ifs->GetModuleGain(&g);
              EXPECT_GE(g, kMin) << a1 << a2 << k;
              EXPECT_LE(g, kMax) << a1 << a2 << k;
            }
      });
}

}  // namespace
