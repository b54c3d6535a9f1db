// The first-LO synthesizer on the board: bring-up frames, tuning, the sweep with the processor
// board's timers, reference and calibration operations, self test and the board variant.
#include "DrvModule/procboard.h"
#include "DrvModule/synth/synthboard.h"

namespace syntest {
namespace {

using modtest::ImageBuilder;
using modtest::Payload;
using Strings = std::vector<std::string>;

// Up builds a synthesizer on the unit and runs its bring-up, so tests start from a tuned 98.5 MHz.
// The caller owns the returned module and has to delete it while the unit it was made on still
// exists.
class Synth : public SynthBoard {
 protected:
  CSynRfc1* Up(SynUnit* u, const std::vector<uint8_t>* img = nullptr) {
    auto* m = Make<CSynRfc1>(u, 213, img, 72048315, 0);
    m->Init();
    return m;
  }
};

// Formats the low bytes of v, most significant first, in the same spacing as the recorded frames,
// so that expected frames can be built from computed words.
std::string Hex(uint64_t v, int bytes) {
  std::string s;
  char b[4];
  for (int i = bytes - 1; i >= 0; i--) {
    snprintf(b, sizeof b, i == bytes - 1 ? "%02X" : " %02X", unsigned((v >> (8 * i)) & 0xFF));
    s += b;
  }
  return s;
}

TEST_F(Synth, BringUpFramesAndTuneTo98_5MHz) {
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    uint64_t t0 = NowUs();
    auto* m = Make<CSynRfc1>(u.get(), 213, nullptr, 72048315, 0);
    EXPECT_STREQ(m->GetModuleName(), "SYNTHESIZER");
    EXPECT_EQ(m->Init(), 1);  // a full retune
    // The three terms are the waits bring-up has to contain; finishing sooner would mean that one
    // of them was skipped.
    EXPECT_GE(NowUs() - t0, 400000u + 3000u + 1000u);
    EXPECT_EQ(Trace(syn, 208),
              (Strings{"1: 00 80 04 00", "4: 00 07", "4: FF 07", "4: 00 07", "4: 00 00 0F", "4: 80 17 00",
                       "4: 00 00 00 00 01", "4: 00 10 0F 03", "4: 02 00 06", "4: 00 20 00 05",
                       "4: 00 00 00 00 04", "4: 00 40 00 00 0D", "4: 41 5C 0E", "2: 00 07", "2: FF 07",
                       "2: 00 07", "2: 00 00 0F", "2: 80 17 00", "2: 00 00 00 00 01", "2: 00 00 25 03",
                       "2: 02 02 06", "2: 00 20 00 05", "2: 00 00 00 00 04", "0: 80 00", "0: 80 08",
                       "6: 00 00 17 01", "6: 00 00 00 0F", "0: 80 08", "3: 00 A0",
                       // 98.5 MHz: row 53, F = 610.787879 MHz, N = 21.9087137, class 1
                       "4: 00 14 E8 05", "4: A1 75 E8 A1 04", "4: 00 10 0E 03"}));
    EXPECT_LE(syn.Frames()[0].clock, 1100000u);
    EXPECT_EQ(m->GetRowIndex(), 53);
    EXPECT_NEAR(m->GetF(), 610787878.79, 0.01);
    EXPECT_NEAR(m->GetN(), 21.9087137, 1e-7);
    EXPECT_EQ(m->GetSettleClass(), 1);
    EXPECT_EQ(m->GetDepend(), CSynRfc1::kDepWarmUp);
    EXPECT_EQ(m->GetControlWord(), 0x8008);
    EXPECT_EQ(m->GetLO2Word(), 0x00A0);
    // The sweep Syncon as the board holds it.
    EXPECT_EQ(syn.SynconReg(4, 5), 0x14E8u);
    // The 48-bit divider word 0x14E8A175E8A1 is split over two registers: register 5 takes the
    // upper 16 bits and register 4 the lower 32.
    EXPECT_EQ(syn.SynconReg(4, 4), 0xA175E8A1u);
    EXPECT_EQ(syn.SynconReg(4, 3), 0x100Eu);
    EXPECT_EQ(syn.SynconReg(4, 14), 0x415Cu);
    EXPECT_EQ(syn.SynconReg(2, 3), 0x25u);
    EXPECT_EQ(syn.Last(0), 0x8008u);
    EXPECT_EQ(syn.Last(3), 0x00A0u);
    delete m;
  }));
}

