// The driver interface over test doubles of the modules: the order of a frequency setting,
// error results, gain-control and squelch forwarding with the receiver gain, gain tracking,
// attenuator and RF mode of the preselector, temperatures, versions and the small helpers.
#include <gtest/gtest.h>

#include <functional>

#include "DrvInterface/testresult.h"
#include "OSLayer/timeout.h"
#include "Korvo/OS/tdr.h"
#include "board/hw.h"
#include "devices/mainboard/fpga.h"
#include "drvfakes.h"
#include "support/sim.h"

namespace {

using drvtest::DrvRig;
using drvtest::Log;

// Each test builds its own DrvRig inside a simulated process, sets gains and results on the module
// doubles, calls the driver and compares the calls the doubles logged as strings. Run clears the
// log after Start, so start-up calls don't appear in what a test expects.
// InitReportsEveryModuleButTheMainboardOnce and MissingModulesGiveErrorsNotCrashes build their
// rigs themselves because they check start-up.
class DrvTest : public sim::Sim {
 protected:
  void SetUp() override {
    sim::Sim::SetUp();
    // CTimeout turns ticks into microseconds with this rate, so it is set from the simulated clock
    // before a test reads the time.
    CTimeout::SetTimebase(uint32_t(os::timebase_freq()));
  }
  // Runs fn in a process on a started rig.
  void Run(const std::function<void(DrvRig&)>& fn, bool presel = true, bool path = true) {
    // A fatal failure here returns from Run but not from the test that called it, so statements
    // after a Run call still execute.
    ASSERT_TRUE(sim::RunInProcess([&] {
      DrvRig rig(presel, path);
      rig.Start();
      rig.log.clear();
      fn(rig);
    }));
  }
};

// Start-up has two steps. InitRemoteIF brings up the mainboard alone and reports it, then Init
// brings up the other modules and reports four more, the preselector first.
TEST_F(DrvTest, InitReportsEveryModuleButTheMainboardOnce) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    DrvRig rig;
    EXPECT_EQ(rig.drv.InitRemoteIF(&rig.rx), 1);
    EXPECT_EQ(rig.log, (Log{"mb.Init"}));
    EXPECT_EQ(rig.drv.GetRemoteIF(), &rig.mb->lan);
    ASSERT_EQ(rig.rx.seen.size(), 1u);
    EXPECT_EQ(rig.rx.seen[0].second, 4u);
    rig.log.clear();
    EXPECT_EQ(rig.drv.Init(&rig.rx), 0);
    // The "mb." filter is there although no such entry is expected: a second mainboard
    // initialisation inside Init would show up and break the comparison.
    EXPECT_EQ(rig.Only({"mb.", "rfc.Init", "syn.Init", "if.Init"}), (Log{"rfc.Init", "syn.Init", "if.Init"}));
    ASSERT_EQ(rig.rx.seen.size(), 5u);
    EXPECT_EQ(rig.rx.seen[1].first, rig.pre);
    EXPECT_EQ(rig.rx.seen[1].second, 0u);
    EXPECT_TRUE(rig.pre->IsInitialized());
    EXPECT_EQ(rig.drv.GetPresel(), rig.pre);
    EXPECT_EQ(rig.drv.GetDSP(), rig.ifs);
  }));
}

// SetFChange(1) and SetFChange(0) bracket the retuning. The IF signal is declared invalid before a
// module is tuned, the converter is waited for while the bracket is still open, and IF settling
// starts last.
TEST_F(DrvTest, FrequencyReachesTheModulesInOrder) {
  Run([](DrvRig& rig) {
    EXPECT_EQ(rig.drv.SetFrequency(433000000, false), 0);
    Log want = {"mb.SetFChange(1)",           "if.SignalInvalid",          "if.SetFrequency(433000000)",
                "rfc.SetFrequency(433000000)", "syn.SetFrequency(433000000)", "rfc.WaitForSettling",
                "mb.SetFChange(0)",           "if.StartSettling"};
    EXPECT_EQ(rig.Only({"mb.", "if.SignalInvalid", "if.SetFrequency", "rfc.", "syn.", "if.StartSettling"}), want);
    EXPECT_EQ(rig.pre->GetReceiveFrequency(), 433000000u);
    EXPECT_EQ(rig.pre->GetBandSwitch(), 0x3C);
    EXPECT_EQ(rig.drv.GetCurrentFrequency(), 433000000u);
  });
}

