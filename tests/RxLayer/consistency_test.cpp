// The receiver's consistency rules as the data container applies them to a session's change
// set: a table of receiver states, change sets and the error record each earns. A refused set
// leaves the container as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "database/datatypes/mempacked.h"
#include "rxfixture.h"

namespace {

using rxtest::RxTest;

// What a case finds in the container before its change set arrives. The constants below initialise
// it by position and leave the tail to these defaults, so a new member belongs at the end.
struct Live {
  // 0, 1, 2 and 3 go with the cases named static, self test, scan and scan dwell.
  int16_t rxState = 0;
  // Tells the scans apart while rxState is 2: 0 periodic measurement, 1 memory, 2 frequency, 3
  // panorama, 5 wideband memory scan.
  int16_t scanMode = 0;
  // Reaches the container as m_nNumber4 of module 4. RDS and the audio filter mode are refused at
  // 202, and RDS is accepted at 203.
  uint16_t mainboardIndex = 203;
  // The clock as published: local date, time, zone, and the clock-start selection.
  int16_t date[3] = {2024, 5, 1};
  int16_t time[3] = {12, 0, 0};
  // Hours and minutes ahead of UTC. Both carry the sign, so -12:59 is entered as -12 and -59.
  int16_t zone[2] = {0, 0};
  // With 1, the external start, the clock takes the second before the one that was set.
  int16_t clockStart = 0;
};

// One row of the table: the state to set up, the changes to commit on top of it and the error
// expected back, kOk if the set is to be accepted.
struct Case {
  const char* name;
  Live live;
  // Called with the change set to fill; what it leaves alone is judged by the live values.
  std::function<void(CParameter&)> fill;
  CError want;
};

// Only modulation, bandwidth in hertz and AFC vary, the values the record rules are tested on. AFC
// is off unless asked for, so a bandwidth case can't fail on the AFC rule instead.
CMemPacked Record(int16_t mod, int32_t bw, int16_t afc = 0) {
  return CMemPacked(CMemPackedBase(100000000, mod, bw, 0, false, afc, 10, 0, 0));
}

// Each pair is output, then input. {3, 1} and {3, 7} give output 3 two inputs, which is refused,
// while {3, 1} and {4, 1} share one input between two outputs, which is allowed.
DB_XY_MATRIX Matrix(std::initializer_list<std::pair<unsigned, unsigned>> cells) {
  DB_XY_MATRIX m;
  for (auto [o, i] : cells) m.Set(o, i, 1);
  return m;
}

// A default CError stands for no error.
constexpr CError kOk;
// Type 34 is what a clash with the receiver's state or with another setting earns; the code names
// the rule that was broken.
CError Conflict(int32_t code) { return CError(34, code, 0); }
const CError kRange(35, 0, 0);
// The same record the bandwidth converters give for a width that is not in their table.
const CError kNotInstalled(35, 7, 0);

const Live kStatic;
const Live kTest{1, 0};
const Live kScanCW{2, 0};
const Live kMScan{2, 1};
const Live kFScan{2, 2};
const Live kPScan{2, 3};
const Live kWBMScan{2, 5};
// Dwelling is a receiver state of its own; the scan mode stays that of the frequency scan.
const Live kDwell{3, 2};
const Live kOldMainboard{0, 0, 202};
// Local 00:30 on 1970-01-01 at +1 is 23:30 UTC on the day before, so the present time already lies
// before the clock's start. A set is refused here only if it really sets the time.
const Live kNewYear1970{0, 0, 203, {1970, 1, 1}, {0, 30, 0}, {1, 0}};
// Setting 1970-01-01 00:00:00 here would start the clock at 23:59:59 of 1969, so one second later
// is the first time accepted.
const Live kExternalStart{0, 0, 203, {2024, 5, 1}, {12, 0, 0}, {0, 0}, 1};
// Differs from kRange in the code: the date and time are valid, but lie before 1970-01-01 UTC.
const CError kTooLow(35, 2, 0);

// The index picks the part: 0 year, 1 month, 2 day.
void Date(CParameter& p, int16_t y, int16_t m, int16_t d) {
  p.setRtcDate(y, 0);
  p.setRtcDate(m, 1);
  p.setRtcDate(d, 2);
}
// The index picks hour, minute or second. By the cases below, the second completes a time: an hour
// alone is not checked against 1970, while a second with a new zone is.
void Time(CParameter& p, int16_t h, int16_t m, int16_t s) {
  p.setRtcTime(h, 0);
  p.setRtcTime(m, 1);
  p.setRtcTime(s, 2);
}

// Must stay below the constants it copies, as objects of one source file are initialised from top
// to bottom. The cases don't build on each other, because the test resets the values they depend
// on before each one. Several lean on that reset: USB alone is refused because the live bandwidth
// is 120 kHz, and a panorama stop of 80 MHz because the live start is 85 MHz.
const std::vector<Case> kCases = {
    // state rules
    {"static: initiate with manual gain", kStatic, [](CParameter& p) { p.setInitiate(1); p.setGainToggle(1); },
     Conflict(9)},
    {"static: initiate with manual gain in replay", kStatic,
     [](CParameter& p) { p.setInitiate(1); p.setGainToggle(1); p.setXScanMode(6); }, kOk},
    {"self test: frequency", kTest, [](CParameter& p) { p.setFrequency(100000000); }, Conflict(16)},
    {"self test: attenuation", kTest, [](CParameter& p) { p.setAtt(10, true); }, Conflict(16)},
    {"self test: volume only", kTest, [](CParameter& p) { p.setVolume(20); }, kOk},
    {"periodic measurement: manual gain", kScanCW, [](CParameter& p) { p.setGainToggle(1); }, Conflict(12)},
    {"periodic measurement: measure time", kScanCW, [](CParameter& p) { p.setGlobalMeasureTime(1000, true); },
     Conflict(12)},
    {"frequency scan: manual gain", kFScan, [](CParameter& p) { p.setGainToggle(1); }, Conflict(8)},
    {"frequency scan: self test", kFScan, [](CParameter& p) { p.setTest(1); }, Conflict(8)},
    {"frequency scan: exchange with the receiver", kFScan,
     [](CParameter& p) { p.setChannelFunction(MEMFCT_S(2, 5, -1)); }, Conflict(8)},
    {"frequency scan: copy into the receiver", kFScan,
     [](CParameter& p) { p.setChannelFunction(MEMFCT_S(4, 5, -1)); }, Conflict(8)},
    {"frequency scan: frequency", kFScan, [](CParameter& p) { p.setFrequency(100000000); }, Conflict(8)},
    {"frequency scan: dwell time", kFScan, [](CParameter& p) { p.setFScanTDwell(CPar<int16_t>(100, 0)); },
     Conflict(8)},
    {"frequency scan: bandwidth passes", kFScan, [](CParameter& p) { p.setBandwidth(9); }, kOk},
    {"memory scan: bandwidth", kMScan, [](CParameter& p) { p.setBandwidth(9); }, Conflict(10)},
    {"memory scan: squelch from memory", kMScan, [](CParameter& p) { p.setThreshold(20); }, Conflict(10)},
    {"memory scan: cycle count", kMScan, [](CParameter& p) { p.setMScanCycleCount(CPar<int16_t>(3, 0)); },
     Conflict(8)},
    {"panorama scan: synthesizer mode", kPScan, [](CParameter& p) { p.setSynthMode(1); }, Conflict(8)},
    {"wideband memory scan: AFC (the state rule first)", kWBMScan, [](CParameter& p) { p.setAfc(1); },
     Conflict(106)},
    {"scan dwell: measure mode", kDwell, [](CParameter& p) { p.setMeasMode(1); }, Conflict(8)},
    {"scan dwell: frequency scan count", kDwell, [](CParameter& p) { p.setFScanCycleCount(CPar<int16_t>(2, 0)); },
     Conflict(8)},
    // crosspoint
    {"crosspoint: an output with two inputs", kStatic,
     [](CParameter& p) { p.setCrosspointSwitch(Matrix({{3, 1}, {3, 7}})); }, Conflict(104)},
    {"crosspoint: one input per output, one output unused", kStatic,
     [](CParameter& p) { p.setCrosspointSwitch(Matrix({{3, 1}, {4, 1}})); }, kOk},
    // bandwidth and demodulation
    {"bandwidth not in the table", kStatic, [](CParameter& p) { p.setBandwidthVal(12500); }, kNotInstalled},
    {"ISB with 1500 Hz", kStatic, [](CParameter& p) { p.setDemodulation(5); p.setBandwidthVal(1500); }, kOk},
    {"ISB with 600 Hz", kStatic, [](CParameter& p) { p.setDemodulation(5); p.setBandwidthVal(600); }, Conflict(103)},
    {"CW with exactly 9000 Hz", kStatic, [](CParameter& p) { p.setDemodulation(6); p.setBandwidthVal(9000); }, kOk},
    {"CW with 12 kHz as selection", kStatic, [](CParameter& p) { p.setDemodulation(6); p.setBandwidth(7); },
     Conflict(14)},
    {"USB with the live 120 kHz", kStatic, [](CParameter& p) { p.setDemodulation(7); }, Conflict(13)},
    {"LSB with 9000 Hz", kStatic, [](CParameter& p) { p.setDemodulation(8); p.setBandwidthVal(9000); }, kOk},
    {"AFC with LSB", kStatic,
     [](CParameter& p) { p.setDemodulation(8); p.setBandwidthVal(2400); p.setAfc(1); }, Conflict(19)},
    {"AFC in wideband mode", kStatic, [](CParameter& p) { p.setXScanMode(4); p.setAfc(1); }, Conflict(84)},
    {"self test in wideband mode", kStatic, [](CParameter& p) { p.setXScanMode(5); p.setLongtest(1); },
     Conflict(85)},
    {"self test in replay", kStatic, [](CParameter& p) { p.setXScanMode(6); p.setTest(1); }, Conflict(107)},
    // memory records
    {"memory record CW 12 kHz", kStatic, [](CParameter& p) { p.setChannel(Record(6, 12000), 17); }, Conflict(14)},
    {"memory record bandwidth not installed", kStatic, [](CParameter& p) { p.setChannel(Record(0, 12500), 9999); },
     kNotInstalled},
    {"memory record USB with AFC", kStatic, [](CParameter& p) { p.setChannelNextFree(Record(7, 2400, 1)); },
     Conflict(19)},
    {"memory record FM 15 kHz", kStatic, [](CParameter& p) { p.setChannel(Record(0, 15000), 0); }, kOk},
    // frequency and panorama scan ranges
    {"frequency scan start above stop", kStatic, [](CParameter& p) { p.setFScanFreqStart(700000000); }, Conflict(4)},
    {"panorama: start with centre", kStatic,
     [](CParameter& p) { p.setPScanFreqStart(90000000); p.setPScanFreqCenter(95000000); }, Conflict(0)},
    {"panorama: all four, centre and span win", kStatic,
     [](CParameter& p) {
       // Start above stop would earn code 4 if these two counted.
       p.setPScanFreqStart(300000000);
       p.setPScanFreqStop(200000000);
       // Centre and span take precedence: 100 MHz with a span of 10 MHz runs from 95 to 105 MHz,
       // which is valid, so the reversed start and stop do no harm.
       p.setPScanFreqCenter(100000000);
       p.setPScanFreqSpan(10000000);
     },
     kOk},
    {"panorama: centre too low for the span", kStatic,
     [](CParameter& p) { p.setPScanFreqCenter(25000000); p.setPScanFreqSpan(20000000); }, Conflict(5)},
    {"panorama: span beyond the top", kStatic,
     [](CParameter& p) { p.setPScanFreqCenter(3590000000u); p.setPScanFreqSpan(40000000); }, Conflict(5)},
    {"panorama: stop below start", kStatic, [](CParameter& p) { p.setPScanFreqStop(80000000); }, Conflict(4)},
    {"IF-panorama span not in the table", kStatic, [](CParameter& p) { p.setIfPanFreqLimits(12345); },
     kNotInstalled},
    {"panorama step not in the table", kStatic, [](CParameter& p) { p.setPScanStepVal(130); }, kNotInstalled},
    {"panorama step of the table", kStatic, [](CParameter& p) { p.setPScanStepVal(12500); }, kOk},
    // calibration and mainboard
    {"OCXO store without date", kStatic, [](CParameter& p) { p.setCalOCXOStore(1); }, CError(57, 86, 0)},
    {"OCXO store with date", kStatic, [](CParameter& p) { p.setCalOCXODate(2024, 0); p.setCalOCXOStore(1); }, kOk},
    {"RDS on an old mainboard", kOldMainboard, [](CParameter& p) { p.setRDS(1); }, CError(38, 111, 0)},
    {"audio filter on an old mainboard", kOldMainboard, [](CParameter& p) { p.setAudioFilterMode(1); },
     CError(38, 111, 0)},
    {"RDS on a current mainboard", kStatic, [](CParameter& p) { p.setRDS(1); }, kOk},
    {"system reset passes whatever it carries", kTest,
     [](CParameter& p) { p.setSystemReset(1); p.setFrequency(100000000); p.setBandwidthVal(12500); }, kOk},
    // clock: the catalogue takes 0..59 and 1..2100 for every value
    {"hour 23", kStatic, [](CParameter& p) { p.setRtcTime(23, 0); p.setRtcTime(59, 1); p.setRtcTime(59, 2); }, kOk},
    {"hour 24", kStatic, [](CParameter& p) { p.setRtcTime(24, 0); p.setRtcTime(0, 1); p.setRtcTime(0, 2); }, kRange},
    {"hour 59", kStatic, [](CParameter& p) { p.setRtcTime(59, 0); }, kRange},
    {"month 13", kStatic, [](CParameter& p) { p.setRtcDate(2024, 0); p.setRtcDate(13, 1); p.setRtcDate(1, 2); },
     kRange},
    {"31 April", kStatic, [](CParameter& p) { p.setRtcDate(2024, 0); p.setRtcDate(4, 1); p.setRtcDate(31, 2); },
     kRange},
    {"29 February 2024", kStatic, [](CParameter& p) { p.setRtcDate(2024, 0); p.setRtcDate(2, 1); p.setRtcDate(29, 2); },
     kOk},
    {"29 February 2100", kStatic, [](CParameter& p) { p.setRtcDate(2100, 0); p.setRtcDate(2, 1); p.setRtcDate(29, 2); },
     kRange},
    {"day 40 alone against the stored month", kStatic, [](CParameter& p) { p.setRtcDate(40, 2); }, kRange},
    // clock: it counts from 1970-01-01 UTC; date, time and zone of the set and the present values
    // for the rest count together
    {"1970-01-01 00:00:00 UTC", kStatic, [](CParameter& p) { Date(p, 1970, 1, 1); Time(p, 0, 0, 0); }, kOk},
    {"1969-12-31 23:59:59 UTC", kStatic, [](CParameter& p) { Date(p, 1969, 12, 31); Time(p, 23, 59, 59); },
     kTooLow},
    {"1969-12-31 with the present time", kStatic, [](CParameter& p) { Date(p, 1969, 12, 31); }, kTooLow},
    {"the last local hour of 1969 at -1", kStatic,
     [](CParameter& p) { p.setRtcTimeZone(-1, 0); Date(p, 1969, 12, 31); Time(p, 23, 30, 0); }, kOk},
    {"1969-12-31 11:00:59 at -12:59", kStatic,
     [](CParameter& p) { p.setRtcTimeZone(-12, 0); p.setRtcTimeZone(-59, 1); Date(p, 1969, 12, 31); Time(p, 11, 0, 59); },
     kTooLow},
    {"a time alone on 1970-01-01 at +1", kNewYear1970, [](CParameter& p) { Time(p, 0, 59, 59); }, kTooLow},
    {"a time alone on 1970-01-01 at +1, with the next day", kNewYear1970,
     [](CParameter& p) { Time(p, 0, 30, 0); Date(p, 1970, 1, 2); }, kOk},
    {"the zone of the set with the present date and time", kNewYear1970,
     [](CParameter& p) { p.setRtcTimeZone(2, 0); p.setRtcTime(30, 2); }, kTooLow},
    {"the zone alone sets no time", kNewYear1970, [](CParameter& p) { p.setRtcTimeZone(12, 0); }, kOk},
    {"an hour alone sets no time", kNewYear1970, [](CParameter& p) { p.setRtcTime(0, 0); }, kOk},
    {"an external start takes the second before", kExternalStart,
     [](CParameter& p) { Date(p, 1970, 1, 1); Time(p, 0, 0, 0); }, kTooLow},
    {"an external start one second later", kExternalStart,
     [](CParameter& p) { Date(p, 1970, 1, 1); Time(p, 0, 0, 1); }, kOk},
};

// Comparing the records as text makes a failed check print type, code and value in readable form.
std::string Text(const CError& e) {
  return "{" + std::to_string(e.m_nType) + "," + std::to_string(e.m_nCode) + "," + std::to_string(e.m_nValue) + "}";
}

class Consistency : public RxTest {};

// Every case against a fresh receiver state; the store's frequency shows that a refused set
// changed nothing.
TEST_F(Consistency, TableOfChangeSets) {
  StartReceiver();
  InClient([&] {
    m_pA = NewRemote(2, 0x0A000001);
  });
  // Checked out here because a failing ASSERT only returns from the function it is in, which
  // inside the lambda would let the test run on.
  ASSERT_NE(m_pA, nullptr);
  for (const Case& c : kCases) {
    InClient([&] {
      InRoot([&] {
        // Leaves the state of the previous case first, so that the writes below are made at state
        // 0; the case's own state follows at the end.
        m_pDc->setStateRxState(0, nullptr);
        m_pDc->setXScanMode(c.live.scanMode, nullptr);
        m_pDc->setGainToggle(0, nullptr);
        m_pDc->setDemodulation(0, nullptr);
        // Too wide for CW, USB and LSB, whose limit is 9000 Hz, so a case that changes only the
        // demodulation meets a conflict.
        m_pDc->setBandwidthVal(120000, nullptr);
        m_pDc->setAfc(0, nullptr);
        // The mark read back after a refusal. The cases that change the frequency use 100 MHz, so
        // a set that was partly applied would show.
        m_pDc->setFrequency(98500000, nullptr);
        m_pDc->setFScanFreqStart(20000000, nullptr);
        // The four panorama values agree with each other: 97.5 MHz less and plus half of 25 MHz
        // gives 85 and 110 MHz.
        m_pDc->setPScanFreqStart(85000000, nullptr);
        m_pDc->setPScanFreqStop(110000000, nullptr);
        m_pDc->setPScanFreqCenter(97500000, nullptr);
        m_pDc->setPScanFreqSpan(25000000, nullptr);
        // A fresh record for every case, so the mainboard index of the last one does not carry
        // over.
        CModuleInfo mb;
        mb.m_nNumber4 = c.live.mainboardIndex;
        m_pDc->setModuleInfo(mb, 4, nullptr);
        // Date, time and zone are written in full, because a set that carries only some parts is
        // judged together with the stored rest.
        for (int16_t i = 0; i < 3; ++i) {
          m_pDc->setRtcDate(c.live.date[i], i, nullptr);
          m_pDc->setRtcTime(c.live.time[i], i, nullptr);
        }
        for (int16_t i = 0; i < 2; ++i) m_pDc->setRtcTimeZone(c.live.zone[i], i, nullptr);
        m_pDc->setClockStart(c.live.clockStart, nullptr);
        // Last on purpose: from here on the container is in the state whose rules the case is
        // about.
        m_pDc->setStateRxState(c.live.rxState, nullptr);
      });
    });
    const CError got = Commit(c.fill);
    EXPECT_EQ(Text(got), Text(c.want)) << c.name;
    // Accepted sets are left out, since they may change the frequency, as the system reset case
    // asks for.
    if (c.want.IsError()) {
      // Zero is not the mark, so the check also fails if the read never takes place.
      uint32_t f = 0;
      InClient([&] { InRoot([&] { f = m_pDc->getFrequency(); }); });
      EXPECT_EQ(f, 98500000u) << c.name;
    }
  }
}

// The receiver answers for itself too, without the container's own checks in between.
TEST_F(Consistency, MemoryRecordRules) {
  StartReceiver();
  InClient([&] {
    InRoot([&] {
      EXPECT_EQ(m_Rx2.checkMemConsistency(Record(5, 1500)), kOk);
      // 600 Hz lies below the 1000 Hz that demodulation 5 needs.
      EXPECT_EQ(m_Rx2.checkMemConsistency(Record(5, 600)), Conflict(103));
      // 9000 Hz is still allowed for demodulation 8, so it is AFC alone that earns the error.
      EXPECT_EQ(m_Rx2.checkMemConsistency(Record(8, 9000, 1)), Conflict(19));
      // An empty record clears a channel and has nothing to judge.
      EXPECT_EQ(m_Rx2.checkMemConsistency(CMemPacked()), kOk);
      // The qualified name calls the base class version, which accepts the very record refused
      // above: the rule belongs to the derived receiver.
      EXPECT_EQ(m_Rx2.CReceiver::checkMemConsistency(Record(5, 600)), kOk);
    });
  });
}

// The limits of the pair rules, on values no table offers (the rule itself, not the table).
class Probe : public CReceiverMon {
 public:
  using CReceiverMon::CheckAfcXScanMode;
  using CReceiverMon::CheckBwDemod;
};

// Needs no running receiver, as the checks get the live values and those of the set as arguments.
TEST(PairRules, BandwidthLimitsOfDemodulations) {
  struct Row {
    int16_t mod;
    int32_t bw;
    CError want;
  };
  // Pairs on both sides of each limit: 1000 Hz is the least for demodulation 5, and 9000 Hz the
  // most for 6, 7 and 8. The codes differ, 14 for 6 and 13 for 8. The 10 MHz rows show that 0 and
  // 5 have no such upper limit.
  const Row rows[] = {{5, 1000, kOk},  {5, 999, Conflict(103)}, {6, 9000, kOk},        {6, 9001, Conflict(14)},
                      {7, 9000, kOk},  {8, 9001, Conflict(13)}, {0, 10000000, kOk},    {5, 10000000, kOk}};
  Probe rx;
  for (const Row& r : rows) {
    // The live pair, 120000 Hz with demodulation 0, would pass, so an error here can only come
    // from the values of the set.
    EXPECT_EQ(Text(rx.CheckBwDemod(120000, 0, &r.bw, &r.mod)), Text(r.want)) << r.mod << " " << r.bw;
    // The live values count where the set carries nothing.
    EXPECT_EQ(Text(rx.CheckBwDemod(r.bw, r.mod, nullptr, nullptr)), Text(r.want)) << r.mod << " " << r.bw;
  }
  // Named variables because the check takes pointers, where null means that the set does not carry
  // the value.
  const int16_t afcOn = 1, wideband = 4, replay = 6;
  // The rule works from both sides: here AFC is switched on in live mode 5, next mode 4 is chosen
  // while AFC is on. Replay, mode 6, is no wideband mode and goes with AFC.
  EXPECT_EQ(rx.CheckAfcXScanMode(0, 5, &afcOn, nullptr), Conflict(84));
  EXPECT_EQ(rx.CheckAfcXScanMode(1, 0, nullptr, &wideband), Conflict(84));
  EXPECT_EQ(rx.CheckAfcXScanMode(1, 0, nullptr, &replay), kOk);
}

}  // namespace
