// Exchange tables of the keyword, channel-list, memory-name, string, measured-data and list
// commands; they run through the test rig and through real TCP sessions alike. Each starts
// from a fresh session; the database may carry what earlier tables left.
#pragma once

#include <string>

#include "Scpi/actions/exchange.h"

namespace acttest {

// Supplies the rows that RunTable sends through a channel and compares, one function for each
// group of commands, returned by value so that different carriers can run the same rows. Rows of a
// table share one session and run in order: a row with an empty setup often relies on what its
// predecessors left, so moving or removing one can change later answers. Errors are expected row
// by row because RunTable empties the queue after each. Some tables also leave values that the
// calling test reads back, or need a switch set before they run.
inline const char kRangeHead[] = "-222,\"Data out of range";
// These heads leave their quoted text open. E adds the semicolon, the unit and the closing quote,
// giving for example -108,"Parameter not allowed;FUNC "DFL"", with the quotes inside the unit not
// doubled.
inline const char kNotAllowedHead[] = "-108,\"Parameter not allowed";
inline const char kInvalidCharHead[] = "-141,\"Invalid character data";
inline const char kConflictHead[] = "-221,\"Settings conflict";
inline const char kInvalidStringHead[] = "-151,\"Invalid string data";
inline const char kSuffixHead[] = "-114,\"Header suffix out of range";

// The queue entry of an error with the unit that caused it.
inline std::string E(const char* head, const std::string& unit) { return std::string(head) + ";" + unit + "\""; }

// MIN and MAX serve both as values to set and as query parameters that ask for a limit. UP only
// makes sense as a step, so the query refuses it as invalid character data, while ROUT2 takes no
// keyword at all and answers with -148.
inline std::vector<Exchange> KeywordLimitTable() {
  // Channel lists are answered as definite-length blocks: in #15(@99) the 1 says that one length
  // digit follows, and the 5 counts the characters of (@99).
  return {
      {"", "DEM AM;:DEM?\n", "AM", {}},
      {"", "DET FAST;:DET?\n", "FAST", {}},
      {"", "FREQ MAX;:FREQ?\n", "3600000000", {}},
      {"", "FREQ MIN;:FREQ?\n", "20000000", {}},
      {"", "FREQ? MIN;:FREQ? MAX\n", "20000000;3600000000", {}},
      {"", "FREQ? UP\n", "", {E(kInvalidCharHead, "FREQ? UP")}},
      {"", "SWE:HOLD:TIME? MAX;:SWE:HOLD:TIME? MIN\n", "10.0;0.0", {}},
      {"", "SYST:AUD:VOL? MAX;:SYST:AUD:BAL? MIN\n", "1.0;-0.50", {}},
      {"", "WBMS:DWEL? MIN\n", "0.000100", {}},
      {"", "INP:ATT:AUTO:HOLD:TIME? MAX\n", "10.0", {}},
      {"", "ROUT:CLOS:STAT? MAX;:ROUT:CLOS:STAT? MIN\n", "#15(@99);#14(@0)", {}},
      {"", "ROUT2:CLOS:STAT? MAX\n", "", {"-148,\"Character data not allowed;ROUT2:CLOS:STAT? MAX\""}},
      {"", "TRAC:UDP? MAX;:TRAC:TCP? DEF\n", "7;0", {}},
      {"", "BWID:RFC? MAX\n", "50000000", {}},
      {"", "MEAS:TIME? MAX\n", "900.000000", {}},
  };
}

// The first two rows belong together: 100 MHz plus one 25 kHz step gives 100025000, and two steps
// down from there give 99975000. A refused step does not end the message, so the FREQ? behind it
// still answers, with the unchanged limit. Such entries carry the reason, too high or too low,
// instead of the unit. INF is a count of its own, read back as 9.9E37, whereas MAX is the largest
// finite one, 1000.
inline std::vector<Exchange> UpDownTable() {
  return {
      {"FREQ 100 MHZ;:FREQ:STEP 25 KHZ\n", "FREQ UP;:FREQ?\n", "100025000", {}},
      {"", "FREQ DOWN;:FREQ DOWN;:FREQ?\n", "99975000", {}},
      // At the top the step is refused at once and the frequency stays.
      {"FREQ MAX\n", "FREQ UP;:FREQ?\n", "3600000000", {"-222,\"Data out of range;Value too high\""}},
      {"FREQ MIN\n", "FREQ DOWN;:FREQ?\n", "20000000", {"-222,\"Data out of range;Value too low\""}},
      {"", "BAND? MAX\n", "10000000", {}},
      {"ROUT:SEL (@0)\n", "ROUT:SEL DOWN\n", "", {"-222,\"Data out of range;Value too low\""}},
      {"", "SWE:COUN INF;:SWE:COUN?\n", "9.9E37", {}},
      {"", "SWE:COUN MAX;:SWE:COUN?\n", "1000", {}},
      {"", "OUTP:BIT9 ON\n", "", {E(kSuffixHead, "OUTP:BIT9 ON")}},
      {"", "ROUT2:SEL MAX\n", "", {"-148,\"Character data not allowed;ROUT2:SEL MAX\""}},
      {"", "OUTP:SQU:CONT BOTH\n", "", {E(kInvalidCharHead, "OUTP:SQU:CONT BOTH")}},
      {"", "TRAC:FEED:CONT MTRACE\n", "", {"-109,\"Missing parameter;TRAC:FEED:CONT MTRACE\""}},
      {"", "TEST? SHOR\n", "", {"-103,\"Invalid separator;TEST? SHOR\""}},
  };
}

// Measured values: level -12.3 dBuV valid, offset 150 Hz valid, bandwidth invalid (set up by
// the caller before the table runs).
inline std::vector<Exchange> MeasuredTable() {
  // Packed levels are 16-bit tenths: -12.3 is -123, or FF 85, and 85 FF once the byte order is
  // swapped. The offset takes four bytes, so level, offset and field strength make 2 + 4 + 2 = 8,
  // announced by #18. The strings are built with explicit lengths because a literal would
  // otherwise end at its first zero byte. With no function switched on, ASCII form reports a
  // conflict but packed form answers the empty block #10. The last rows go back to ASCII and
  // VOLT:AC, the state in which later rows of a caller start.
  return {
      {"FUNC:CONC OFF;:FUNC \"VOLT:AC\"\n", "SENS:DATA?\n", "-12.3", {}},
      {"FUNC:CONC ON;:FUNC \"VOLT:AC\",\"FREQ:OFFS\"\n", "SENS:DATA?\n", "-12.3, 150", {}},
      {"", "FORM PACK;:SENS:DATA? \"VOLT:AC\"\n", std::string("#12\xFF\x85", 5), {}},
      {"", "FORM:BORD SWAP;:SENS:DATA? \"VOLT:AC\"\n", std::string("#12\x85\xFF", 5), {}},
      {"FORM:BORD NORM;:FUNC \"BAND\"\n", "SENS:DATA? \"BAND\"\n", std::string("#14\x7F\xFF\xFF\xFE", 7), {}},
      // Field strength has no source: its marker keeps the announced length true.
      {"FUNC:OFF \"BAND\";:FUNC \"FSTR\"\n", "SENS:DATA?\n", std::string("#18\xFF\x85\x00\x00\x00\x96\x7F\xFE", 11),
       {}},
      {"FORM ASC\n", "SENS:DATA?\n", "-12.3, 150, -9.9E37", {}},
      {"", "SENS:DATA? \"PM\"\n", "", {E(kConflictHead, "SENS:DATA? \"PM\"")}},
      {"", "SENS:DATA? \"XYZ\"\n", "", {E(kNotAllowedHead, "SENS:DATA? \"XYZ\"")}},
      {"FUNC:OFF \"VOLT:AC\",\"FREQ:OFFS\",\"FSTR\"\n", "SENS:DATA?\n", "", {E(kConflictHead, "SENS:DATA?")}},
      {"FORM PACK\n", "SENS:DATA?\n", "#10", {}},
      {"FORM ASC;:FUNC \"VOLT:AC\"\n", "FUNC:CONC OFF\n", "", {}},
  };
}

// With concurrency off just one function can be on, so naming two is refused and the old selection
// stays. With it on, FUNC adds to the selection. The functions on and off add up to 11 throughout:
// 1 and 10 at first, then 2 and the nine names listed by FUNC:OFF?. Switching concurrency off
// again cuts the selection down to VOLT:AC.
inline std::vector<Exchange> FunctionListTable() {
  return {
      {"FUNC:CONC OFF;:FUNC \"VOLT:AC\"\n", "FUNC?;:FUNC:COUN?;:FUNC:OFF:COUN?\n", "\"VOLT:AC\";1;10", {}},
      {"", "FUNC \"VOLT:AC\",\"AM\"\n", "", {E(kNotAllowedHead, "FUNC \"VOLT:AC\",\"AM\"")}},
      {"", "FUNC?\n", "\"VOLT:AC\"", {}},
      {"FUNC:CONC ON\n", "FUNC \"FREQ:OFFS\",\"AM\";:FUNC?\n", "\"VOLT:AC\", \"FREQ:OFFS\", \"AM\"", {}},
      {"", "FUNC:OFF \"AM\";:FUNC:COUN?\n", "2", {}},
      {"", "FUNC:OFF?\n", "\"FSTR\", \"AM\", \"AM:POS\", \"AM:NEG\", \"FM\", \"FM:POS\", \"FM:NEG\", \"PM\", \"BAND\"", {}},
      {"", "FUNC \"DFL\"\n", "", {E(kNotAllowedHead, "FUNC \"DFL\"")}},
      {"", "FUNC:CONC OFF;:FUNC?\n", "\"VOLT:AC\"", {}},
  };
}

// Expects a database without suppress entries, test points or module states: several answers are
// empty or all zeros for that reason, so a caller must publish such data only after this table.
// The refused TRAC:DATA? shows that the queue entry holds the unit in upper case, even the bytes
// of its block.
inline std::vector<Exchange> ListTable() {
  // One hundred zeros, matching the 100 points that TRAC:POIN? reports. Packed, each takes four
  // bytes, hence the 400 zero bytes behind #3400.
  std::string ascii = "0";
  for (int i = 1; i < 100; ++i) ascii += ",0";
  return {
      {"", "TRAC:CAT?\n", "\"MTRACE\", \"ITRACE\", \"IFPAN\", \"SSTART\", \"SSTOP\", \"UDP\", \"TCP\"", {}},
      {"", "FM:RDS:DATA?\n", "9.9E37, 9.9E37, 9.9E37, 9.9E37, 9.9E37, 9.9E37", {}},
      {"", "TRAC:TCP:SOCK?\n", "", {}},
      {"", "TRAC:FEED? ITRACE;:TRAC:FEED? MTRACE;:TRAC:POIN:AUTO? SSTOP\n", "\"FREQ\";\"SENS\";0", {}},
      {"", "TRAC:LIM? MTRACE,MAX;:TRAC:POIN? SSTART\n", "100;100", {}},
      {"", "TRAC:FEED:CONT? ITRACE\n", "NEV", {}},
      {"", "TRAC:FEED? SSTART\n", "", {E(kInvalidCharHead, "TRAC:FEED? SSTART")}},
      // The trace keyword must be the only and last item.
      {"", "TRAC:DATA? SSTART,#15abcde\n", "", {E(kNotAllowedHead, "TRAC:DATA? SSTART,#15ABCDE")}},
      {"", "TRAC? SSTART\n", ascii, {}},
      {"FORM PACK\n", "TRAC? SSTOP\n", "#3400" + std::string(400, '\0'), {}},
      {"FORM ASC\n", "DIAG:MOD:STAT? ALL\n", "", {}},
      {"FORM:DIAG:MON PACK\n", "DIAG:MON? ALL\n", "#10", {}},
      {"FORM:DIAG:MON ASC\n", "DIAG:TPO3? V1\n", "", {E(kSuffixHead, "DIAG:TPO3? V1")}},
      {"", "DIAG:TPO1? ALL\n", "", {E(kInvalidCharHead, "DIAG:TPO1? ALL")}},
  };
}

// CLOS adds a connection while SEL replaces what was closed. The antenna allows one at a time:
// channel 4 conflicts while 3 is closed, yet SEL switches over, and channel 0 does not block a
// CLOS. The matrix may hold several, and a range such as 1!1:1!3 expands to three answers. A query
// outside the matrix answers 0 where a setting is refused. The queries after the refusals prove
// that 5!5 was not closed and that 9!7 stayed closed.
inline std::vector<Exchange> ChannelListTable() {
  return {
      {"ROUT:SEL (@0)\n", "ROUT:CLOS (@3);:ROUT:CLOS? (@3,4)\n", "1,0", {}},
      {"", "ROUT:CLOS (@4)\n", "", {E(kConflictHead, "ROUT:CLOS (@4)")}},
      {"", "ROUT:SEL (@4);:ROUT:CLOS? (@4)\n", "1", {}},
      {"", "ROUT:SEL (@3,4)\n", "", {E(kConflictHead, "ROUT:SEL (@3,4)")}},
      {"", "ROUT:SEL (@99);:ROUT:CLOS? (@99)\n", "1", {}},
      {"", "ROUT:SEL (@100)\n", "", {E(kRangeHead, "ROUT:SEL (@100)")}},
      {"ROUT2:SEL (@1!2)\n", "ROUT2:CLOS (@3!4);:ROUT2:CLOS? (@1!2,3!4,5!5)\n", "1,1,0", {}},
      {"", "ROUT2:SEL (@1!2);:ROUT2:CLOS? (@1!2,3!4)\n", "1,0", {}},
      {"", "ROUT2:SEL (@default);:ROUT2:CLOS? (@9!7,7!9,1!2)\n", "1,1,0", {}},
      {"", "ROUT2:CLOS? (@1!1:1!3)\n", "0,0,0", {}},
      // A connection outside the 11 x 11 matrix refuses the whole list.
      {"", "ROUT2:CLOS (@5!5,12!1)\n", "", {E(kRangeHead, "ROUT2:CLOS (@5!5,12!1)")}},
      {"", "ROUT2:CLOS? (@5!5,12!1,9!7)\n", "0,0,1", {}},
      {"", "ROUT2:SEL (@12!12)\n", "", {E(kRangeHead, "ROUT2:SEL (@12!12)")}},
      {"", "ROUT2:CLOS? (@9!7)\n", "1", {}},
      {"", "ROUT2:CLOS (@13!1)\n", "", {E(kRangeHead, "ROUT2:CLOS (@13!1)")}},
      {"", "ROUT3:SEL (@1)\n", "", {E(kSuffixHead, "ROUT3:SEL (@1)")}},
      {"", "FREQ (@1)\n", "", {"-178,\"Expression data not allowed;FREQ (@1)\""}},
  };
}

// Names run up to MEM9999 and ignore case. A memory takes ten values after its name: MEM6 gets
// nine and is refused, and the query behind it proves that nothing was stored. MEM7 fails because
// its channel list names two antennas. The queue keeps only the first 45 characters of a unit,
// which is why these two entries break off early. MEM9998 must not have been stored by an earlier
// test.
inline std::vector<Exchange> MemoryNameTable() {
  return {
      {"", "MEM:CONT? MEM10000\n", "", {"-141,\"Invalid character data;Memory index too high\""}},
      {"", "MEM:CONT? NEXT\n", "", {E(kNotAllowedHead, "MEM:CONT? NEXT")}},
      {"", "MEM:CONT? MEM9998\n", "", {"1,\"Device dependent error;Memory empty\""}},
      {"", "MEM:CONT? CURRE\n", "", {E(kInvalidCharHead, "MEM:CONT? CURRE")}},
      {"", "MEM:COPY NEXT,MEM1\n", "", {E(kNotAllowedHead, "MEM:COPY NEXT,MEM1")}},
      {"", "MEM:COPY MEM1\n", "", {"-103,\"Invalid separator;MEM:COPY MEM1\""}},
      {"", "MEM:CLE RX\n", "", {E(kNotAllowedHead, "MEM:CLE RX")}},
      {"", "MSC:CHAN CURR\n", "", {E(kNotAllowedHead, "MSC:CHAN CURR")}},
      {"", "MEM:CONT:MPAR? RX\n", "", {E(kInvalidCharHead, "MEM:CONT:MPAR? RX")}},
      {"", "MEM:CONT:MPAR? mem9999\n", "0", {}},
      {"", "MEM:CONT MEM5,100000000,10,FM,120000,(@1),0,0,0,0,0\n", "", {}},
      {"", "MEM:CONT? MEM5\n", "100000000,10,FM,120000,#14(@1),0,0,0,0,0", {}},
      {"", "MEM:CONT MEM6,100000000,10,FM,120000,(@1),0,0,0,0\n", "", {"-109,\"Missing parameter;MEM:CONT MEM6,100000000,10,FM,120000,(@1),0,0\""}},
      {"", "MEM:CONT? MEM6\n", "", {"1,\"Device dependent error;Memory empty\""}},
      {"", "MEM:CONT MEM7,100000000,10,FM,120000,(@1,2),0,0,0,0,0\n", "", {"-221,\"Settings conflict;MEM:CONT MEM7,100000000,10,FM,120000,(@1,2),0\""}},
  };
}

inline std::vector<Exchange> StringTable() {
  return {
      {"", "SYST:COMM:LAN:ADDR \"172.16.2.5\"\n", "", {}},
      {"", "SYST:COMM:LAN:ADDR \"172.16.2\"\n", "", {E(kNotAllowedHead, "SYST:COMM:LAN:ADDR \"172.16.2\"")}},
      {"", "SYST:COMM:LAN:SMAS \"255.255.255.255\"\n", "",
       {E(kNotAllowedHead, "SYST:COMM:LAN:SMAS \"255.255.255.255\"")}},
      {"", "SYST:COMM:LAN:ADDR \"172.16.2.256\"\n", "", {E(kNotAllowedHead, "SYST:COMM:LAN:ADDR \"172.16.2.256\"")}},
      {"", "SYST:NTS \"no address\"\n", "", {}},
      {"", "SWE:CONT \"STOP\"\n", "", {E(kNotAllowedHead, "SWE:CONT \"STOP\"")}},
      {"SWE:HOLD:TIME 2.5\n", "SWE:CONT \"stop:signal\"\n", "", {}},
      {"", "FREQ \"100\"\n", "", {"-158,\"String data not allowed;FREQ \"100\"\""}},
      {"", "MEM:CONT MEM1,\"x\"\n", "", {"-158,\"String data not allowed;MEM:CONT MEM1,\"x\"\""}},
  };
}

// Destinations from a client at own (dotted) to itself, to loopback and to another address.
inline std::vector<Exchange> DestinationTable(const std::string& own) {
  // Four rows are accepted: the own address, loopback, the FLAG row for the own address, and the
  // deletion. A test that records the requests counts and indexes them, so another accepted row
  // would shift its expectations. An unknown function name in FLAG gives the same error as a
  // refused address.
  return {
      {"", "TRAC:UDP:TAG \"" + own + "\",19000,FSC,AUD\n", "", {}},
      {"", "TRAC:UDP:TAG \"127.0.0.1\",19001,IFP\n", "", {}},
      {"", "TRAC:UDP:TAG \"10.0.0.9\",19000,FSC\n", "", {E(kInvalidStringHead, "TRAC:UDP:TAG \"10.0.0.9\",19000,FSC")}},
      {"", "TRAC:UDP:TAG \"10.0.0.300\",19000,FSC\n", "",
       {E(kInvalidStringHead, "TRAC:UDP:TAG \"10.0.0.300\",19000,FSC")}},
      {"", "TRAC:UDP:DEF:TAG \"255.255.255.255\",19000,FSC\n", "",
       {E(kInvalidStringHead, "TRAC:UDP:DEF:TAG \"255.255.255.255\",19000,FSC")}},
      {"", "TRAC:UDP:FLAG \"" + own + "\",19000,\"VOLT:AC\",\"FREQ:OFFS\"\n", "", {}},
      {"", "TRAC:UDP:FLAG \"127.0.0.1\",1,\"NOPE\"\n", "", {E(kInvalidStringHead, "TRAC:UDP:FLAG \"127.0.0.1\",1,\"NOPE\"")}},
      {"", "TRAC:TCP:TAG \"10.0.0.2\",19000,AUD\n", "", {E(kInvalidStringHead, "TRAC:TCP:TAG \"10.0.0.2\",19000,AUD")}},
      {"", "TRAC:UDP:DEL ALL\n", "", {}},
  };
}

// The same foreign destinations once the receiver allows any address.
inline std::vector<Exchange> AnyDestinationTable() {
  // The caller must set CDestinationList::m_bAnyDestination first, otherwise these rows are
  // refused as in DestinationTable.
  return {
      {"", "TRAC:UDP:TAG \"10.0.0.9\",19000,FSC\n", "", {}},
      {"", "TRAC:TCP:TAG \"10.0.0.2\",19000,AUD\n", "", {}},
      {"", "TRAC:UDP:FLAG \"10.0.0.9\",19000,\"VOLT:AC\"\n", "", {}},
  };
}

inline std::vector<Exchange> FileNameTable() {
  // Too long for a file name, so the error is -257 instead of the -256 of a name that is merely
  // absent. Entries keep 45 characters of the unit: after the 12 of MMEM:DATA? and its quote 33
  // letters remain, after the 10 of MMEM:DEL and its quote 35.
  const std::string longName(56, 'a');
  return {
      {"", "MMEM:DATA? \"missing.txt\"\n", "", {"-256,\"File name not found;MMEM:DATA? \"missing.txt\"\""}},
      {"", "MMEM:DATA? \"" + longName + "\"\n", "", {"-257,\"File name error;MMEM:DATA? \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""}},
      {"", "MMEM:DEL \"tv.html\"\n", "", {"-258,\"Media protected;MMEM:DEL \"tv.html\"\""}},
      {"", "MMEM:DEL \"missing.txt\"\n", "", {"-256,\"File name not found;MMEM:DEL \"missing.txt\"\""}},
      {"", "MMEM:DEL \"" + longName + "\"\n", "", {"-257,\"File name error;MMEM:DEL \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""}},
  };
}

}  // namespace acttest