// With the fast flag set, the driver skips invalidating and settling unless the synthesizer's
// SetFrequency returns 1. It learns that only from the result, so here SignalInvalid comes after
// the synthesizer is tuned, not before as in a normal setting.
TEST_F(DrvTest, FastSettingSettlesOnlyWhenTheSynthesizerAsks) {
  Run([](DrvRig& rig) {
    rig.drv.SetFrequency(100000000, true);
    EXPECT_TRUE(rig.Only({"if.SignalInvalid", "if.StartSettling"}).empty());
    rig.log.clear();
    rig.syn->freqResult = 1;
    rig.drv.SetFrequency(101000000, true);
    EXPECT_EQ(rig.Only({"if.SignalInvalid", "if.StartSettling", "syn.SetFrequency", "mb.SetFChange(0)"}),
              (Log{"syn.SetFrequency(101000000)", "if.SignalInvalid", "mb.SetFChange(0)", "if.StartSettling"}));
  });
}

TEST_F(DrvTest, FrequencySettingReturnsTheFirstModuleError) {
  Run([](DrvRig& rig) {
    rig.rfc->freqResult = 0x123;
    EXPECT_EQ(rig.drv.SetFrequency(200000000, false), 0x123);
    // The converter still fails with 0x123, but the IF is tuned before it, so the IF error is now
    // the first one and is returned.
    rig.ifs->freqResult = 0x2E0004;
    EXPECT_EQ(rig.drv.SetFrequency(200000000, false), 0x2E0004);
    // Every module was still tuned.
    EXPECT_EQ(rig.Only({"syn.SetFrequency"}).size(), 2u);
    rig.ifs->freqResult = rig.rfc->freqResult = 0;
    rig.syn->freqResult = 1;  // a settling request is no error
    EXPECT_EQ(rig.drv.SetFrequency(200000000, false), 0);
  });
}

// Calls that return a status give kErrNoModule, while readings give fixed substitutes: level 2000,
// gain 0 and kNoTemperature. The rig is built without preselector and signal path, then a bare
// unit is used that has no mainboard either.
TEST_F(DrvTest, MissingModulesGiveErrorsNotCrashes) {
  ASSERT_TRUE(sim::RunInProcess([&] {
    DrvRig rig(false, false);
    rig.drv.InitRemoteIF(&rig.rx);
    EXPECT_EQ(rig.drv.Init(&rig.rx), CHwDrvBase::kErrNoModule);
    EXPECT_EQ(rig.drv.SetFrequency(98500000, false), CHwDrvBase::kErrNoModule);
    EXPECT_EQ(rig.drv.SetGainControl(1, 0), CHwDrvBase::kErrNoModule);
    EXPECT_EQ(rig.drv.SetBandwidth(3, nullptr, nullptr), CHwDrvBase::kErrNoModule);
    EXPECT_EQ(rig.drv.SetIF2Filter(1), CHwDrvBase::kErrNoModule);
    EXPECT_EQ(rig.drv.SetRFConvAtt(10), CHwDrvBase::kErrNoModule);
    EXPECT_EQ(rig.drv.TestGeneratorOn(false), CHwDrvBase::kErrNoModule);
    EXPECT_EQ(rig.drv.SetRefExt(1), CHwDrvBase::kErrNoModule);
    EXPECT_EQ(rig.drv.SetSynthMode(1), CHwDrvBase::kErrNoModule);
    EXPECT_EQ(rig.drv.GetLevelRaw(), 2000);
    EXPECT_EQ(rig.drv.GetTestLevel(), 2000);
    EXPECT_EQ(rig.drv.GetReceiverGain(), 0);
    EXPECT_EQ(rig.drv.GetNextTemperature(6), CHwDrv::kNoTemperature);
    // Abort has no result to compare; the check is that it returns with the modules absent.
    rig.drv.Abort();
    // Without a preselector the attenuator is not stored.
    EXPECT_EQ(rig.drv.SetAttenuator(10), 0);
    EXPECT_EQ(rig.drv.GetAttenuator(), 0);
    // The preset 5 shows that the call itself writes the 0.
    long level = 5;
    EXPECT_EQ(rig.drv.GetFirstTestFreq(&level), 0u);
    EXPECT_EQ(level, 0);
  }));
  // Without a mainboard at all.
  ASSERT_TRUE(sim::RunInProcess([&] {
    CKZ720Unit unit;
    CHwDrvKZ720 drv;
    drv.SetUnit(&unit);
    // With no mainboard, InitRemoteIF returns 0 where it otherwise returns 1, and the null
    // receiver is accepted.
    EXPECT_EQ(drv.InitRemoteIF(nullptr), 0);
    EXPECT_EQ(drv.GetMainTemperature(), 25);
    EXPECT_EQ(drv.SetHWReset(), CHwDrvBase::kErrNoModule);
    EXPECT_EQ(drv.GetLanAddress(), nullptr);
    EXPECT_EQ(drv.SetLanPort(5555), CHwDrvBase::kErrNoModule);
    // This call returns a structure, so the error code is read from its m_nType; 0 there means
    // success.
    EXPECT_EQ(drv.SetIPTraceServer(1).m_nType, CHwDrvBase::kErrNoModule);
  }));
}

