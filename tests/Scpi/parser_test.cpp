/*
 * Feeds messages to the parser and compares what comes out on three sides: the calls to the
 * command actions, the errors in the queue and the events on the output channel. ParserRig joins
 * the parser to the recording fakes, and the expected lines use their format, with command codes
 * in hex. The cases go from headers and faults to the end of messages, blocks and the service
 * root. Input cut at arbitrary bytes must give the same record as whole input, and a last test
 * puts parser and status object in different processes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parserfixture.h"
#include "support/sim.h"

namespace {

using kztest::ParserRig;
using Lines = std::vector<std::string>;

// The status object's requests travel as signals: the kernel stand-in is booted.
class Parser : public sim::Sim {};

// What the actions saw for one message.
Lines Calls(const std::string& text) {
  // A new rig for each message, so neither header level nor queued errors carry over.
  ParserRig r;
  r.Feed(text);
  return r.actions.calls;
}

// Headers match in short or long form and in either case, and the leading SENS may be left out.
// Different headers may share a code: *TRG and INIT:CONM both reach 5F. Hex and binary numbers
// arrive as decimal text, #H1F as 31.
TEST_F(Parser, HeadersReachTheirCodes) {
  struct Case {
    const char* in;
    Lines calls;
  } cases[] = {
      {"FREQ 100 MHZ\n", {"data A4 #1 100e0u6 tLF"}},
      {"SENS:FREQ 100 MHZ\n", {"data A4 #1 100e0u6 tLF"}},
      {"frequency 100mahz\n", {"data A4 #1 100e0u6 tLF"}},
      {"FREQ?\n", {"nodata A4 ?"}},
      {"FREQ 1.5E3 KHZ\n", {"data A4 #1 1.5e3u3 tLF"}},
      {"FREQ 100\n", {"data A4 #1 100e0u0 tLF"}},
      {"FREQ +7.25\n", {"data A4 #1 7.25e0u0 tLF"}},
      {"FREQ MIN\n", {"char A4 #1 1/0 tLF"}},
      {"*TRG\n", {"nodata 5F"}},
      {"INIT:CONM\n", {"nodata 5F"}},
      {"STAT:QUE?;:STAT:QUE:NEXT?\n", {"nodata 35 ?", "nodata 35 ?"}},
      {"*ESE #H1F\n", {"data 2 #1 31e0u0 tLF"}},
      {"*SRE #B101;*PRE #H1F\n", {"data A #1 5e0u0 t;", "data 8 #1 31e0u0 tLF"}},
      {"*ESE #HFFFFFFFF\n", {"data 2 #1 4294967295e0u0 tLF"}},
      {"SYST:TIME 12,30,15\n", {"data 16 #1 12e0u0 t,", "data 16 #2 30e0u0 t,", "data 16 #3 15e0u0 tLF"}},
      {"DEM A0\n", {"char BA #1 4/5 tLF"}},
      {"GCON:MODE MGC\n", {"char B8 #1 1/13 tLF"}},
      {"SYST:COMM:LAN:ADDR \"172.16.2.1\"\n", {"string 27 #1 172.16.2.1 tLF"}},
      {"SYST:COMM:SOCK:ACT:PORT?\n", {"nodata 31 ?"}},
      {"ROUT:CLOS (@1,5:7)\n", {"expr E0 #1 @1,5:7 tLF"}},
      {"ROUT2:CLOS (@1!2)\n", {"expr E0 #1 @1!2 tLF s2.1"}},
      {"OUTP:BIT3 ON\n", {"char E9 #1 1/3 tLF s1.3"}},
      {"MSC:CHAN MYNAME\n", {"name CC #1 MYNAME tLF"}},
      {"MEM:CLE MEM1,MAX\n", {"name 80 #1 MEM1 t,", "char 80 #2 2/1 tLF"}},
      {"SWE:DWEL 5 MS\n", {"data BF #1 5e0u-3 tLF"}},
      {"TRAC:UDP:TAG \"127.0.0.1\",5555,CW,\"x\"\n",
       {"string 6E #1 127.0.0.1 t,", "data 6E #2 5555e0u0 t,", "char 6E #3 128/0 t,", "string 6E #4 x tLF"}},
      {"TRAC:FEED:CONT MTRACE,ALW\n", {"char 67 #1 0/20 t,", "char 67 #2 0/19 tLF"}},
      {"DIAG:INFO:SDAT?\n", {"nodata F1 ?"}},
      {"DIAG:SERV:MEAS:TPO2 ALL\n", {"char F6 #1 5/0 tLF s1.1.1.2"}},
      {"  FREQ?\n", {"nodata A4 ?"}},
      {"\n", {}},
      {";;\n", {}},
  };
  // The meaning of M depends on the unit: 100 MHZ carries exponent 6 and 5 MS carries -3. The mark
  // after "t" is the character that ended the item, so "t," tells an action that more items
  // follow.
  for (const Case& c : cases) EXPECT_EQ(Calls(c.in), c.calls) << c.in;
}

// After ";" a header is looked up at the level of the unit before it, so AFC behind FREQ:STEP is
// FREQ:AFC. A leading ":" goes back to the root, which is how FREQ? is reached from SYST:AUD.
TEST_F(Parser, RelativeHeadersAfterSemicolon) {
  struct Case {
    const char* in;
    Lines calls;
  } cases[] = {
      {"SENS:FREQ 100 MHZ;BAND 10 KHZ\n", {"data A4 #1 100e0u6 t;", "data 99 #1 10e0u3 tLF"}},
      {"FREQ 100 MHZ;BAND 10 KHZ\n", {"data A4 #1 100e0u6 t;", "data 99 #1 10e0u3 tLF"}},
      {"FREQ 100 MHZ;:BAND 10 KHZ\n", {"data A4 #1 100e0u6 t;", "data 99 #1 10e0u3 tLF"}},
      {"FREQ:STEP 5;AFC ON\n", {"data A6 #1 5e0u0 t;", "char A7 #1 1/3 tLF"}},
      {"SYST:AUD:VOL 5;BAL 2\n", {"data 11 #1 5e0u0 t;", "data 10 #1 2e0u0 tLF"}},
      {"SYST:AUD:VOL 5;:FREQ?\n", {"data 11 #1 5e0u0 t;", "nodata A4 ?"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Calls(c.in), c.calls) << c.in;
}

// Every syntax fault: its queue text and the part of the message it quotes; the other units run.
TEST_F(Parser, ErrorsAndTheirTexts) {
  // One digit more than a number may have. The quoted part of a message ends after 45 characters,
  // here "FREQ " and 40 digits.
  const std::string n41 = std::string(41, '1');
  // Items go to the action as they are read, so a fault further on does not take back earlier
  // ones: SYST:TIME 12,30 has delivered 12 before its end turns out to come too early. The calls
  // column therefore holds partial commands too.
  struct Case {
    std::string in;
    Lines errors;
    Lines calls;
  } cases[] = {
      {"FREQ:XYZ 5;:FREQ 100 MHZ\n", {"-113,\"Undefined header;FREQ:XYZ 5\""}, {"data A4 #1 100e0u6 tLF"}},
      {"FREQ:XYZ 5;FREQ 100 MHZ\n",
       {"-113,\"Undefined header;FREQ:XYZ 5\"", "-113,\"Undefined header;FREQ 100 MHZ\""}, {}},
      {"FREQU 5\n", {"-113,\"Undefined header;FREQU 5\""}, {}},
      {"FREQ " + n41 + "\n", {"-124,\"Too many digits;FREQ " + n41.substr(0, 40) + "\""}, {}},
      {"FREQUENCYABCD 1\n", {"-112,\"Program mnemonic too long;FREQUENCYABCD 1\""}, {}},
      {"*IDNXXXXXXXXXX?\n", {"-112,\"Program mnemonic too long;*IDNXXXXXXXXXX?\""}, {}},
      {"*XYZ\n", {"-113,\"Undefined header;*XYZ\""}, {}},
      {"FREQ100 5\n", {"-114,\"Header suffix out of range;FREQ100 5\""}, {}},
      {"FREQ2 5\n", {"-114,\"Header suffix out of range;FREQ2 5\""}, {}},
      {"OUTP:BIT0 ON\n", {"-114,\"Header suffix out of range;OUTP:BIT0 ON\""}, {}},
      {"SYST:TIME 12,30\n", {"-103,\"Invalid separator;SYST:TIME 12,30\""}, {"data 16 #1 12e0u0 t,"}},
      {"SYST:TIME 12;*CLS\n", {"-103,\"Invalid separator;SYST:TIME 12\""}, {"nodata 1"}},
      {"SYST:TZON 1,2,3\n", {}, {"data 18 #1 1e0u0 t,", "data 18 #2 2e0u0 t,", "data 18 #3 3e0u0 tLF"}},
      {"TEST SHOR,REP,X\n", {"-102,\"Syntax error;TEST SHOR,REP,X\""}, {"char 8E #1 0/24 t,"}},
      {"TRAC:LIM MTRACE,50,5\n", {"-100,\"Command error;TRAC:LIM MTRACE,50,5\""},
       {"char 68 #1 0/20 t,", "data 68 #2 50e0u0 t,"}},
      {"TEST SHOR\n", {"-103,\"Invalid separator;TEST SHOR\""}, {}},
      {"FREQ 1E1234\n", {"-123,\"Exponent too large;FREQ 1E1234\""}, {}},
      {"FREQ 1 THZ\n", {"-131,\"Invalid suffix;FREQ 1 THZ\""}, {}},
      {"FREQ 1 MHZMHZMHZMHZM\n", {"-134,\"Suffix too long;FREQ 1 MHZMHZMHZMHZM\""}, {}},
      {"DEM XYZ\n", {"-141,\"Invalid character data;DEM XYZ\""}, {}},
      {"DEM ABCDEFGHIJKLM\n", {"-144,\"Character data too long;DEM ABCDEFGHIJKLM\""}, {}},
      {"DEM 5\n", {"-128,\"Numeric data not allowed;DEM 5\""}, {}},
      {"*ESE ON\n", {"-102,\"Syntax error;*ESE ON\""}, {}},
      {"*ESE \"x\"\n", {"-158,\"String data not allowed;*ESE \"x\"\""}, {}},
      {"*ESE (@1)\n", {"-178,\"Expression data not allowed;*ESE (@1)\""}, {}},
      {"*ESE #15abcde\n", {"-168,\"Block data not allowed;*ESE #15ABCDE\""}, {}},
      {"SYST:COMM:LAN:ADDR 5\n", {"-128,\"Numeric data not allowed;SYST:COMM:LAN:ADDR 5\""}, {}},
      {"STAT:EXT:DATA #H5\n", {"-128,\"Numeric data not allowed;STAT:EXT:DATA #H5\""}, {}},
      {"SYST:AUD:REM:MODE 1.5\n", {"-104,\"Data type error;SYST:AUD:REM:MODE 1.5\""}, {}},
      {"*ESE 1,2\n", {"-103,\"Invalid separator;*ESE 1,2\""}, {}},
      {"OUTP:VID 5\n", {"-102,\"Syntax error;OUTP:VID 5\""}, {}},
      {"SYST\n", {"-102,\"Syntax error;SYST\""}, {}},
      {"*CLS 5\n", {"-102,\"Syntax error;*CLS 5\""}, {}},
      {"FREQ%\n", {"-103,\"Invalid separator;FREQ%\""}, {}},
      {"%%;FREQ?\n", {"-101,\"Invalid character;%%\""}, {"nodata A4 ?"}},
      {"FREQ:XYZ %%\n", {"-101,\"Invalid character;FREQ:XYZ %%\""}, {}},
      {"SYST:AUD:REM:MODE #Q77777777777777\n", {"-222,\"Data out of range;SYST:AUD:REM:MODE #Q77777777777777\""}, {}},
      {"SYST:AUD:REM:MODE #Q37777777777\n", {}, {"data 12 #1 4294967295e0u0 tLF"}},
      {"*ESE #H123456789\n", {"-124,\"Too many digits;*ESE #H123456789\""}, {}},
      {"FREQ 5;  BAND 7;\n", {}, {"data A4 #1 5e0u0 t;", "data 99 #1 7e0u0 t;"}},
      {"FREQ:XYZ;  FREQ?\n", {"-113,\"Undefined header;FREQ:XYZ; \"", "-113,\"Undefined header;FREQ?\""}, {}},
      {"FREQ:XYZ 5\r\n", {"-113,\"Undefined header;FREQ:XYZ 5\""}, {}},
      {"FREQ " + std::string(60, 'A') + "\n", {"-144,\"Character data too long;FREQ " + std::string(40, 'A') + "\""}, {}},
  };
  // Two limits on numbers differ: nine hex digits are too many digits (-124), while an octal
  // number may be long enough to pass that check and still exceed 32 bits (-222). #Q37777777777 is
  // exactly 4294967295 and passes. A unit that fails under FREQ also leaves the next one relative
  // to FREQ, which is why FREQ:XYZ 5;FREQ 100 MHZ gives two errors.
  for (const Case& c : cases) {
    ParserRig r;
    r.Feed(c.in);
    EXPECT_EQ(r.Errors(), c.errors) << c.in;
    EXPECT_EQ(r.actions.calls, c.calls) << c.in;
  }
}

TEST_F(Parser, ActionErrorsAndCommitFailuresAreQueued) {
  ParserRig r;
  r.actions.failCodes = {0xA4};
  // The second number selects a text of its own, such as "Not during scan". When it is 0, as
  // further down, the error quotes the unit instead.
  r.actions.failWith = CError(34, 8, 0);
  r.actions.commitError = CError(35, 3, 0);
  r.Feed("FREQ 5;BAND 7\n");
  // The action's error comes before the commit's, since the commit follows the units of the
  // message. The next message reports one error because the fake hands out its commit error once.
  EXPECT_EQ(r.Errors(), (Lines{"-221,\"Settings conflict;Not during scan\"", "-222,\"Data out of range;Value too high\""}));
  r.actions.failWith = CError(35, 0, 0);
  r.Feed("FREQ 5\n");
  EXPECT_EQ(r.Errors(), (Lines{"-222,\"Data out of range;FREQ 5\""}));
}

TEST_F(Parser, OutputChannelSeesQueriesUnitsAndMessageEnds) {
  ParserRig r;
  r.Feed("FREQ?;BAND?;*OPC\nFREQ 5\n");
  // "query" is announced once for a message, at its first query, however many follow. Units are
  // reported one by one and "eos" closes each message; the second one has no query and so no
  // announcement.
  EXPECT_EQ(r.out.events, (Lines{"query", "processed A4?", "processed 99?", "processed 6", "eos", "processed A4", "eos"}));
  // One commit for each message, not for each unit: four units in two messages give 2.
  EXPECT_EQ(r.actions.commits, 2);
}

// A failing last unit still ends the message: the earlier answer goes out with it.
TEST_F(Parser, FailedLastUnitStillEndsTheMessage) {
  ParserRig r;
  r.Feed("FREQ?;XYZ\n");
  EXPECT_EQ(r.out.events, (Lines{"query", "processed A4?", "eos"}));
  // The settings of a message are committed even when its last unit could not be read.
  EXPECT_EQ(r.actions.commits, 1);
  EXPECT_EQ(r.Errors(), (Lines{"-113,\"Undefined header;XYZ\""}));
}

// A query refused by its action still ends its message: the output channel completes the line,
// empty when nothing answered. Only a last unit that never ran (its error recorded while it was
// read, an item's action refusing at a comma included) in a message that answered nothing
// before it discards the announced query; with an earlier answer the message ends.
TEST_F(Parser, OnlyAQueryThatNeverRanLeavesItsMessageWithoutLine) {
  // Code 0 in the second column means that no action fails. The two TRAC:VAL? rows differ in that
  // alone: with 6B failing, the first item is refused at the comma, the unit never runs and the
  // query is aborted; without it the unit runs and the message ends.
  const struct {
    const char* text;
    uint32_t fails;   // the command whose action fails
    Lines events;
    size_t errors;
  } cases[] = {
      {"TEST? SHOR\n", 0, {"query", "abort"}, 1},
      {"FREQ?\n", 0xA4, {"query", "processed A4?", "eos"}, 1},
      {"FREQ?;BAND?\n", 0xA4, {"query", "processed A4?", "processed 99?", "eos"}, 1},
      {"BAND?;FREQ?\n", 0xA4, {"query", "processed 99?", "processed A4?", "eos"}, 1},
      {"FREQ?;TEST? SHOR\n", 0, {"query", "processed A4?", "eos"}, 1},
      {"FREQ?;TEST? SHOR\n", 0xA4, {"query", "processed A4?", "abort"}, 2},
      {"TEST? SHOR;*OPC\n", 0, {"query", "processed 6", "eos"}, 1},
      {"FREQ 5;XYZ?\n", 0, {"processed A4", "eos"}, 1},
      {"TRAC:VAL? SSTART,5\n", 0x6B, {"query", "abort"}, 1},
      {"TRAC:VAL? SSTART,5\n", 0, {"query", "processed 6B?", "eos"}, 0},
  };
  for (const auto& c : cases) {
    ParserRig r;
    if (c.fails) r.actions.failCodes = {c.fails};
    r.actions.failWith = CError(35, 0, 0);
    // An earlier query that was refused does not count as an answer: FREQ?;TEST? SHOR ends with
    // "eos" when FREQ? works but with "abort" when A4 fails. If a later unit does run, as *OPC
    // behind TEST? SHOR, the message ends normally.
    r.Feed(c.text);
    EXPECT_EQ(r.out.events, c.events) << c.text << " failing " << c.fails;
    EXPECT_EQ(r.Errors().size(), c.errors) << c.text << " failing " << c.fails;
  }
}

TEST_F(Parser, DeepHeadersAreRefused) {
  ParserRig r;
  // ADDR is repeated far beyond the depth the parser follows. The refusal costs this unit alone,
  // so *CLS behind it still runs, and the error quotes the first 45 characters.
  const std::string lan = "SYST:COMM:LAN:ADDR:ADDR:ADDR:ADDR:ADDR:ADDR:ADDR:ADDR:ADDR:ADDR:ADDR:PORT?";
  r.Feed(lan + ";*CLS\n");
  EXPECT_EQ(r.Errors(), (Lines{"-113,\"Undefined header;" + lan.substr(0, 45) + "\""}));
  EXPECT_EQ(r.actions.calls, (Lines{"nodata 1"}));
  // Nine levels are still fine.
  r.Feed("SYST:COMM:LAN:ADDR:ADDR:PORT?\n");
  // Repeating ADDR is accepted up to a point: with two of them PORT? still reaches 2A, with three
  // the header is refused.
  EXPECT_EQ(r.actions.calls.back(), "nodata 2A ?");
  r.Feed("SYST:COMM:LAN:ADDR:ADDR:ADDR:PORT?\n");
  EXPECT_EQ(r.Errors().size(), 1u);
}

TEST_F(Parser, BlocksDefiniteAndIndefinite) {
  {
    ParserRig r;
    // The 1 says that one length digit follows and the 5 is the length, so the block is "abcde"
    // and the parser goes on at ";".
    r.Feed("STAT:EXT:DATA #15abcde;*CLS\n");
    EXPECT_EQ(r.actions.calls, (Lines{"block 4B #1 abcde", "nodata 1"}));
  }
  {
    ParserRig r;
    r.Feed("STAT:EXT:DATA #0ab\n");
    EXPECT_EQ(r.actions.calls, (Lines{}));  // the fake waits for length 0 to end: nothing consumed as a block
  }
  {
    // A letter among the length digits drops the rest of the message; the next one parses.
    ParserRig r;
    // The 2 promises two length digits but "a" is none. Where the block ends is then unknown, so
    // the rest up to the line feed is skipped and *CLS must not run. The answer to FREQ? still
    // goes out, hence "eos" and not "abort".
    r.Feed("FREQ?;STAT:EXT:DATA #2a5abcde;*CLS\n*RST\n");
    EXPECT_EQ(r.Errors(), (Lines{"-161,\"Invalid block data;\"\"\""}));
    EXPECT_EQ(r.actions.calls, (Lines{"nodata A4 ?", "nodata 9"}));
    EXPECT_EQ(r.out.events, (Lines{"query", "processed A4?", "eos", "processed 9", "eos"}));
  }
  {
    // A fault before any answer discards the announced query.
    ParserRig r;
    // The chunk ends right behind the digit count, so the parser has to remember across calls that
    // nine length digits are due; the "x" in the next chunk is then the fault.
    r.Feed("STAT:EXT:DATA? #9");
    r.Feed("x\n*RST\n");
    EXPECT_EQ(r.out.events, (Lines{"query", "abort", "processed 9", "eos"}));
  }
  {
    ParserRig r;
    // One length digit with the value 0: a definite block without any bytes is refused with -161.
    r.Feed("STAT:EXT:DATA #10;*CLS\n");
    EXPECT_EQ(r.Errors(), (Lines{"-161,\"Invalid block data;\"\"\""}));
  }
}

// A line feed where a block's length digit belongs ends the message it fails in: the error
// carries the unit up to that line feed, and the next message is parsed from its first byte.
TEST_F(Parser, LineFeedAmongBlockLengthDigitsEndsTheMessage) {
  // The line feed ends the message although the digit count promised more: "#31" has one of its
  // three digits. Taking it for a wrong digit and skipping to the next line feed would swallow the
  // following message, which the calls column would show.
  const struct {
    const char* text;
    Lines errors;
    Lines calls;
    Lines events;
  } cases[] = {
      {"MMEM:DATA \"x\",#9\nFREQ?\n",
       {"-161,\"Invalid block data;MMEM:DATA \"x\",#9\""},
       {"string 87 #1 x t,", "nodata A4 ?"},
       {"eos", "query", "processed A4?", "eos"}},
      {"STAT:EXT:DATA #31\n*RST\n", {"-161,\"Invalid block data;STAT:EXT:DATA #31\""}, {"nodata 9"},
       {"eos", "processed 9", "eos"}},
      {"FREQ?;STAT:EXT:DATA #2\n*RST\n", {"-161,\"Invalid block data;STAT:EXT:DATA #2\""},
       {"nodata A4 ?", "nodata 9"}, {"query", "processed A4?", "eos", "processed 9", "eos"}},
      {"STAT:EXT:DATA? #9\nFREQ?\n", {"-161,\"Invalid block data;STAT:EXT:DATA? #9\""}, {"nodata A4 ?"},
       {"query", "abort", "query", "processed A4?", "eos"}},
  };
  for (const auto& c : cases) {
    ParserRig r;
    r.Feed(c.text);
    EXPECT_EQ(r.Errors(), c.errors) << c.text;
    EXPECT_EQ(r.actions.calls, c.calls) << c.text;
    // The first message ends by the same rule as elsewhere: "eos" when it has no query or one has
    // answered, "abort" when a query was announced and nothing answered it.
    EXPECT_EQ(r.out.events, c.events) << c.text;
    // Both messages are committed, the one that failed in its block included.
    EXPECT_EQ(r.actions.commits, 2) << c.text;
  }
}

TEST_F(Parser, ServiceRootOnlyWithTheOption) {
  {
    ParserRig r;
    r.Feed("DIAG:IF:LEV?\n");
    // Without the option the service headers do not exist for the session, so the error is the one
    // for an unknown header.
    EXPECT_EQ(r.Errors(), (Lines{"-113,\"Undefined header;DIAG:IF:LEV?\""}));
  }
  {
    ParserRig r;
    r.parser.SetServiceRoot(true);
    // With the option, service headers and ordinary ones work in the same message. AMPL2 is logged
    // with four suffixes for three written levels: a level left out counts as 1.
    r.Feed("DIAG:IF:LEV?;AMPL2 5;:RET;:FREQ?\n");
    EXPECT_EQ(r.actions.calls, (Lines{"nodata FD ?", "data FE #1 5e0u0 t; s1.1.1.2", "nodata 103", "nodata A4 ?"}));
    EXPECT_EQ(r.Errors(), Lines{});
    r.Feed("DIAG:DSP:LOAD?;:XYZ\n");
    EXPECT_EQ(r.actions.calls.back(), "nodata F8 ?");
    EXPECT_EQ(r.Errors(), (Lines{"-113,\"Undefined header;:XYZ\""}));
  }
  {
    ParserRig r;
    // Selecting table 1 directly gives the service headers alone: DIAG:IF:LEV? is found and :FREQ?
    // makes no call.
    r.parser.switch_starttab_indx(1);
    r.Feed("DIAG:IF:LEV?;:FREQ?\n");
    EXPECT_EQ(r.actions.calls, (Lines{"nodata FD ?"}));
    r.parser.switch_starttab_indx(7);
    // Index 0 brings the ordinary headers back, even after the switch to 7 just before it.
    r.parser.switch_starttab_indx(0);
    r.Feed("FREQ?\n");
    EXPECT_EQ(r.actions.calls.back(), "nodata A4 ?");
  }
}

// Every message cut once after every byte, and fed byte by byte, parses as in one chunk.
TEST_F(Parser, SplitAfterAnyByteParsesTheSame) {
  // Chosen so that a cut can fall inside a header, number, string, unit, block length, block data
  // or pair of quotes, and in the skipped rest of a faulty message. The first one has &POL in the
  // middle of a header.
  const std::string messages[] = {
      "FR&POLEQ 1.5E3 MHZ;BAND?;:SYST:TIME 1,2,3\n",
      "FREQ:XYZ 5;:FREQ 100 MHZ\nDEM A0;*ESE #H1F\n",
      "STAT:EXT:DATA #15abcde;*CLS\n",
      "FREQ?;STAT:EXT:DATA #2a5abcde;*CLS\n*RST\n",
      "MMEM:DATA \"x\",#9\nFREQ?\n",
      "FREQ?;STAT:EXT:DATA #31\n*RST\n",
      "TRAC:UDP:TAG \"a\"\"b\",5555,CW;(@1!2:3)\n",
      "  *IDN?; SENS:FREQ? ;  \r\n",
      "%%;FREQ " + std::string(60, '1') + "\n",
  };
  for (const std::string& m : messages) {
    ParserRig whole;
    whole.Feed(m);
    // The uncut run is the reference, so this test finds differences between chunkings; whether
    // the result itself is right is checked by the tests above.
    const Lines expected = whole.Trace();
    // Runs from 1 to size - 1, so both pieces hold at least one byte.
    for (size_t cut = 1; cut < m.size(); ++cut) {
      ParserRig r;
      r.Feed(m, {cut});
      EXPECT_EQ(r.Trace(), expected) << m << " cut at " << cut;
    }
    // Cuts at each offset, which leaves one byte to a chunk and makes the parser keep its whole
    // state between calls.
    std::vector<size_t> every;
    for (size_t i = 1; i < m.size(); ++i) every.push_back(i);
    ParserRig bytes;
    bytes.Feed(m, every);
    EXPECT_EQ(bytes.Trace(), expected) << m << " byte by byte";
  }
}

TEST_F(Parser, ChunksLongerThanSixteenBitsParseWhole) {
  ParserRig r;
  std::string m;
  // The units take 98890 bytes in all: "FREQ " and ";" are six, plus one to four digits. That is
  // beyond 65535, so a length kept in 16 bits would wrap and lose units.
  for (int i = 0; i < 10000; ++i) m += "FREQ " + std::to_string(i) + ";";
  m += "*CLS\n";
  ASSERT_GT(m.size(), 70000u);
  r.Feed(m);
  // 10000 settings and the *CLS; the last setting, at index 9999, shows that the end of the chunk
  // was parsed as well.
  EXPECT_EQ(r.actions.calls.size(), 10001u);
  EXPECT_EQ(r.actions.calls[9999], "data A4 #1 9999e0u0 t;");
  EXPECT_EQ(r.Errors(), Lines{});
}

}  // namespace

namespace {

// The parser in its input process, the status object in the output process, in real time: every
// error request waits for the output process, so the queue holds them in order.
TEST(ParserRealTime, ErrorsReachTheStatusObjectOfAnotherProcess) {
  // Real time instead of simulated time, as two processes have to take turns here. Boot comes
  // before the process is created and Halt ends the test.
  sim::Boot(false);
  kztest::CFakeScpiOut out;
  kztest::CFakeActions actions;
  CVN460State state;
  state.SetScpiOut(&out);
  // The status object is served by a process of its own, which must be running before the parser
  // sends its first error request. Its output channel is set before that.
  os::Pid srv = CSignalHandler::CreateGenericProcess(8192, 10, &state, "scpiout");
  os::start(srv);
  ASSERT_TRUE(sim::RunInProcess([&] {
    CParser parser;
    parser.SetRemoteAction(&actions);
    parser.SetScpiOut(&out);
    parser.SetState(&state);
    // Two messages in one chunk, with three faults in the first and one in the second, so the
    // order is checked within a message and across the line feed.
    std::string m = "FREQ:XYZ;FREQU 5;*ESE ON\nDEM XYZ\n";
    parser.ParseString(m.data(), m.size());
    // Read in the same process after ParseString has returned: each error request has waited for
    // the status object by then, so the four errors are in the queue.
    state.ReadErrQueueAll2ScpiOut();
  }, 20, "scpiin", 10'000'000));
  EXPECT_EQ(out.Answers(),
            "-113,\"Undefined header;FREQ:XYZ\",-113,\"Undefined header;FREQU 5\",-102,\"Syntax error;*ESE ON\","
            "-141,\"Invalid character data;DEM XYZ\"");
  // The state is a local object, so it has to be taken out of the handler's registry before it
  // goes out of scope.
  CSignalHandler::DeRegisterHandler(&state);
  sim::Halt();
}

}  // namespace