TEST_F(Synth, TuneTo3_6GHzAndLimits) {
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Up(u.get());
    syn.Clear();
    EXPECT_EQ(m->SetFrequency(3600000000u), 1);
    EXPECT_EQ(m->GetRowIndex(), 1526);
    // LO 8229.4 MHz on row 1526 gives X = 4005.4 MHz and F = 4005.4 * 2 * 6 / (8 * 5 * 2) = 600.81
    // MHz, hence N = 640 / 39.19 = 16.33.
    EXPECT_NEAR(m->GetF(), 600810000.0, 0.001);
    EXPECT_NEAR(m->GetN(), 16.3306966, 1e-7);
    uint64_t n = SynDividerWord(m->GetN());
    EXPECT_EQ(Trace(syn, 208), (Strings{"4: " + Hex(n >> 32, 3) + " 05", "4: " + Hex(n & 0xFFFFFFFF, 4) + " 04",
                                        "4: 00 10 0F 03"}));
    syn.Clear();
    // Refusals answer 0 and send no frames, which the empty trace below confirms. The second value
    // would pass as 98.5 MHz if the 64-bit argument were cut to 32 bits before the limit check.
    EXPECT_EQ(m->SetFrequency(3600000001u), 0);
    EXPECT_EQ(m->SetFrequency((uint64_t(1) << 32) + 98500000), 0);  // not the low 32 bits
    m->SetHFLimit(0);
    EXPECT_EQ(m->SetFrequency(0), 0);
    EXPECT_TRUE(syn.Frames().empty());
    uint32_t out = 7;
    m->SetVUHFLimit(3600000000u);
    // The answer is the next band limit above the given frequency: 3.6 GHz from 100 MHz, 26.5 GHz
    // from 4 GHz, and 0 for a zero input. The output starts at 7 to show that the call writes it.
    EXPECT_EQ(m->Get_Next_SweepLimit(100000000, &out), 3600000000u);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(m->Get_Next_SweepLimit(4000000000u, &out), 26500000000ull);
    EXPECT_EQ(m->Get_Next_SweepLimit(0, &out), 0u);
    // Gain and noise answers of the synthesizer.
    long g = 5;
    EXPECT_EQ(m->GetModuleGain_FromFreq(&g, 1), 0);
    EXPECT_EQ(g, 0);
    EXPECT_EQ(m->GetFrefInt(), 128000000u);
    delete m;
  }));
}