// Gain control and squelch carry the receiver gain, the sum of the module gains.
TEST_F(DrvTest, GainControlAndSquelchWithTheReceiverGain) {
  // Gains and levels count in tenths of a dB: 300 + 100 + 12 = 412. The gain up to the IF2 output
  // leaves out the IF module's 300, which gives 112.
  Run([](DrvRig& rig) {
    rig.ifs->gain = 300;
    rig.rfc->gain = 100;
    rig.syn->gain = 12;
    EXPECT_EQ(rig.drv.GetReceiverGain(), 412);
    EXPECT_EQ(rig.drv.GetLastReceiverGain(), 412);
    EXPECT_EQ(rig.drv.GetConversionGainIF2Output(), 112);
    // The gain control value goes out as whole dB: -305 + 412 = 107, sent as 10. The squelch stays
    // in tenths: -300 + 412 = 112.
    rig.drv.SetGainControl(1, -305);
    rig.drv.SetSquelchControl(1, -300);
    EXPECT_EQ(rig.Only({"if.SetGainControl", "if.SetSquelch"}),
              (Log{"if.SetGainControl(1,10)", "if.SetSquelchControl(1,112)"}));
    EXPECT_EQ(rig.drv.m_nGainControlMode, 1);
    // The driver keeps the value as requested, without the gain, so that it can be worked out
    // again when the gain changes.
    EXPECT_EQ(rig.drv.m_nGainControlValue, -305);
    rig.log.clear();
    // 88 + 100 + 12 = 200, and -305 + 200 = -105 is sent as -10: the division cuts towards zero
    // for negative values too.
    rig.ifs->gain = 88;  // receiver gain 200
    rig.drv.SetGainControl(1, -305);
    EXPECT_EQ(rig.Only({"if.SetGainControl"}), (Log{"if.SetGainControl(1,-10)"}));
  });
}

// Gain control and squelch are set at a receiver gain of 412. Later settings compare the new gain
// with the last one and re-send only on a difference, so a changed gain on a double has no effect
// until the next driver call.
TEST_F(DrvTest, GainChangesReapplyGainControlAndSquelch) {
  Run([](DrvRig& rig) {
    rig.ifs->gain = 300;
    rig.rfc->gain = 100;
    rig.syn->gain = 12;
    rig.drv.SetGainControl(1, -305);
    rig.drv.SetSquelchControl(1, -300);
    rig.log.clear();
    // A bandwidth change that leaves the gain sends nothing to gain control or squelch.
    rig.drv.SetBandwidth(5, nullptr, nullptr);
    EXPECT_TRUE(rig.Only({"if.SetGainControl", "if.SetSquelch", "if.SetReceiverGain"}).empty());
    // One that changes it re-sends both with the new gain and the receiver gain.
    rig.ifs->gain = 200;
    // The gain drops to 200 + 100 + 12 = 312. Gain control becomes -305 + 312 = 7, which is 0 in
    // whole dB, and the squelch -300 + 312 = 12.
    rig.drv.SetBandwidth(6, nullptr, nullptr);
    EXPECT_EQ(rig.Only({"if.SetGainControl", "if.SetSquelch", "if.SetReceiverGain"}),
              (Log{"if.SetGainControl(1,0)", "if.SetSquelchControl(1,12)", "if.SetReceiverGain(312)"}));
    // With gain control automatic only the squelch and the receiver gain follow.
    rig.drv.SetGainControl(0, 0);
    rig.log.clear();
    // The gain is now 250 + 112 = 362, so the squelch moves to -300 + 362 = 62. Mode 0 has no
    // manual value to correct, hence no SetGainControl.
    rig.ifs->gain = 250;
    rig.drv.SetDemodulation(1, nullptr, nullptr);
    EXPECT_EQ(rig.Only({"if.SetGainControl", "if.SetSquelch", "if.SetReceiverGain"}),
              (Log{"if.SetSquelchControl(1,62)", "if.SetReceiverGain(362)"}));
    // A frequency setting watches the gain too.
    rig.log.clear();
    // The sum is 250 + 150 + 12 = 412; the fast setting reports it although it skips the settling
    // calls.
    rig.rfc->gain = 150;
    rig.drv.SetFrequency(150000000, true);
    EXPECT_EQ(rig.Only({"if.SetReceiverGain"}), (Log{"if.SetReceiverGain(412)"}));
  });
}

