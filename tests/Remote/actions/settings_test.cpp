// Numeric settings (scaling, truncation, limits, infinite values, multi-item commands) and the
// queries of receiver settings with their print formats.
#include <gtest/gtest.h>

#include "actionrig.h"

using namespace acttest;

namespace {

class Settings : public ActionTest {};


TEST_F(Settings, FrequencyScalingAndLimits) {
  CSession& s = NewSession();
  // A header without a leading colon continues at the level of the one before it, so STEP? after
  // FREQ:STEP means FREQ:STEP?. The two kinds of range error look different: one found at the
  // commit carries a fixed text, one found while reading the number carries the unit. 4 GHz is
  // below 4294967296 and so gets as far as the commit, 5 GHz does not. After all the refusals the
  // last good value, 3.6 GHz, is still in force.
  RunTable(s, {
                  {"", "FREQ?\n", "98500000", {}},
                  {"", "FREQ 100.7 MHZ;FREQ?\n", "100700000", {}},
                  // Digits behind the unit's shift are dropped, never rounded.
                  {"", "FREQ 100.0000007 MHZ;FREQ?\n", "100000000", {}},
                  {"", "FREQ 123456.789 KHZ;FREQ?\n", "123456789", {}},
                  {"", "FREQ 1.5E8;FREQ?\n", "150000000", {}},
                  {"", "FREQ 20 MHZ;FREQ?\n", "20000000", {}},
                  {"", "FREQ 3.6 GHZ;FREQ?\n", "3600000000", {}},
                  {"", "FREQ 3600000001\n", "", {kTooHigh}},
                  {"", "FREQ 19999999\n", "", {kTooLow}},
                  // Fits 32 bits: the element's limit decides at the commit.
                  {"", "FREQ 4 GHZ\n", "", {kTooHigh}},
                  // Beyond 32 bits: refused at once.
                  {"", "FREQ 5 GHZ\n", "", {"-222,\"Data out of range;FREQ 5 GHZ\""}},
                  {"", "FREQ -1\n", "", {"-222,\"Data out of range;FREQ -1\""}},
                  {"", "FREQ?\n", "3600000000", {}},
                  {"", "FREQ:STEP 12.5 KHZ;STEP?\n", "12500", {}},
                  {"", "FREQ:STAR 80 MHZ;:FREQ:STOP 90 MHZ;:FREQ:STAR?;STOP?\n", "80000000;90000000", {}},
                  {"", "FREQ:AFC 1;AFC?\n", "1", {}},
                  {"", "FREQ:AFC 0;AFC?\n", "0", {}},
              });
  // Reads the data container itself, since the answers above could also come from the session's
  // own view.
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getFrequency(); }), 3600000000u);
}

TEST_F(Settings, OneMessageIsOneChange) {
  CSession& a = NewSession(0x0A000001);
  CSession& b = NewSession(0x0A000002);
  // A range error in the first leaves the second unapplied, reported once at the end.
  RunTable(a, {{"", "FREQ 4 GHZ;BAND 30000\n", "", {kTooHigh}}});
  // The bandwidth of 30000 was valid on its own, as the next message shows, but it shared a
  // message with a bad frequency. The second session therefore still reads both starting values.
  RunTable(b, {{"", "FREQ?;BAND?\n", "98500000;120000", {}}});
  RunTable(a, {{"", "FREQ 101 MHZ;BAND 30000\n", "", {}}});
  RunTable(b, {{"", "FREQ?;BAND?\n", "101000000;30000", {}}});
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getBandwidthVal(); }), 30000);
}

TEST_F(Settings, ScanCountsAndTimes) {
  CSession& s = NewSession();
  // 9.9E37 stands for infinite, both when set and when answered, and its negative is refused.
  // Counts end at 1000. Scan times are printed with three decimals, the WBMS dwell time with six,
  // so 2.5 ms reads 0.002500. In the last row CONT? lists the stop conditions that are on, here
  // none, and CONT:OFF? those that are off.
  RunTable(s, {
                  {"", "SWE:COUN?\n", "9.9E37", {}},
                  {"", "SWE:COUN 5;COUN?\n", "5", {}},
                  {"", "SWE:COUN 9.9E37;COUN?\n", "9.9E37", {}},
                  {"", "SWE:COUN -9.9E37\n", "", {"-222,\"Data out of range;SWE:COUN -9.9E37\""}},
                  {"", "SWE:COUN 1001\n", "", {kTooHigh}},
                  {"", "SWE:DWEL?\n", "0.500", {}},
                  {"", "SWE:DWEL 250 MS;DWEL?\n", "0.250", {}},
                  {"", "SWE:DWEL 9.9E37;DWEL?\n", "9.9E37", {}},
                  {"", "MSC:DWEL 1.5;DWEL?\n", "1.500", {}},
                  {"", "MSC:COUN 7;COUN?\n", "7", {}},
                  {"", "SWE:HOLD:TIME 1.25;TIME?\n", "1.250", {}},
                  {"", "PSC:COUN 9.9E37;COUN?\n", "9.9E37", {}},
                  {"", "PSC:COUN 3;COUN?\n", "3", {}},
                  {"", "WBMS:DWEL?\n", "0.000100", {}},
                  {"", "WBMS:DWEL 2.5 MS;DWEL?\n", "0.002500", {}},
                  {"", "SWE:STEP 25 KHZ;STEP?\n", "25000", {}},
                  {"", "SWE:DIR?;:MSC:DIR?\n", "UP;UP", {}},
                  {"", "SWE:CONT?;CONT:OFF?\n", "\"\";\"STOP:SIGN\"", {}},
              });
}