TEST_F(Synth, SweepWithTheBoardTimers) {
  ASSERT_TRUE(RunT([&] {
    TestSweepTimer st;
    st.Config();
    auto u = MakeUnit();
    auto* m = Up(u.get());
    m->SetSweepTimer(&st);
    // Same frequency: the sweep path with no steps, only the divider written again.
    syn.Clear();
    // SetFrequency answers 0 for a swept retune and 1 for a full one. With N unchanged there are
    // no steps, so the timer must stay unused.
    EXPECT_EQ(m->SetFrequency(98500000), 0);
    EXPECT_EQ(st.starts, 0);
    EXPECT_EQ(Trace(syn, 208), (Strings{"4: 00 14 E8 05", "4: A1 75 E8 A1 04"}));

    // 98.0 MHz stays on row 53: the divider sweeps down.
    double prevN = m->GetN();
    syn.Clear();
    uint64_t t0 = NowUs();
    EXPECT_EQ(m->SetFrequency(98000000), 0);
    double N = m->GetN();
    EXPECT_LT(N, prevN);
    double Fm = m->GetF();
    // S is the change of N when F moves by 10 kHz, the difference of 640e6 / (640e6 - F) at the
    // two points. Going to 98.0 MHz, N falls from 21.9087 to 21.4634 and S is about 0.0072, which
    // makes 61 whole steps and a timer count of 62.
    double S = (10000.0 * 640e6 / ((640e6 - Fm) - 10000.0)) / (640e6 - Fm);
    int64_t steps = int64_t((prevN - N) / S);
    ASSERT_GT(steps, 0);
    EXPECT_EQ(st.starts, 1);
    EXPECT_EQ(st.lastCount, uint32_t(steps + 1));
    EXPECT_EQ(devices::gptimers::Fired(1), 1u);
    // 2.0625 MHz pulses at a 16.5 MHz time base: 8 ticks per step.
    EXPECT_EQ(devices::gptimers::LastSpan(1), uint64_t(steps + 1) * 8);
    // 62 pulses at 2.0625 MHz last about 30 us; the bound of a third of a microsecond per pulse,
    // 20 us here, leaves room below that.
    EXPECT_GE(NowUs() - t0, uint64_t(steps + 1) / 3);
    uint32_t shift;
    // The whole distance is spread over the pulses the timer counts, steps + 1, not over the
    // steps.
    uint32_t inc = SynIncrement((prevN - N) / double(steps + 1), &shift);
    uint32_t r13 = 0x00400000u | (shift << 24);
    uint64_t n = SynDividerWord(N);
    // The order matters: direction, shift and increment are in place before bit 0x100000 of
    // register 13 is set for the sweep. The bit is cleared again before the exact divider is
    // written, so the rounding of the increment does not stay in the final frequency.
    EXPECT_EQ(Trace(syn, 208),
              (Strings{"4: 00 00 0E 03" /* down */, "4: " + Hex(r13, 4) + " 0D", "4: " + Hex(inc, 4) + " 01",
                       "4: " + Hex(r13 | 0x100000, 4) + " 0D", "4: " + Hex(r13, 4) + " 0D",
                       "4: " + Hex(n >> 32, 3) + " 05", "4: " + Hex(n & 0xFFFFFFFF, 4) + " 04"}));
    EXPECT_EQ(m->GetSweepTimeouts(), 0);

    // A timer that never ends the sweep: the wait is bounded, the timer stopped and the
    // synthesizer retuned in one step.
    TestSweepTimer::Unmask(false);
    syn.Clear();
    // The stop count is taken beforehand because the earlier sweep has used the same timer; the
    // check below asks for at least two further stops.
    int stops = st.stops;
    EXPECT_EQ(m->SetFrequency(98500000), 1);
    EXPECT_EQ(m->GetSweepTimeouts(), 1);
    EXPECT_GE(st.stops, stops + 2);
    EXPECT_EQ(m->GetSynReg(13) & 0x100000, 0u);
    EXPECT_EQ(syn.FramesAt(4).back().Hex(), "A1 75 E8 A1 04");
    delete m;
  }));
}