TEST_F(DrvTest, AttenuatorTracksTheGainAndAdjustsTheAGC) {
  Run([](DrvRig& rig) {
    // Path gain of mode 4 with 10 dB extra attenuation: -10 dB.
    CGainBlock& c = rig.pre->GetPathGain(12);
    c.ClearAllRanges();
    // Two equal points make the gain flat from 20 MHz to 3.58 GHz, so the expected -100 doesn't
    // depend on the tuned frequency.
    const int16_t v[2] = {-100, -100};
    DESCRIPTION_TYPE d{0, 0, 25, 20000000, 3580000000u, 2};
    c.AddFreqRange(&d, v);
    // This reading gives the driver the gain to compare with; the attenuator step is then seen as
    // a change.
    rig.drv.GetReceiverGain();
    rig.drv.SetAttenuator(10);
    EXPECT_EQ(rig.drv.GetAttenuator(), 10);
    EXPECT_EQ(rig.pre->GetModeIndex(), 4);
    EXPECT_EQ(rig.Only({"if.SignalInvalid", "if.SetAGCAdjust", "if.SetReceiverGain", "if.StartSettling"}),
              (Log{"if.SignalInvalid", "if.SetReceiverGain(-100)", "if.SetAGCAdjust(-100)", "if.StartSettling"}));
    rig.log.clear();
    // Setting the same attenuation again leaves the gain as it was, so the AGC must not be
    // adjusted a second time.
    rig.drv.SetAttenuator(10);
    EXPECT_TRUE(rig.Only({"if.SetAGCAdjust"}).empty());
  });
}

TEST_F(DrvTest, RfModeSetsPreselectorAndIFAmplifierAndRefusesOthers) {
  Run([](DrvRig& rig) {
    EXPECT_EQ(rig.drv.SetRfMode(1), 0);
    EXPECT_EQ(rig.pre->GetRfMode(), 1);
    EXPECT_EQ(rig.Only({"if.SetIFAmplifier"}), (Log{"if.SetIFAmplifier(0,1)"}));
    rig.log.clear();
    EXPECT_EQ(rig.drv.SetRfMode(2), 0);
    EXPECT_EQ(rig.Only({"if.SetIFAmplifier"}), (Log{"if.SetIFAmplifier(0,0)"}));
    rig.log.clear();
    // The registers are saved to show that mode 3 is refused before anything is touched: no call
    // is logged, and mode 2 and both registers stay.
    const uint8_t a = rig.pre->GetRegA(), b = rig.pre->GetRegB();
    EXPECT_EQ(rig.drv.SetRfMode(3), -1);
    EXPECT_TRUE(rig.log.empty());
    EXPECT_EQ(rig.pre->GetRfMode(), 2);
    EXPECT_EQ(rig.pre->GetRegA(), a);
    EXPECT_EQ(rig.pre->GetRegB(), b);
  });
}