TEST_F(Settings, MeasurementAndSquelch) {
  CSession& s = NewSession();
  // The measuring time goes to the nearest multiple of 500 us: 1.234 ms is 2.47 steps and becomes
  // 2, 1.3 ms is 2.6 steps and becomes 3. The squelch threshold is cut instead, so 20.9 gives 20.
  RunTable(s, {
                  {"", "MEAS:TIME?\n", "DEF", {}},
                  // Rounded to the element's step of 500 us.
                  {"", "MEAS:TIME 1.234 MS;TIME?\n", "0.001000", {}},
                  {"", "MEAS:TIME 500 US;TIME?\n", "0.000500", {}},
                  {"", "MEAS:TIME 1.3 MS;TIME?\n", "0.001500", {}},
                  {"", "MEAS:BAND:BETA 1.5;BETA?\n", "1.5", {}},
                  {"", "OUTP:SQU:THR 20.9;THR?\n", "20", {}},
                  {"", "OUTP:SQU 1;SQU?\n", "1", {}},
                  {"", "OUTP:SQU:THR 131\n", "", {kTooHigh}},
                  {"", "INP:ATT:AUTO:HOLD:TIME 2.5;TIME?\n", "2.5", {}},
              });
}

TEST_F(Settings, BandwidthsAndAttenuation) {
  CSession& s = NewSession();
  // BAND and BWID reach the same settings. 15 MHz lies between two accepted RF bandwidths and is
  // still refused, because the value has to be one of those installed. Setting an attenuation by
  // hand switches the automatic off, which is why AUTO? answers 0 right after it.
  RunTable(s, {
                  {"", "BAND?\n", "120000", {}},
                  {"", "BAND 150 KHZ;BAND?\n", "150000", {}},
                  {"", "BAND 149\n", "", {kTooLow}},
                  {"", "BWID:RFC?\n", "10000000", {}},
                  {"", "BWID:RFC 20 MHZ;RFC?\n", "20000000", {}},
                  {"", "BWID:RFC 15 MHZ\n", "", {"-222,\"Data out of range;Bandwidth not installed\""}},
                  {"", "BAND:IF:PREF?\n", "AUTO", {}},
                  {"", "BWID:IF:PREF 3;PREF?\n", "3", {}},
                  {"", "INP:ATT:AUTO?\n", "1", {}},
                  {"", "INP:ATT 10;ATT:AUTO?\n", "0", {}},
                  {"", "INP:ATT:AUTO 1;AUTO?\n", "1", {}},
                  {"", "GCON 60;GCON?\n", "60", {}},
                  {"", "DEM:BFO -1500;BFO?\n", "-1500", {}},
                  {"", "DEM?;:GCON:MODE?;:DET?\n", "FM;AUTO;PAV", {}},
              });
}