// The processor board's own sweep timer (timers 1, 3 and 4, "IntTimer4") ends the sweep.
TEST_F(Synth, SweepWithTheProcessorBoardsTimer) {
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    MODULEDATA_IDENT_TYPE id = Ident(85193024, 0);
    std::unique_ptr<CModProcKZ720> p(static_cast<CModProcKZ720*>(
        CModProcKZ720::CreateModule(u.get(), BUS_I2C, CEEProm::EEPROM_NONE, 0, &id)));
    p->Init();
    auto* m = Up(u.get());
    m->SetSweepTimer(p->GetSweepTimer());
    // Taken as a base because the check is on the increase: one firing for each completed sweep.
    uint32_t fired = devices::gptimers::Fired(1);
    EXPECT_EQ(m->SetFrequency(98000000), 0);
    EXPECT_EQ(devices::gptimers::Fired(1), fired + 1);
    EXPECT_EQ(m->SetFrequency(98500000), 0);
    EXPECT_EQ(devices::gptimers::Fired(1), fired + 2);
    EXPECT_EQ(syn.FramesAt(4).back().Hex(), "A1 75 E8 A1 04");
    // Its interrupt masked, the timer never reports: the wait ends on its bound.
    TestSweepTimer::Unmask(false);
    uint64_t t0 = NowUs();
    EXPECT_EQ(m->SetFrequency(98000000), 1);
    EXPECT_EQ(m->GetSweepTimeouts(), 1);
    EXPECT_LT(NowUs() - t0, 100000u);
    EXPECT_EQ(m->GetSynReg(13) & 0x100000, 0u);
    // A report left over from a wait that gave up does not end the next sweep early.
    TestSweepTimer::Unmask(true);
    // The signal is queued to the calling process, the one that waits in SetFrequency. If the wait
    // took it for its own report, the sweep would be cut off before timer 1 fired, and the firing
    // count below would not rise.
    os::send(new CTimerSignal(3), os::current_process());
    fired = devices::gptimers::Fired(1);
    EXPECT_EQ(m->SetFrequency(98500000), 0);
    EXPECT_EQ(devices::gptimers::Fired(1), fired + 1);
    EXPECT_EQ(m->GetSweepTimeouts(), 1);
    // A selection list starts with the number of entries, then the signal numbers. The poll with
    // zero timeout shows that neither the leftover report nor the sweep's own is still queued.
    static const os::SigSel sel[] = {1, 0x320000};
    EXPECT_EQ(os::receive_w_tmo(0, sel), nullptr);
    delete m;
  }));
}

// The driver's retune order over the receive range: converter, synthesizer, settling. Both
// modules take the same row, the loop stays near 600 MHz, sweeps and full retunes alternate.
TEST_F(Synth, RetuneAcrossTheRange) {
  ASSERT_TRUE(RunT([&] {
    TestSweepTimer st;
    st.Config();
    auto u = MakeUnit();
    std::unique_ptr<CSynRfc2> rfc(Make<CSynRfc2>(u.get(), 199, nullptr));
    rfc->Init();
    std::unique_ptr<CSynRfc1> m(Up(u.get()));
    m->SetSweepTimer(&st);
    int full = 0, swept = 0;
    for (uint32_t f = 20000000; f <= 3600000000u; f += 7300000) {
      // The step of 250 kHz mostly stays on a row and can sweep, while the 7.3 MHz step often
      // changes the row and forces a full retune. The highest frequency tried is 3597.25 MHz,
      // still below the 3.6 GHz limit.
      for (uint32_t g : {f, f + 250000}) {
        EXPECT_EQ(rfc->SetFrequency(g), 0);
        int32_t r = m->SetFrequency(g);
        (r == 1 ? full : swept)++;
        rfc->StartSettling();
        rfc->WaitForSettling();
        ASSERT_EQ(rfc->GetRowIndex(), m->GetRowIndex()) << g;
        ASSERT_NEAR(m->GetF(), 600e6, 25e6) << g;
        ASSERT_GT(m->GetN(), 10.0);
      }
    }
    EXPECT_GT(full, 100);
    EXPECT_GT(swept, 100);
    EXPECT_EQ(m->GetSweepTimeouts(), 0);
    // Equal counts mean that each sweep timer started also ran to its end.
    EXPECT_EQ(uint32_t(st.starts), devices::gptimers::Fired(1));
  }));
}