// In wideband the IF module's own gain doesn't count: 200 + 50 + 60 = 310, where the normal sum
// would be 270.
TEST_F(DrvTest, WidebandReceiverGainIsTheIF2GainPlus60) {
  Run([](DrvRig& rig) {
    rig.rfc->gain = 200;
    rig.syn->gain = 50;
    rig.ifs->gain = 10;
    rig.drv.GetReceiverGain();
    rig.ifs->gain = 20;  // so that the tracking fires
    rig.drv.SetWideband(1);
    EXPECT_EQ(rig.drv.GetWideband(), 1);
    EXPECT_TRUE(rig.pre->IsBroadband());
    EXPECT_EQ(rig.Only({"if.SetReceiverGain"}), (Log{"if.SetReceiverGain(310)"}));
  });
}

TEST_F(DrvTest, TemperaturesAndNoiseFigure) {
  Run([](DrvRig& rig) {
    // Indexes 8 and -1 lie outside the table on either side, and both give kNoTemperature instead
    // of a reading.
    EXPECT_EQ(rig.drv.GetTemperature(8), CHwDrv::kNoTemperature);
    EXPECT_EQ(rig.drv.GetTemperature(-1), CHwDrv::kNoTemperature);
    EXPECT_EQ(rig.drv.GetMainTemperature(), 42);
    EXPECT_EQ(rig.drv.GetTemperature(2), -5);
    rig.drv.SetTemperature(33);
    EXPECT_EQ(rig.Only({"if.SetTemperature", "syn.SetTemperature", "rfc.SetTemperature"}),
              (Log{"if.SetTemperature(33)", "syn.SetTemperature(33)", "rfc.SetTemperature(33)"}));
    EXPECT_EQ(rig.drv.GetTemperature(4), 33);
    EXPECT_EQ(rig.drv.GetTemperature(5), 33);
    EXPECT_EQ(rig.drv.GetTemperature(6), 25);  // the preselector measures its own
    EXPECT_EQ(rig.drv.GetTemperature(7), CHwDrv::kNoTemperature);
    rig.drv.SetFrequency(2500000000u, true);
    EXPECT_EQ(rig.drv.GetReceiverNoiseFigure(), 130);
  });
  // A second rig without preselector gives the fixed noise figure 180 with no frequency set first.
  Run([](DrvRig& rig) { EXPECT_EQ(rig.drv.GetReceiverNoiseFigure(), 180); }, false);
}

TEST_F(DrvTest, TestLevelIsTheDSPLevelLessAllGains) {
  Run([](DrvRig& rig) {
    rig.ifs->gain = 300;
    rig.rfc->gain = 100;
    rig.ifs->level = 500;
    // 500 - 300 - 100 = 100; the synthesizer double adds no gain here.
    EXPECT_EQ(rig.drv.GetTestLevel(), 100);
    rig.ifs->levelResult = 0x810000;
    EXPECT_EQ(rig.drv.GetTestLevel(), 2000);
    EXPECT_EQ(rig.drv.GetLevelRaw(), 2000);
    rig.ifs->levelResult = 0;
    // 2000 also stands for "no level" when the call succeeds, so the gains must not be subtracted
    // from it; otherwise 1600 would come out.
    rig.ifs->level = 2000;
    EXPECT_EQ(rig.drv.GetTestLevel(), 2000);
  });
}

// The code from the IF module is handled in two ways. GetModDepth and GetFreqDev return it and
// fill the outputs with a maximum, while GetFrequencyOffset and GetBandwidth return a plain
// number, with the bandwidth's valid flag cleared.
TEST_F(DrvTest, NoValueCodesBecomeFixedValues) {
  Run([](DrvRig& rig) {
    rig.ifs->offsetResult = 0x810001;
    EXPECT_EQ(rig.drv.GetFrequencyOffset(), 10000000);
    rig.ifs->modResult = 0x810003;
    int32_t a, b, c;
    EXPECT_EQ(rig.drv.GetModDepth(&a, &b, &c), 0x810003);
    EXPECT_EQ(a, 32767);
    EXPECT_EQ(rig.drv.GetFreqDev(&a, &b, &c), 0x810003);
    EXPECT_EQ(c, 0x7FFFFFFF);
    rig.ifs->bwResult = 0x810004;
    bool valid = true;
    EXPECT_EQ(rig.drv.GetBandwidth(&valid, &a), 0);
    EXPECT_FALSE(valid);
    rig.ifs->bwResult = 0;
    EXPECT_EQ(rig.drv.GetBandwidth(&valid, &a), 12500);
    EXPECT_TRUE(valid);
    int32_t x = 0, y = 0;
    uint64_t z = 0;
    EXPECT_EQ(rig.drv.SetPScan(true, 1, &x, &y, &z), 77);
  });
}