TEST_F(Settings, RoutesPortsAndKeywords) {
  CSession& s = NewSession();
  // The connection list has ten characters, so its block needs two length digits: "#210". An empty
  // list still has its frame, "(@)", and a length of 3. The byte value 4 is bit 3 alone. A date is
  // checked against the calendar, so 30 February is refused.
  RunTable(s, {
                  {"", "ROUT1:CLOS:STAT?\n", "#14(@0)", {}},
                  {"", "ROUT2:CLOS:STAT?\n", "#210(@9!7,7!9)", {}},
                  {"", "ROUT2:OPEN:ALL;:ROUT2:CLOS:STAT?\n", "#13(@)", {}},
                  {"", "ROUT1:PATH:CAT?;:ROUT2:PATH:CAT?\n", "\"\";\"default\"", {}},
                  {"", "OUTP:BYT 4;:OUTP:BIT3?;:OUTP:BIT2?;:OUTP:BYT?\n", "1;0;4", {}},
                  {"", "DISP:MENU?\n", "OFF", {}},
                  {"", "FREQ:MODE?\n", "CW", {}},
                  {"", "CAL:FILT:STAT 1;STAT?\n", "1", {}},
                  {"", "CAL:ROSC 12;ROSC?\n", "12", {}},
                  {"", "CAL:ROSC:DATE 2024,1,31;DATE?\n", "2024,1,31", {}},
                  {"", "CAL:ROSC:DATE 2024,2,30\n", "", {"-222,\"Data out of range;CAL:ROSC:DATE 2024,2,30\""}},
                  {"", "TEST:SPEC 1;SPEC?\n", "1", {}},
              });
  Publish([](CParameter& p) {
    p.setAntennaNo(12);
    DB_XY_MATRIX m;
    // Rows and columns count from 0 here and from 1 in the command text, so (0, 1) is answered as
    // 1!2 and (2, 1) as 3!2.
    m.Set(0, 1, 1);
    m.Set(2, 1, 1);
    p.setCrosspointSwitch(m);
  });
  RunTable(s, {
                  {"", "ROUT1:CLOS:STAT?\n", "#15(@12)", {}},
                  {"", "ROUT2:CLOS:STAT?\n", "#210(@1!2,3!2)", {}},
                  {"", "ROUT1:OPEN:ALL;:ROUT1:CLOS:STAT?\n", "#14(@0)", {}},
              });
}

// One numeric item straight to the action, in the session's input process.
CError Item(CSession& s, COMMAND_MODE_TYPE code, uint16_t item, const char* number, char terminator,
            uint8_t query = 0) {
  CError e;
  // The lambda works on locals of this function by reference, so Run must not return before it has
  // ended.
  s.Run([&] {
    uint16_t suffixes[10] = {1, 1, 1, 0};
    // DataAction takes a writable buffer, so the constant text is copied first.
    std::string m = number;
    s.m_Action.DataAction(code, suffixes, item, m.data(), 0, 0, query, terminator, e);
  });
  return e;
}

// The session's commit, from its input process.
CError Commit(CSession& s) {
  CError e;
  // Item leaves its settings pending, as there is no end of message to apply them. A test has to
  // call this before it looks for them in the data container.
  s.Run([&] { e = s.m_Action.sendParameter(); });
  return e;
}