// Modes 0 and 1 divide the LO by four, less half the DRO offset of a row with an LO2 word;
// the LO mode tunes LOs directly without that offset.
TEST_F(Synth, ModesZeroAndOneAndTheLOMode) {
  ASSERT_TRUE(RunT([&] {
    // The set is installed before the module comes up, so that bring-up already tunes from these
    // tables.
    CSynRfc::InstallModeTables(syntab::kNeuQmr07);
    auto u = MakeUnit();
    std::unique_ptr<CSynRfc1> m(Up(u.get()));
    syn.Clear();
    EXPECT_EQ(m->SetMode(0), 0);
    EXPECT_EQ(Trace(syn, 208), (Strings{"0: 88 08"}));
    // LO 8100 MHz: row 4 of the mode-0 table (8038.6 MHz, LO2 word 5, prescaler 4, K 1, ratio 15).
    EXPECT_EQ(m->SetFrequency(8100000000ull - 4629400000ull), 1);
    EXPECT_EQ(m->GetRowIndex(), 4);
    // The row's LO2 word 5 takes off half of 96 / 5 MHz, 9.6 MHz. F is then (8100 - 9.6) / 4 * 2 /
    // 120 = 33.71 MHz. In this mode N is 640 MHz over F itself, about 18.99, not over the
    // difference to 640 MHz.
    double F = ((8100e6 - 96e6 / 5 * 0.5) * 0.25) * 2 * 1 / (4 * 15.0 * 2);
    EXPECT_NEAR(m->GetF(), F, 1e-3);
    EXPECT_NEAR(m->GetN(), 640e6 / F, 1e-9);
    EXPECT_EQ(m->GetLO2Word(), 0x00C5);
    EXPECT_EQ(m->GetDepend() & CSynRfc1::kDepDRO, CSynRfc1::kDepDRO);
    // The LO mode: table of mode 1, no DRO offset, the LO2 left as it is.
    m->Set_LO_Mode(true);
    EXPECT_EQ(m->GetMode(), 1);
    EXPECT_EQ(m->GetControlWord() & 0x0800, 0);
    syn.Clear();
    EXPECT_EQ(m->SetLO1(8100000000ull), 1);
    const SYNTAB_ROW* r = m->GetRow();
    ASSERT_NE(r, nullptr);
    // The same LO without the 9.6 MHz correction. The values come from the row the module picked,
    // and N is again formed from 640 MHz less F.
    F = (8100e6 * 0.25) * 2 * r->w[5] / (r->w[0] * r->m_lfRatio * r->w[9]);
    EXPECT_NEAR(m->GetF(), F, 1e-3);
    EXPECT_NEAR(m->GetN(), 640e6 / (640e6 - F), 1e-9);
    EXPECT_TRUE(syn.FramesAt(3).empty());
    m->SetMode(0);  // remembered for the end of the LO mode
    EXPECT_EQ(m->GetMode(), 1);
    m->Set_LO_Mode(false);
    EXPECT_EQ(m->GetMode(), 0);
    EXPECT_EQ(m->GetControlWord() & 0x0800, 0x0800);
  }));
}

// A sweep needs a timer to end it. With none set, even a retune to the present frequency takes the
// full path and answers 1.
TEST_F(Synth, WithoutSweepTimerEveryRetuneIsFull) {
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Up(u.get());
    EXPECT_EQ(m->SetFrequency(98500000), 1);
    EXPECT_EQ(m->SetFrequency(98000000), 1);
    delete m;
  }));
}