TEST_F(DrvTest, ProcessorBoardForwarding) {
  Run([](DrvRig& rig) {
    // Channel 127 is ignored: nothing reaches the mainboard, whereas channel 12 below is passed
    // on.
    rig.drv.SetFPGARegisters(0, 127, 0, 0);
    EXPECT_TRUE(rig.log.empty());
    rig.drv.SetFPGARegisters(0, 12, 0, 0);
    // The mainboard takes 32 bits, so 0x100000000 + 98500000 arrives as 98500000. In the same way
    // mute value 7 becomes a plain 1.
    rig.drv.Freq2Aux(0x100000000ull + 98500000);
    rig.drv.SetAudioFrequencyMute(7);
    rig.drv.COROn();
    EXPECT_EQ(rig.log, (Log{"mb.SetFPGARegisters(12)", "mb.SetFreq(98500000)", "mb.SetAudioMute(1)", "mb.SetCOR(1)"}));
    EXPECT_EQ(rig.drv.SetIPTraceServer(0x0A000001).m_nType, 0);
    EXPECT_EQ(rig.mb->trace, 0x0A000001u);
    EXPECT_EQ(rig.drv.GetSerialNumber(), 123456u);
    EXPECT_STREQ(rig.drv.GetHostname(), "kz720-1");
    rig.log.clear();
    // 0x102 is 258: the mainboard gets only the low part, 2, as antenna number, while the IF
    // module gets the whole value as source ID.
    rig.drv.SetAntenna(0x102);
    EXPECT_EQ(rig.log, (Log{"mb.SetAntenna(2)", "if.SetSignalSourceID(258)"}));
  });
}

TEST_F(DrvTest, CrosspointMatrix) {
  Run([](DrvRig& rig) {
    X_Y_MATRIX_TYPE<11, 11> m;
    rig.drv.SetDCSMatrix(&m);
    // Eleven outputs with no input give one call with -1 apiece, then a single UpdateDCS makes
    // twelve entries.
    ASSERT_EQ(rig.log.size(), 12u);
    for (int o = 0; o < 11; o++) EXPECT_EQ(rig.log[size_t(o)], "mb.SetDCSOutPort(" + std::to_string(o) + ",-1)");
    EXPECT_EQ(rig.log.back(), "mb.UpdateDCS");
    rig.log.clear();
    m.Set(3, 1, 1);
    m.Set(3, 7, 1);
    rig.drv.SetDCSMatrix(&m);
    // Outputs 0 to 2 take entries 0 to 2, so output 3 starts at entry 3. Its two inputs give two
    // calls, in ascending input order.
    EXPECT_EQ(rig.log[3], "mb.SetDCSOutPort(3,1)");
    EXPECT_EQ(rig.log[4], "mb.SetDCSOutPort(3,7)");
  });
}

TEST_F(DrvTest, SoftwareVersions) {
  hw::Memory flash(0x100);
  // Version 4 is read from flash at this address, so memory is mapped there before the driver is
  // asked; byte 1 selects the version.
  hw::map(0xFE000000, 0x100, &flash);
  Run([&](DrvRig& rig) {
    bool f = false;
    long a = -1, b = -1, c = -1, d = -1, e = -1;
    flash.bytes()[1] = 0;
    EXPECT_EQ(rig.drv.GetSwVersion(4, f, a, b, c, d, e), 1);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 40);
    flash.bytes()[1] = 23;
    rig.drv.GetSwVersion(4, f, a, b, c, d, e);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 30);
    flash.bytes()[1] = 5;
    // The marker -7 shows that for byte value 5 the call returns 1 but leaves the version numbers
    // untouched.
    a = b = -7;
    EXPECT_EQ(rig.drv.GetSwVersion(4, f, a, b, c, d, e), 1);
    EXPECT_EQ(a, -7);
    // Version and date are BCD: 0x0213 reads as 2.13, and 0x071599 as month 7, day 15, year 99.
    // Year 99 becomes 1999 and year 03 becomes 2003.
    rig.ifs->version = 0x0213;
    rig.ifs->date = 0x071599;
    EXPECT_EQ(rig.drv.GetSwVersion(1, f, a, b, c, d, e), 1);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 13);
    EXPECT_EQ(c, 1999);
    EXPECT_EQ(d, 15);
    EXPECT_EQ(e, 7);
    rig.ifs->date = 0x071503;
    rig.drv.GetSwVersion(1, f, a, b, c, d, e);
    EXPECT_EQ(c, 2003);
    EXPECT_EQ(rig.drv.GetSwVersion(3, f, a, b, c, d, e), 1);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(rig.drv.GetSwVersion(9, f, a, b, c, d, e), 0);
  });
  // The map was given a pointer to the local flash object, so it is removed before that object
  // goes out of scope.
  hw::unmap(&flash);
}

