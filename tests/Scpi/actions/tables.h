// Exchange tables that run through the test rig and through real TCP sessions alike. Each
// starts from a fresh session on a database at its defaults. SYST:VERS? is left out: the TCP
// channel uses it to mark the end of an answer.
#pragma once

#include "Scpi/actions/exchange.h"

namespace acttest {

// The rows build on each other. Reading the event register clears it, so the second *ESR? gives 0,
// and the refused 65536 leaves 65535 for the query after it. The first text of a row is a message
// sent ahead of the tested one: *OPC there sets bit 0, so *ESR? gives 1.
inline std::vector<Exchange> CommonTable() {
  // *SRE 255 reads back as 191, which is 255 - 64: bit 6 of the service request mask cannot be
  // set.
  return {
      // The power-on bit is latched once, then read away.
      {"", "*ESR?\n", "128", {}},
      {"", "*ESR?\n", "0", {}},
      {"", "*OPC?\n", "1", {}},
      {"*OPC", "*ESR?\n", "1", {}},
      {"", "*ESE 255;*ESE?\n", "255", {}},
      {"", "*ESE 65535;*ESE?\n", "65535", {}},
      {"", "*ESE 65536\n", "", {"-222,\"Data out of range;*ESE 65536\""}},
      {"", "*ESE?\n", "65535", {}},
      {"", "*SRE 255;*SRE?\n", "191", {}},
      {"", "*PRE 5;*PRE?\n", "5", {}},
      {"", "*WAI;*OPC?\n", "1", {}},
      {"", "*IST?\n", "0", {}},
      {"*CLS", "*ESR?;SYST:ERR:COUN?\n", "0;0", {}},
      // *CLS empties the error queue.
      {"", "*ESE 70000;*CLS;:SYST:ERR:COUN?\n", "0", {}},
      {"", "*TST?\n", "-1", {}},
  };
}

// STAT:PRES has to come after the OPER and QUES rows: it is seen to work because it takes their
// enable masks from 5 and 9 back to 0. A header after ";" continues at the level of the one before
// it, so a leading ":" is needed to get from STAT:PRES to STAT:OPER.
inline std::vector<Exchange> StatusTable() {
  // SYST:ERR:COUN? counts without removing, while SYST:ERR? and STAT:QUE? take the oldest entry.
  // After *XYZ;*ABC the one query returns the *XYZ error, so *ABC is what the row still expects in
  // the queue.
  return {
      {"", "STAT:OPER:ENAB 5;ENAB?\n", "5", {}},
      {"", "STAT:OPER:PTR 6;PTR?;NTR 7;NTR?\n", "6;7", {}},
      {"", "STAT:OPER:SWE:ENAB 3;ENAB?\n", "3", {}},
      {"", "STAT:QUES:ENAB 9;ENAB?;COND?\n", "9;0", {}},
      {"", "STAT:EXT:ENAB 11;ENAB?;:STAT:EXT?\n", "11;0", {}},
      {"", "STAT:TRAC:ENAB 12;ENAB?\n", "12", {}},
      {"", "STAT:TRAC:NTR 65536\n", "", {"-222,\"Data out of range;STAT:TRAC:NTR 65536\""}},
      {"", "STAT:PRES;:STAT:OPER:ENAB?;:STAT:QUES:ENAB?\n", "0;0", {}},
      {"", "SYST:ERR?\n", "0,\"No error\"", {}},
      {"*XYZ", "SYST:ERR:COUN?;:SYST:ERR?;:SYST:ERR?\n", "1;-113,\"Undefined header;*XYZ\";0,\"No error\"", {}},
      {"*XYZ;*ABC", "STAT:QUE?\n", "-113,\"Undefined header;*XYZ\"", {"-113,\"Undefined header;*ABC\""}},
      {"", "STAT:EXT:DATA:ENAB 1;ENAB?\n", "1", {}},
      {"", "STAT:EXT:DATA:ENAB 0;ENAB?\n", "0", {}},
  };
}

// Queries alone, so this table checks the defaults and changes no setting for a table that follows
// it.
inline std::vector<Exchange> FormatTable() {
  return {
      {"", "FORM:BORD?;:FORM?;:FORM:SREG?;:FORM:MEM?;:FORM:DIAG:MON?\n", "NORM;ASC;ASC;ASC;ASC", {}},
  };
}

// Refusals of three kinds, none with a reply: a suffix beyond the range of a known header gives
// -114, a header that does not exist -113, and INIT:CONT?, which has no answer to give, -100.
inline std::vector<Exchange> SuffixTable() {
  return {
      {"", "ROUT3:OPEN:ALL\n", "", {"-114,\"Header suffix out of range;ROUT3:OPEN:ALL\""}},
      {"", "ROUT3:CLOS:STAT?\n", "", {"-114,\"Header suffix out of range;ROUT3:CLOS:STAT?\""}},
      {"", "OUTP:BIT9?\n", "", {"-114,\"Header suffix out of range;OUTP:BIT9?\""}},
      {"", "CALC:DSC:MARK:MAX\n", "", {"-113,\"Undefined header;CALC:DSC:MARK:MAX\""}},
      {"", "INIT:CONT?\n", "", {"-100,\"Command error;INIT:CONT?\""}},
  };
}

// Where a -222 error quotes its own message, the command refused the value at once and the query
// behind it still answers the old one: SYST:DATE 2023,2,29 leaves 2024,2,29. "Value too high" is
// found only at the commit, which takes the query's reply with it.
inline std::vector<Exchange> AudioClockTable() {
  // Balance is cut to hundredths, not rounded: -0.259 reads back as -0.25. Zone minutes left out
  // count as 0, so 2 reads back as 2,0. The parser passes a third zone value on without an error,
  // so the -103 for 1,30,0 comes from the action. The serial rows conflict because this session's
  // escape is not set to 0.
  return {
      {"", "SYST:AUD:VOL 0.05;VOL?\n", "0.05", {}},
      {"", "SYST:AUD:VOL 1;VOL?\n", "1.00", {}},
      // A refused setting ends the query that would have committed it, without a reply.
      {"", "SYST:AUD:VOL 1.01;VOL?\n", "", {"-222,\"Data out of range;Value too high\""}},
      {"", "SYST:AUD:VOL?\n", "1.00", {}},
      {"", "SYST:AUD:BAL -0.5;BAL?\n", "-0.50", {}},
      {"", "SYST:AUD:BAL -0.259;BAL?\n", "-0.25", {}},
      {"", "SYST:AUD:BAL 0.5;BAL?\n", "0.50", {}},
      {"", "SYST:AUD:REM:MODE 1;MODE?\n", "1", {}},
      {"", "SYST:DATE 2024,2,29;DATE?\n", "2024,2,29", {}},
      {"", "SYST:DATE 2023,2,29;DATE?\n", "2024,2,29", {"-222,\"Data out of range;SYST:DATE 2023,2,29\""}},
      {"", "SYST:TIME 12,30,15;TIME?\n", "12,30,15", {}},
      {"", "SYST:TIME 24,0,0;TIME?\n", "12,30,15", {"-222,\"Data out of range;SYST:TIME 24,0,0\""}},
      {"", "SYST:TZON 2;TZON?\n", "2,0", {}},
      {"", "SYST:TZON -1,-30;TZON?\n", "-1,-30", {}},
      {"", "SYST:TZON 13;TZON?\n", "-1,-30", {"-222,\"Data out of range;SYST:TZON 13\""}},
      {"", "SYST:TZON 1,30,0;TZON?\n", "-1,-30", {"-103,\"Invalid separator;SYST:TZON 1,30,0\""}},
      // A setting before 1970-01-01 UTC is the receiver's to refuse, for the whole set (its
      // consistency rules; clock_range.py over SCPI). The zone alone sets no time.
      {"", "SYST:TZON 1;TZON?\n", "1,0", {}},
      {"", "SYST:NTS?\n", "\"0.0.0.0\"", {}},
      {"", "SYST:COMM:SER:BYT 1\n", "", {"-221,\"Settings conflict;SYST:COMM:SER:BYT 1\""}},
      {"", "SYST:COMM:SER:BYT?\n", "", {"-221,\"Settings conflict;SYST:COMM:SER:BYT?\""}},
  };
}

// Both ends of the range are allowed: 20 MHz and 3.6 GHz are accepted, and one hertz beyond either
// is refused. The later FREQ? shows that none of the refused values replaced the 3600000000 set
// before them, so that row must stay behind the refusals.
inline std::vector<Exchange> FrequencyTable() {
  // 4 GHZ is 4000000000, below the 32-bit maximum of 4294967295, so it gets as far as the limit
  // check; 5 GHZ does not fit. 100.0000007 MHZ is 100000000.7 Hz and loses its last digit.
  return {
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
  };
}

// 9.9E37 stands for infinity in SCPI: counts and dwell times take it and read it back in the same
// form, but the negative one is refused. It is no ordinary large number, since a count of 1001 is
// already too high.
inline std::vector<Exchange> ScanTable() {
  // Dwell times print in seconds whatever unit was sent, with three decimals for SWE and MSC and
  // six for WBMS: 250 MS gives 0.250 and 2.5 MS gives 0.002500.
  return {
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
  };
}

inline std::vector<Exchange> MeasurementTable() {
  return {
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
  };
}

// The attenuation rows depend on their order: automatic is on by default, setting INP:ATT 10 turns
// it off as a side effect, and the next row turns it on again. 15 MHZ lies between two accepted RF
// bandwidths and is still refused, because the choice is a list and not a range.
inline std::vector<Exchange> BandwidthTable() {
  return {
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
  };
}

}  // namespace acttest