TEST_F(Synth, ReferenceCombsAndLO2) {
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Up(u.get());
    syn.Clear();
    uint64_t t0 = NowUs();
    // The internal reference is already selected, so this must cost neither a frame nor the
    // settling time. The change to the external one clears bit 0x0008 and waits at least 400 ms.
    m->SetRef(1);
    EXPECT_TRUE(syn.Frames().empty());
    EXPECT_LT(NowUs() - t0, 1000u);
    m->SetRef(0);
    EXPECT_EQ(Trace(syn, 208), (Strings{"0: 80 00"}));
    EXPECT_GE(NowUs() - t0, 400000u);
    EXPECT_EQ(m->GetDepend() & CSynRfc1::kDepExtRef, CSynRfc1::kDepExtRef);
    m->SetRefExt(0);
    EXPECT_EQ(m->GetDepend() & CSynRfc1::kDepExtRef, 0u);

    syn.Clear();
    m->SetFineComb(0);
    m->SetFineComb(3);
    // Indexes outside the range are refused before anything is sent; the trace below holds frames
    // of the combs 0 and 3 alone.
    EXPECT_EQ(m->SetFineComb(10), -1);
    EXPECT_EQ(m->SetFineComb(-1), -1);
    EXPECT_EQ(Trace(syn, 208), (Strings{"6: 00 00 17 01", "6: 00 00 00 0F", "0: 80 08", "6: 00 00 1F 01",
                                        "6: 00 00 00 0F", "6: 00 00 0A 02", "11: 02 7F", "0: C0 08"}));
    syn.Clear();
    m->SetCal128(2);
    EXPECT_EQ(m->GetControlWord() & 0x0300, 0x0300);
    EXPECT_EQ(m->GetDepend() & CSynRfc1::kDepCal128, CSynRfc1::kDepCal128);
    m->SetCal128(0);
    m->Set_640MHz_Output(true);
    EXPECT_EQ(m->GetControlWord() & 0x1000, 0x1000);

    syn.Clear();
    EXPECT_EQ(m->SetCalOCXOVal(-1), -1);
    // Values above the 12-bit range are held at 4095, while a negative one is refused. The frame
    // carries the value shifted up by 12 bits over the second converter's 1024: 0xFFF400.
    m->SetCalOCXOVal(5000);
    EXPECT_EQ(m->GetOCXOValue(), 4095);
    EXPECT_EQ(syn.OcxoDac(), 4095);
    EXPECT_EQ(syn.SecondDac(), 1024);
    EXPECT_EQ(Trace(syn, 208), (Strings{"1: 00 FF F4 00"}));

    syn.Clear();
    m->Enable_LO2(true);
    EXPECT_TRUE(syn.Frames().empty());
    // The row value goes into the low bits and bits 5 to 7 change from 101 to 110, so 0x00A0
    // becomes 0x00C5.
    m->SetDRO(true, 5);
    EXPECT_EQ(Trace(syn, 208), (Strings{"3: 00 C5"}));
    EXPECT_EQ(m->GetDepend() & CSynRfc1::kDepDRO, CSynRfc1::kDepDRO);
    m->Enable_LO2(false);
    EXPECT_EQ(m->GetLO2Word(), 0x0045);  // bits 5..7 to 010, the rest kept
    EXPECT_FALSE(m->IsLO2On());
    long lo, hi;
    m->GetCurrentLimits(20, &lo, &hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 5000);
    m->Enable_LO3(true);
    EXPECT_EQ(m->GetLO2Word(), 0x0145);
    delete m;
  }));
}

// Builds an EEPROM image with two differing OCXO values, 2100 in block 17002 and 2222 in block
// 18095, so a test can tell which one was taken. The optional limits are raw counts, the same pair
// for each of 25 records.
std::vector<uint8_t> SynImage(bool withLimits, uint16_t lo = 100, uint16_t hi = 1000) {
  ImageBuilder b(72048315, 0);
  Payload ocxo;
  ocxo.pad(8).u16(2100);
  b.Block(17002, ocxo.b);
  Payload cal;
  cal.u16(2222).u16(CModuleData::Date2Bin(2004, 3, 9));
  b.Block(18095, cal.b);
  if (withLimits) {
    Payload p;
    p.pad(8);
    for (int r = 0; r < 25; r++) p.u16(lo).u16(hi).pad(4);
    b.Block(17000, p.b);
  }
  b.End();
  return b.bytes;
}