TEST_F(Settings, MultiItemCommands) {
  CSession& s = NewSession();
  const CError none;
  // TRACe:VALue SSTOP,n,f: the list keyword has set item word 0.
  s.m_Action.Items()[0] = 4;
  EXPECT_EQ(Item(s, 0x6b, 2, "5", ','), none);
  EXPECT_EQ(Item(s, 0x6b, 3, "80000000", '\n'), none);
  // The terminator tells the action whether more items follow. An index that ends the message has
  // no frequency with it, so the setting is refused.
  EXPECT_EQ(Item(s, 0x6b, 2, "5", '\n').m_nType, E_PARAMETER_NOT_ALLOWED);
  EXPECT_EQ(Commit(s), none);
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getFScanSuppFreqStop(5, nullptr); }), 80000000u);
  // The query reads the entry back.
  s.m_Out.events.clear();
  // As a query the same item is complete with the index alone, so the line end that was refused
  // above is accepted here.
  EXPECT_EQ(Item(s, 0x6b, 2, "5", '\n', 1), none);
  EXPECT_EQ(s.m_Out.Answers(), "80000000");
  // TRACe SSTART,f1,f2: entries from 0, everything after the last one cleared.
  s.m_Action.Items()[0] = 3;
  EXPECT_EQ(Item(s, 0x65, 2, "30000000", ','), none);
  EXPECT_EQ(Item(s, 0x65, 3, "31000000", '\n'), none);
  EXPECT_EQ(Commit(s), none);
  // Item 2 goes to entry 0 and item 3 to entry 1, so the item number is two higher than the entry.
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getFScanSuppFreqStart(1, nullptr); }), 31000000u);
  EXPECT_EQ(Live([](CDataContainer& dc) { return dc.getFScanSuppFreqStart(2, nullptr); }), 0u);

  // TRACe:LIMit trace,percent goes to the output channel.
  s.m_Action.Items()[0] = 1;
  EXPECT_EQ(Item(s, 0x68, 2, "60", '\n'), none);
  EXPECT_EQ(Item(s, 0x68, 2, "101", '\n').m_nType, E_DATA_OUT_OF_RANGE);
  // Just the accepted limit was passed on, as trace and percentage; 101 was stopped before it got
  // here.
  EXPECT_EQ(s.m_Action.m_TraceLimits, Lines{"1:60"});

  // MEMory:CLEar name,count from the memory number of the name.
  s.m_Action.Items()[0] = 10;
  EXPECT_EQ(Item(s, 0x80, 2, "5", '\n'), none);
  const MEMFCT_S* f = s.m_Action.m_pPending->getChannelFunction();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->m_nFunction, MEMFCT_S::FCT_CLEAR);
  EXPECT_EQ(f->m_nFirst, 10);
  // The count includes the first memory: 10 + 5 - 1 = 14.
  EXPECT_EQ(f->m_nSecond, 14);
  // Drops the request without a commit, so that it is not left pending for the checks below.
  s.m_Action.m_pPending->empty();

  // Destination requests: the port item.
  EXPECT_EQ(Item(s, 0x6e, 2, "70000", ',').m_nType, E_DATA_OUT_OF_RANGE);
  EXPECT_EQ(Item(s, 0x6e, 2, "7000", '\n').m_nType, E_INVALID_SEPARATOR);
  EXPECT_EQ(Item(s, 0x6d, 2, "7000", ',').m_nType, E_INVALID_SEPARATOR);

  // DIAGnostic:EEPRom module,offset,length,block: the item arrangement.
  EXPECT_EQ(Item(s, 0xfa, 1, "1", '\n').m_nType, E_MISSING_PARAMETER);
  EXPECT_EQ(Item(s, 0xfa, 1, "1", ','), none);
  EXPECT_EQ(Item(s, 0xfa, 2, "0", ','), none);
  // The length may be at most 16384, and when setting it must be followed by the block, hence the
  // refusal of the line end below. A number in place of the block itself is refused too.
  EXPECT_EQ(Item(s, 0xfa, 3, "16385", ',').m_nType, E_DATA_OUT_OF_RANGE);
  EXPECT_EQ(Item(s, 0xfa, 3, "16", '\n').m_nType, E_INVALID_SEPARATOR);
  EXPECT_EQ(Item(s, 0xfa, 4, "16", '\n').m_nType, E_INVALID_SEPARATOR);

  // MEMory:CONTents: numbers where the item has none, a last item before the eleventh.
  EXPECT_EQ(Item(s, 0x83, 1, "5", ',').m_nType, E_EXECUTION);
  EXPECT_EQ(Item(s, 0x83, 2, "100000000", ','), none);
  EXPECT_EQ(Item(s, 0x83, 3, "20.5", ','), none);
  EXPECT_EQ(Item(s, 0x83, 5, "15000", '\n').m_nType, E_MISSING_PARAMETER);
}

TEST_F(Settings, EepromQueryAnswersABlock) {
  CSession& s = NewSession();
  const CError none;
  s.m_Out.events.clear();
  // The query has no block, so it is complete with the length and answers then; the two items
  // before it just store their numbers.
  EXPECT_EQ(Item(s, 0xfa, 1, "2", ',', 1), none);
  EXPECT_EQ(Item(s, 0xfa, 2, "16", ',', 1), none);
  EXPECT_EQ(Item(s, 0xfa, 3, "300", '\n', 1), none);
  const std::string a = s.m_Out.Answers();
  // Five characters of header, "#3300", and then the data. The ASSERT keeps the indexing below
  // inside the answer.
  ASSERT_EQ(a.size(), 5u + 300u);
  EXPECT_EQ(a.substr(0, 5), "#3300");
  // The receiver stand-in answers 0xA0 + i for each piece of at most 256 bytes.
  EXPECT_EQ(uint8_t(a[5]), 0xA0);
  // 300 bytes are fetched as 256 and 44. The second piece starts its pattern again at A0, so this
  // byte shows that the pieces were joined without a gap or an overlap.
  EXPECT_EQ(uint8_t(a[5 + 256]), 0xA0);
  EXPECT_EQ(uint8_t(a[5 + 257]), 0xA1);
  EXPECT_EQ(Item(s, 0xfa, 3, "16385", '\n', 1).m_nType, E_DATA_OUT_OF_RANGE);
  // In the query the length is the last item, so the comma that the setting demands is an error
  // here.
  EXPECT_EQ(Item(s, 0xfa, 3, "16", ',', 1).m_nType, E_INVALID_SEPARATOR);
  EXPECT_EQ(Item(s, 0xa4, 1, "16", '\n', 1).m_nType, E_NUMERIC_NOT_ALLOWED);
}

}  // namespace