TEST_F(DrvTest, PreselectionVerdict) {
  Run([](DrvRig& rig) {
    CTestResult all;
    all.AddTestResult(100000000, 0, 0, 0, 10, 50, 0);
    EXPECT_EQ(rig.drv.CheckForPreselectionError(&all), 1);
    EXPECT_EQ(all.GetFirstError().m_nCode, 23);
    CTestResult ok;
    ok.AddTestResult(100000000, 0, 0, 0, 10, 5, 0);
    EXPECT_EQ(rig.drv.CheckForPreselectionError(&ok), 0);
    EXPECT_EQ(rig.drv.CheckForSignalPathError(&ok), 0);
    // The results in ok still pass; the error reported by the synthesizer alone turns the verdict
    // to 1.
    rig.syn->errors = 1;
    EXPECT_EQ(rig.drv.CheckForSignalPathError(&ok), 1);
  });
}

// The lower sweep limit wins and brings its time along, and 0 means no limit. So 5 GHz fills an
// empty limit, 2 GHz with time 50 replaces 3 GHz, and 2.5 GHz changes nothing.
TEST(DrvHelpers, SweepLimitMergeAndBCD) {
  uint64_t limit = 0;
  uint32_t time = 0;
  CHwDrvBase::CheckNextSweepLimit(limit, time, 5000000000ull, 0);
  EXPECT_EQ(limit, 5000000000ull);
  limit = 3000000000ull;
  CHwDrvBase::CheckNextSweepLimit(limit, time, 0, 0);
  EXPECT_EQ(limit, 3000000000ull);
  EXPECT_EQ(time, 0u);
  CHwDrvBase::CheckNextSweepLimit(limit, time, 2000000000ull, 50);
  EXPECT_EQ(limit, 2000000000ull);
  EXPECT_EQ(time, 50u);
  CHwDrvBase::CheckNextSweepLimit(limit, time, 2500000000ull, 0);
  EXPECT_EQ(limit, 2000000000ull);
  EXPECT_EQ(time, 50u);
  // A time without a limit is still taken over: 20 replaces 50.
  CHwDrvBase::CheckNextSweepLimit(limit, time, 0, 20);
  EXPECT_EQ(time, 20u);
  EXPECT_EQ(CHwDrvBase::BCD2Dec(0x59), 59);
  EXPECT_EQ(CHwDrvBase::BCD2Dec(0x00), 0);
}

TEST_F(DrvTest, TimeCheckAndAdvance) {
  Run([](DrvRig& rig) {
    // Without this delay now could be below 150000, and the unsigned subtraction further down
    // would wrap to a huge time.
    os::delay(1000);  // let the time base run past the window
    const uint64_t now = CTimeout::TicksToUs(CTimeout::GetTime());
    uint64_t hr = 1000;
    // With the flag true the call only judges the reference time: 0 means none and passes, 50 ms
    // old passes, 150 ms old and 50 ms ahead are refused.
    EXPECT_EQ(rig.drv.ChkHRTime64(&hr, true, 0), 1);
    EXPECT_EQ(rig.drv.ChkHRTime64(&hr, true, now - 150000), 0);
    EXPECT_EQ(rig.drv.ChkHRTime64(&hr, true, now - 50000), 1);
    EXPECT_EQ(rig.drv.ChkHRTime64(&hr, true, now + 50000), 0);
    // Advancing: the nanosecond clock moves by the age of the reference.
    EXPECT_EQ(rig.drv.ChkHRTime64(&hr, false, now - 2000), 1);
    // The reference is 2000 us old, so hr grows by at least 2,000,000 ns. The upper bound leaves 1
    // ms for the time that passes between taking now and the call.
    EXPECT_GE(hr, 1000 + 2000 * 1000ull);
    EXPECT_LT(hr, 1000 + 3000 * 1000ull);
    // A reference from the future leaves the clock alone.
    uint64_t hr2 = 777;
    EXPECT_EQ(rig.drv.ChkHRTime64(&hr2, false, now + 1000000), 1);
    EXPECT_EQ(hr2, 777u);
  });
}