TEST_F(Synth, OCXOCalibrationFromAndToTheEEPROM) {
  auto img = SynImage(false);
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Up(u.get(), &img);
    // The calibration block wins over the 2100 of block 17002.
    EXPECT_EQ(m->GetOCXOValue(), 2222);
    EXPECT_EQ(syn.FramesAt(1)[0].Hex(), Hex((2222u << 12) | 1024, 4));
    m->SetCalOCXOVal(3000);
    EXPECT_EQ(m->SetCalOCXOStore(2003, 7, 15), 0);
    long v, y, mo, d;
    m->GetCalOCXOValues(&v, &y, &mo, &d);
    EXPECT_EQ(v, 3000);
    // The value follows the new setting, but the date reported is still the one read at bring-up;
    // the new date is found in the device after reading it again.
    EXPECT_EQ(y, 2004);
    EXPECT_EQ(mo, 3);
    EXPECT_EQ(d, 9);
    auto* dev = u->ee->Find(&u->spi, 213);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(m->ReadModuleData(), 0);
    MODULEDATA_BLOCK_UNION* b;
    ASSERT_GE(m->ParseModuleData(18095, 0, &b), 0);
    EXPECT_EQ(moddata::Get16(b->Bytes() + 8), 3000);
    // The date word for 2003-07-15 holds the year from 1980 in the top 7 bits, then 4 bits of
    // month and 5 of day: 23, 7 and 15 make 0x2EEF.
    EXPECT_EQ(moddata::Get16(b->Bytes() + 10), 0x2EEF);
    delete m;
  }));
}

TEST_F(Synth, SelfTestAndWarmUp) {
  auto img = SynImage(true, 100, 1000);  // 400 .. 4000 mV
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Up(u.get(), &img);
    ASSERT_EQ(m->GetTestpointCount(), 20);
    EXPECT_STREQ(m->GetTestpoint(int32_t(18))->GetName(), "UTUNE600");
    EXPECT_EQ(m->GetUtune600Lower(), 400);
    EXPECT_EQ(m->GetUtune600Upper(), 4000);
    CTestpoint* ld = m->GetTestpoint(int32_t(7));
    EXPECT_EQ(ld->m_aDepends[0].m_nLower, 4000);
    EXPECT_EQ(ld->m_aDepends[0].m_nUpper, 4096);
    EXPECT_EQ(ld->GetPrecondCount(), 1);
    EXPECT_EQ(m->GetTestpoint(int32_t(1))->m_aDepends[0].m_nMask, CSynRfc1::kDepCal128);

    syn.Clear();
    uint64_t t0 = NowUs();
    syn.Adc().SetReading(0, 250);
    EXPECT_EQ(m->MeasureTestpoint(3), 1000);
    EXPECT_GE(NowUs() - t0, 200u);
    // The low three bits of the control word select the point: 3 for the measurement, then 4 in
    // advance for the next one. That is why point 4 afterwards needs no 200 us wait.
    EXPECT_EQ(Trace(syn, 208), (Strings{"0: 80 0B", "0: 80 0C"}));
    EXPECT_EQ(syn.Adc().LastChannel(), 0);
    syn.Clear();
    t0 = NowUs();
    m->MeasureTestpoint(4);
    EXPECT_LT(NowUs() - t0, 200u);
    EXPECT_EQ(Trace(syn, 208), (Strings{"0: 80 0C", "0: 80 0D"}));
    syn.Clear();
    m->MeasureTestpoint(18);
    EXPECT_TRUE(syn.Frames().empty());
    EXPECT_EQ(syn.Adc().LastChannel(), 4);
    syn.Adc().SetReading(1, 800);
    m->MeasureTestpoint(15);
    EXPECT_EQ(m->GetTemperature(), 47);
    syn.Adc().SetReading(1, 681);  // 2724 mV
    m->MeasureTestpoint(13);
    EXPECT_EQ(m->GetOCXOTemperature(), 0);

    // TEMP128 at 4040 mV: inside the warm-up limits, above the block limit afterwards.
    CTestpoint* t128 = m->GetTestpoint(int32_t(13));
    syn.Adc().SetReading(1, 1010);
    // CheckTestpoint returns null for a pass and the test point itself for a failure. 1010 counts
    // are 4040 mV, above the block's 4000 mV, so passing here depends on the warm-up flag handed
    // in.
    EXPECT_EQ(t128->CheckTestpoint(m->GetDepend()), nullptr);
    EXPECT_FALSE(m->IsWarmedUp());
    // The delays of 99 s and then 2 s bracket the end of the warm-up; the same reading is judged
    // by the block limit after it.
    os::delay(99000);
    t128->CheckTestpoint(m->GetDepend());
    EXPECT_FALSE(m->IsWarmedUp());
    os::delay(2000);
    t128->CheckTestpoint(m->GetDepend());
    EXPECT_TRUE(m->IsWarmedUp());
    EXPECT_EQ(m->GetDepend() & CSynRfc1::kDepWarmUp, 0u);
    EXPECT_EQ(t128->CheckTestpoint(m->GetDepend()), t128);
    EXPECT_EQ(t128->GetRangeState(), 2);
    EXPECT_EQ(m->GetModuleError().m_nCode, 41);

    // A failing reference with the external reference selected: check the reference; a
    // defective TEMP wins.
    m->SetRef(0);
    // 10 counts are 40 mV, below the lower limit of 400 mV.
    syn.Adc().SetReading(0, 10);  // REFLEV 40 mV
    EXPECT_EQ(m->GetTestpoint(int32_t(0))->CheckTestpoint(m->GetDepend()), m->GetTestpoint(int32_t(0)));
    MODULE_ERROR_TYPE e = m->GetModuleError();
    EXPECT_EQ(e.m_nType, 59);
    EXPECT_EQ(e.m_nCode, 46);
    syn.Adc().SetReading(1, 1010);
    m->GetTestpoint(int32_t(15))->CheckTestpoint(m->GetDepend());
    e = m->GetModuleError();
    EXPECT_EQ(e.m_nType, 60);
    EXPECT_EQ(e.m_nCode, 41);
    delete m;
  }));
}

