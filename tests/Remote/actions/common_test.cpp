// Common commands, status registers, the error queue and the FORMat settings, as a client
// exchanges them.
#include <gtest/gtest.h>

#include "actionrig.h"

using namespace acttest;

namespace {

class Common : public ActionTest {};

TEST_F(Common, CommonCommandsAndQueries) {
  CSession& s = NewSession();
  // The rows share one session and run in order, so each builds on the state left by those before
  // it. A row gives a preparing command, the message sent, the expected answer and the errors left
  // in the queue. The refused *ESE 65536 must leave 65535 in place, and *SRE 255 reads back 191
  // because bit 6, worth 64, cannot be set.
  RunTable(s, {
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
              });
}

TEST_F(Common, StatusRegistersAndErrorQueue) {
  CSession& s = NewSession();
  // After a semicolon a header continues at the level of the previous one, and a leading colon
  // returns to the root. STAT:PRES must clear the 5 and 9 set earlier. Errors leave the queue
  // oldest first: after *XYZ;*ABC a single STAT:QUE? takes *XYZ, and *ABC stays as the leftover
  // error.
  RunTable(s, {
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
              });
  // The values go out as a data transfer, so the text answer is empty and the transfer counter is
  // what shows that the query was served.
  EXPECT_EQ(s.Send("STAT:EXT:DATA?\n"), "");
  EXPECT_EQ(s.m_Action.m_nTransfers, 1);
}

TEST_F(Common, FormatSettingsAnswerTheirDefaults) {
  CSession& s = NewSession();
  // Nothing in this session sets a format first, so these are the values a new session starts
  // with.
  RunTable(s, {
                  {"", "FORM:BORD?;:FORM?;:FORM:SREG?;:FORM:MEM?;:FORM:DIAG:MON?\n", "NORM;ASC;ASC;ASC;ASC", {}},
              });
}

TEST_F(Common, HeaderSuffixesOnlyWhereTheCommandTakesThem) {
  CSession& s = NewSession();
  // Each row is refused without an answer, and the error text repeats the message without its
  // newline. The first three carry a digit the header does not accept and give -114. The last two
  // have no suffix and fail with other codes.
  RunTable(s, {
                  {"", "ROUT3:OPEN:ALL\n", "", {"-114,\"Header suffix out of range;ROUT3:OPEN:ALL\""}},
                  {"", "ROUT3:CLOS:STAT?\n", "", {"-114,\"Header suffix out of range;ROUT3:CLOS:STAT?\""}},
                  {"", "OUTP:BIT9?\n", "", {"-114,\"Header suffix out of range;OUTP:BIT9?\""}},
                  {"", "CALC:DSC:MARK:MAX\n", "", {"-113,\"Undefined header;CALC:DSC:MARK:MAX\""}},
                  {"", "INIT:CONT?\n", "", {"-100,\"Command error;INIT:CONT?\""}},
              });
}

}  // namespace