// The high-resolution time is the mainboard's time-stamp counter: a setting arms and loads the
// counter registers (five rounds of arm, arm, load) with whole seconds, and a reading is the
// counter in nanoseconds, the clock the IF and video streams and the binary protocol read too.
TEST_F(DrvTest, HighResolutionTimeIsTheMainboardCounter) {
  devices::MainboardFpga fpga;
  fpga.Attach();
  Run([&](DrvRig& rig) {
    // Start-up may have written these registers already, so the counts are compared as differences
    // from here.
    const uint32_t armHigh = fpga.WriteCount(devices::MainboardFpga::kRegArmHigh);
    const uint32_t armLow = fpga.WriteCount(devices::MainboardFpga::kRegArmLow);
    const uint32_t control = fpga.WriteCount(devices::MainboardFpga::kRegFpdpMode);
    const uint64_t s = 1'714'564'800ull;  // 2024-05-01 12:00:00 UTC
    EXPECT_EQ(rig.drv.SetHRTime64(s * 1'000'000'000ull + 999'999'999ull, false, 0, false), 1);
    EXPECT_EQ(fpga.WriteCount(devices::MainboardFpga::kRegArmHigh) - armHigh, 10u);
    EXPECT_EQ(fpga.WriteCount(devices::MainboardFpga::kRegArmLow) - armLow, 10u);
    EXPECT_EQ(fpga.WriteCount(devices::MainboardFpga::kRegFpdpMode) - control, 10u) << "five loads, each clear and set";
    // The two registers are the halves of one 64-bit microsecond count.
    EXPECT_EQ(uint64_t(fpga.Reg(devices::MainboardFpga::kRegArmHigh)) << 32 | fpga.Reg(devices::MainboardFpga::kRegArmLow),
              s * 1'000'000ull) << "the sub-second part is dropped";
    // The counter is read before the driver's time, so the driver's value can't be lower; less
    // than a second may lie between them.
    const uint64_t counter = fpga.Stamp();
    const uint64_t ns = rig.drv.GetHRTime64();
    EXPECT_GE(counter, s * 1'000'000ull);
    EXPECT_GE(ns / 1000, counter);
    EXPECT_LT(ns / 1000, counter + 1'000'000u);
    // The counter steps in microseconds, so the nanosecond value is a multiple of 1000.
    EXPECT_EQ(ns % 1000, 0u);
    EXPECT_NEAR(double(myBigTimer.GetSystemTime()), double(counter), 1'000'000.0);
    // A load through the time library moves the same clock.
    exTDR_ArmBigTime(TDR_FromU64(5'000'000u));
    exTDR_SetBigTime(TDR_FromU64(5'000'000u));
    const uint64_t after = rig.drv.GetHRTime64();
    EXPECT_GE(after, 5'000'000'000ull);
    EXPECT_LT(after, 6'000'000'000ull);
  });
  fpga.Detach();
}

TEST_F(DrvTest, TestFrequenciesWithoutPreselectorAreZero) {
  Run(
      [](DrvRig& rig) {
        long level = 9;
        EXPECT_EQ(rig.drv.GetTestFreq(&level), 0u);
        EXPECT_EQ(level, 0);
        // The level is preset again, so that the second call has to write the 0 itself.
        level = 9;
        EXPECT_EQ(rig.drv.GetNextTestFreq(&level), 0u);
        EXPECT_EQ(level, 0);
        EXPECT_EQ(rig.drv.TestGeneratorOff(), CHwDrvBase::kErrNoModule);  // the double is no CSynRfc1
        CTestResult ok;
        ok.AddTestResult(100000000, 0, 0, 0, 10, 5, 0);
        EXPECT_EQ(rig.drv.CheckForPreselectionError(&ok), 0);
      },
      false);
}

}  // namespace