TEST_F(Synth, BoardVariantSplitOCXO) {
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    auto* m = Make<CSynRfc1TRVM>(u.get(), 213, nullptr, 72048346, 800);
    m->Init();
    EXPECT_FALSE(m->BaseOCXOPath());
    EXPECT_EQ(syn.FramesAt(12).size(), 10u);
    EXPECT_EQ(syn.FramesAt(12)[6].Hex(), "00 E0 65 03");
    EXPECT_TRUE(syn.FramesAt(2).empty());
    m->SetAD5324(0, 0);
    struct {
      int32_t v;
      uint16_t c, f;
      const char* coarse;
      const char* fine;
    } cases[] = {{3000, 0, 3000, "70 00", "AB B8"}, {4000, 122, 2048, "70 7A", "A8 00"},
                 {4010, 122, 2058, "70 7A", "A8 0A"}};
    // The total is 16 * coarse + fine: 16 * 122 + 2048 = 4000. The cases build on each other,
    // since 4010 keeps the coarse 122 of the case before and moves just the fine part to 2058.
    for (auto& c : cases) {
      syn.Clear();
      m->SetCalOCXOVal(c.v);
      EXPECT_EQ(m->GetCoarse(), c.c);
      EXPECT_EQ(m->GetFine(), c.f);
      ASSERT_EQ(syn.FramesAt(9).size(), 2u);
      EXPECT_EQ(syn.FramesAt(9)[0].Hex(), c.coarse);
      EXPECT_EQ(syn.FramesAt(9)[1].Hex(), c.fine);
    }
    // Coarse 122 alone stands for 1952, more than the 100 asked for next, so both parts go back to
    // zero first.
    m->SetAD5324(0, 0);
    m->SetCalOCXOVal(100);
    EXPECT_EQ(m->GetCoarse(), 0);
    EXPECT_EQ(m->GetFine(), 100);
    EXPECT_EQ(m->SetCalOCXOVal(-5), -1);
    delete m;
  }));
  ASSERT_TRUE(RunT([&] {
    auto u = MakeUnit();
    // Index 799 is the last to keep the base path; the split used above is in force at 800.
    auto* m = Make<CSynRfc1TRVM>(u.get(), 213, nullptr, 72048346, 799);
    m->Init();
    EXPECT_TRUE(m->BaseOCXOPath());
    delete m;
  }));
}

}  // namespace
}  // namespace syntest
