/*
 * Checks the command tables of the parser and the text helpers used with them. Each tree row may
 * point to a child table, which leads on to the next level of a command, and to a data row, which
 * describes the parameters and may name a further data row. The first tests count, walk and
 * cross-check these links, then compare chosen rows with known values. The later ones cover name
 * matching, number conversion and address parsing, where the exact return codes matter as much as
 * the results.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Scpi/scpihelp.h"
#include "Scpi/scpitree.h"

using namespace scpi;

namespace {

// A table has no stored length here; a row with an empty name ends it.
int Rows(const tabelement* t) {
  int n = 0;
  while (t[n].name[0]) ++n;
  return n;
}

// Follows a path of names (exact table names, brackets included) from a root.
const tabelement* Node(const tabelement* table, std::vector<std::string> path) {
  const tabelement* row = nullptr;
  for (const std::string& name : path) {
    // The previous name was a leaf, so the rest of the path cannot exist.
    if (!table) return nullptr;
    row = nullptr;
    for (const tabelement* r = table; r->name[0]; ++r)
      if (name == r->name) row = r;
    if (!row) return nullptr;
    // This may be null, which matters only if another name follows.
    table = row->child;
  }
  return row;
}

// Every node reachable from a root, counting each (table, row) once.
void Walk(const tabelement* t, std::set<const tabelement*>& seen) {
  for (const tabelement* r = t; r->name[0]; ++r) {
    // Tables are shared and can lead back to themselves, as LAN does through ADDRess. Without this
    // stop the recursion would not end.
    if (!seen.insert(r).second) continue;
    if (r->child) Walk(r->child, seen);
  }
}

// The totals support each other: 344 rows under maintree, 17 of the service tree's own and 13 in
// com_0 make 374. The 41 rows below STATus belong to both trees and are already among the 344.
// Adding or removing a command changes several of these numbers.
TEST(ScpiTree, CountsOfTheTables) {
  EXPECT_EQ(Rows(maintree), 19);
  EXPECT_EQ(Rows(service_maintree), 4);
  EXPECT_EQ(Rows(com_0), 13);
  EXPECT_EQ(start_table_ptr[0], maintree);
  EXPECT_EQ(start_table_ptr[1], service_maintree);
  EXPECT_EQ(datatablen, 133);
  int rows = 0;
  for (int i = 0; i < kTreeTableCount; ++i) rows += Rows(kTreeTables[i].table);
  EXPECT_EQ(rows, 374);
  std::set<const tabelement*> main, service;
  Walk(maintree, main);
  Walk(service_maintree, service);
  EXPECT_EQ(main.size(), 344u);
  EXPECT_EQ(service.size(), 17u + 41u);  // its own rows and those below STATus
  EXPECT_EQ(kCharTableCount, 41);
  EXPECT_EQ(kSuffixTableCount, 6);
  int dataRows = 0;
  // A zero mask marks a row without parameter data.
  for (const datatabelement& d : datatab) dataRows += d.mask != 0;
  EXPECT_EQ(dataRows, 89);
}

TEST(ScpiTree, EveryNodeIsConsistent) {
  for (int i = 0; i < kTreeTableCount; ++i) {
    for (const tabelement* r = kTreeTables[i].table; r->name[0]; ++r) {
      SCOPED_TRACE(std::string(kTreeTables[i].name) + " " + r->name);
      EXPECT_LT(std::strlen(r->name), 16u);
      // A node that lets a child follow has one (THReshold:[UPPer] is the one leaf that
      // claims a child: a colon after it is an undefined header); one that takes data names an
      // existing row.
      if (std::strcmp(r->name, "[UPPer]") != 0 || std::strcmp(kTreeTables[i].name, "tab_OUTP_SQU_THR") != 0) {
        // This is checked both ways: a colon allowed without a child fails, and so does a child
        // that no colon can reach.
        EXPECT_EQ((r->follow & TK_COLON_MNEMONIC) != 0, r->child != nullptr);
      }
      if (r->follow & TK_SEPARATOR) {
        // This has to stop the test, as the next line uses the value as an index.
        ASSERT_LT(r->datarow, kDataRows);
        EXPECT_NE(datatab[r->datarow].mask, 0u);
      }
    }
  }
  // A chain of data rows must not lead into an empty row; kNoData ends it.
  for (int row = 0; row < kDataRows; ++row)
    if (datatab[row].mask && datatab[row].next != kNoData) { EXPECT_NE(datatab[datatab[row].next].mask, 0u) << row; }
}

// Paths use the names as the tables spell them, so optional levels are written with their
// brackets, as in [SAVE]. A row may have a code in only one slot: SYSTem:ERRor has just codeA and
// MMEMory:DELete just codeB. OUTPut:VIDeo has neither and serves only as a step to its children.
TEST(ScpiTree, SampleOfRows) {
  struct Case {
    const tabelement* root;
    std::vector<std::string> path;
    uint32_t a, b;
    uint16_t follow;
    uint8_t row;
  } cases[] = {
      {com_0, {"TRG"}, 0x5F, kNoCode, 0xC0, kNoData},
      {com_0, {"ESE"}, 0x2, 0x2, 0x30, 9},
      {maintree, {"SYSTem", "ERRor"}, 0x1A, kNoCode, 0x14, kNoData},
      {maintree, {"SYSTem", "ERRor", "COUNt"}, 0x1C, kNoCode, 0x10, kNoData},
      {maintree, {"SYSTem", "COMMunicate", "LAN", "[SAVE]", "ADDRess"}, 0x27, 0x27, 0x34, 14},
      {maintree, {"SYSTem", "COMMunicate", "LAN", "[SAVE]", "ADDRess", "ACTual", "PORT"}, 0x31, 0x31, 0x30, 117},
      {maintree, {"SYSTem", "COMMunicate", "SOCKet", "[SAVE]", "PING", "PERiod"}, 0x2E, 0x2E, 0x30, 5},
      {maintree, {"SYSTem", "TIME"}, 0x16, 0x16, 0x30, 92},
      {maintree, {"STATus", "QUEue", "NEXT"}, 0x35, kNoCode, 0x10, kNoData},
      {maintree, {"STATus", "EXTension", "FANout", "NTRansition"}, 0x51, 0x51, 0x30, 9},
      {maintree, {"[SENSe]", "FREQuency"}, 0xA4, 0xA4, 0x34, 0},
      {maintree, {"[SENSe]", "FREQuency", "REPLay", "STEP", "[INCRement]"}, 0xA6, 0xA6, 0x30, 0},
      {maintree, {"[SENSe]", "BWIDth", "IF", "PREFilter"}, 0x9B, 0x9B, 0x30, 127},
      {maintree, {"[SENSe]", "GCONtrol", "AUTO", "TIME"}, 0xB9, 0xB9, 0x30, 130},
      {maintree, {"[SENSe]", "VIDeo", "PICture"}, 0xD9, 0xD9, 0x30, 128},
      {maintree, {"[SENSe]", "MSCan", "CHANnel"}, 0xCC, 0xCC, 0x30, 81},
      {maintree, {"DATA", "UDP", "DEFault", "FLAG", "OFF"}, kNoCode, 0x76, 0x20, 100},
      {maintree, {"TRACe", "TCP", "DELete", "INACtive"}, 0x79, kNoCode, 0xC0, kNoData},
      {maintree, {"OUTPut", "BITaux", "[STATe]"}, 0xE9, 0xE9, 0x38, 20},
      {maintree, {"OUTPut", "VIDeo"}, kNoCode, kNoCode, 0x04, 0},
      {maintree, {"INITiate", "CONM", "[IMMediate]"}, 0x5F, kNoCode, 0xC0, kNoData},
      {maintree, {"DIAGnostic", "[SERVice]", "[MEASure]", "TPOint"}, kNoCode, 0xF6, 0x38, 36},
      {maintree, {"CALCulate", "IFPan", "MARKer", "MAXimum"}, 0x107, 0x107, 0xE4, 121},
      {maintree, {"MMEMory", "DELete"}, kNoCode, 0x88, 0x20, 14},
      {maintree, {"CALibration", "ROSCillator", "[DATA]", "DATE"}, 0x96, 0x96, 0x30, 92},
      {service_maintree, {"STATus", "TRACe", "ENABle"}, 0x54, 0x54, 0x30, 9},
      {service_maintree, {"DIAGnostic", "[SERVice]", "EEPRom"}, kNoCode, 0xFA, 0x38, 32},
      {service_maintree, {"DIAGnostic", "[SERVice]", "IF", "TEST"}, 0x102, 0x102, 0x30, 9},
      {service_maintree, {"RETurn"}, 0x103, kNoCode, 0xC0, kNoData},
  };
  for (const Case& c : cases) {
    std::string path;
    for (const std::string& p : c.path) path += ":" + p;
    SCOPED_TRACE(path);
    const tabelement* r = Node(c.root, c.path);
    // A misspelt or moved path ends here, before the row is read.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->codeA, c.a);
    EXPECT_EQ(r->codeB, c.b);
    EXPECT_EQ(r->follow, c.follow);
    EXPECT_EQ(r->datarow, c.row);
  }
  // Shared children: SOCKet is the LAN table, ADDRess leads back to it.
  EXPECT_EQ(Node(maintree, {"SYSTem", "COMMunicate", "SOCKet"})->child,
            Node(maintree, {"SYSTem", "COMMunicate", "LAN"})->child);
  EXPECT_EQ(Node(maintree, {"SYSTem", "COMMunicate", "LAN", "ACTual", "ADDRess"})->child,
            Node(maintree, {"SYSTem", "COMMunicate", "LAN"})->child);
  // Both roots use the same STATus table, so a change to it shows in both trees.
  EXPECT_EQ(Node(service_maintree, {"STATus"})->child, Node(maintree, {"STATus"})->child);
  EXPECT_EQ(Node(maintree, {"SYSTem", "EEPRom"}), nullptr);
}

TEST(ScpiTree, DataRowsAndKeywordTables) {
  const datatabelement& r92 = datatab[92];
  EXPECT_EQ(r92.mask, 0xF00u);
  EXPECT_EQ(r92.count, 3);
  // The row names itself as its successor, and so does row 41. Code that follows next must
  // therefore not rely on reaching kNoData.
  EXPECT_EQ(r92.next, 92);
  // Suffix values are powers of ten: MAHZ has 6, for a factor of 1000000, and a negative value
  // such as -3 scales down. An empty name ends the list.
  EXPECT_EQ(datatab[0].suffix[4].value, 6);
  EXPECT_STREQ(datatab[0].suffix[4].name, "MAHZ");
  EXPECT_STREQ(datatab[0].suffix[5].name, "");
  EXPECT_EQ(datatab[5].suffix[1].value, -3);
  EXPECT_EQ(datatab[99].suffix[0].value, 1);
  EXPECT_EQ(datatab[119].suffix[0].value, 0);
  EXPECT_EQ(datatab[41].next, 41);
  EXPECT_EQ(datatab[41].count, 0);
  EXPECT_EQ(datatab[1].mask, 0u);
  std::map<std::string, const chartabelement*> byName;
  // The name is the key, so two tables with the same name would leave only the later one to be
  // found.
  for (int i = 0; i < kCharTableCount; ++i) byName[kCharTables[i].name] = kCharTables[i].table;
  // Looks a word up by the parser's own name rule, so short and long forms both work. An unknown
  // word gives null, but an unknown table name throws from at().
  auto find = [&](const char* table, const char* word) -> const chartabelement* {
    for (const chartabelement* c = byName.at(table); c->name[0]; ++c)
      if (scpicompare(word, c->name, static_cast<long>(std::strlen(word))) == 0) return c;
    return nullptr;
  };
  // Different words may stand for one value: A0 and IQ both give 4, as MGC and FIX both give 1.
  EXPECT_EQ(find("demod_paras", "A0")->value, 4u);
  EXPECT_EQ(find("demod_paras", "IQ")->value, 4u);
  EXPECT_EQ(find("demod_paras", "TV")->cls, 5);
  EXPECT_EQ(find("gcon_mode_paras", "MGC")->value, 1u);
  EXPECT_EQ(find("gcon_mode_paras", "FIX")->value, 1u);
  // This value needs 17 bits, so the field cannot be narrowed to 16.
  EXPECT_EQ(find("udp_tag_tab", "AIF")->value, 0x10000u);
  EXPECT_EQ(find("udp_tag_tab", "FAST")->value, 32u);
  EXPECT_EQ(find("c_0", "MAXIMUM")->cls, 1);
  // MAXI is neither the short nor the long form, so it is refused.
  EXPECT_EQ(find("c_0", "MAXI"), nullptr);
  EXPECT_EQ(find("swe_coun_paras", "INF")->cls, 4);
  EXPECT_EQ(find("tv_norm_tab", "N")->value, 7u);
  EXPECT_STREQ(byName.at("name_dummy")->name, "");
}

// Only the exact short form or the full name matches; FREQU lies between them and fails, and so
// does an empty token. A miss gives 1 for a plain name but 2 for the bracketed [SENSe], so callers
// must not treat the result as a yes or no.
TEST(ScpiHelp, NameRule) {
  struct Case {
    const char* token;
    const char* name;
    int result;
  } cases[] = {
      {"FREQ", "FREQuency", 0}, {"FREQUENCY", "FREQuency", 0}, {"FREQU", "FREQuency", 1},
      {"FRE", "FREQuency", 1},  {"SENS", "[SENSe]", 0},        {"SENSE", "[SENSe]", 0},
      {"XYZ", "[SENSe]", 2},    {"A0", "A0", 0},               {"LF_EOI", "LF_eoi", 0},
      {"LF", "LF_eoi", 1},      {"FREQUENCYX", "FREQuency", 1}, {"", "FREQuency", 1},
      {"E", "E", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scpicompare(c.token, c.name, static_cast<long>(std::strlen(c.token))), c.result) << c.token << " " << c.name;
  EXPECT_EQ(short_form_length("FREQuency"), 4);
  // The count does not look past an opening bracket, so this gives 0 and not 4.
  EXPECT_EQ(short_form_length("[SENSe]"), 0);
}

// The mantissa is shifted by the exponent and cut toward zero: 1.234 with exponent 2 is 123.4 and
// gives 123. A result of -0.5 gives 0 without a sign.
TEST(ScpiHelp, NumberConversions) {
  struct Float {
    const char* mantissa;
    short exponent;
    const char* out;
  } floats[] = {{"1.234", 2, "123"}, {"-5", -1, "0"}, {"12", 3, "12000"}, {"1.7", 0, "1"},
                {"-12.5", 1, "-125"}, {".5", 0, "0"}, {"123", -2, "1"}};
  for (const Float& f : floats) {
    char out[84];
    EXPECT_EQ(cnvt_float_int(out, f.mantissa, f.exponent), 0);
    EXPECT_STREQ(out, f.out) << f.mantissa;
  }
  char out[84];
  // The largest case here has 38 digits; 1 with exponent 38 would need 39 and is refused with 1.
  EXPECT_EQ(cnvt_float_int(out, "9.9", 37), 0);
  EXPECT_EQ(std::string(out), "99" + std::string(36, '0'));
  EXPECT_EQ(cnvt_float_int(out, "1", 38), 1);

  // SCPI writes infinity as 9.9E37 and not-a-number as 9.91E37; these are the same values as plain
  // digits. They get their own codes: -2, -3 for minus infinity, and -4.
  const std::string inf = "99" + std::string(36, '0');
  const std::string nan = "991" + std::string(35, '0');
  // The 32-bit conversion stops at 2147483629, which is 18 below the signed maximum. The 64-bit
  // one accepts up to 2 to the power 48 minus 1, so 281474976710656 is the first value refused.
  struct Int {
    std::string text;
    int r32;
    uint32_t v32;
    int r64;
  } ints[] = {
      {"2147483629", 0, 2147483629u, 0}, {"2147483630", -1, 0, 0},   {"2147483648", -1, 0, 0},
      {"-5", 0, 0xFFFFFFFBu, 0},          {" 7", 0, 7, 0},            {"+7", 0, 7, 0},
      {"1A", -1, 0, -1},                  {"", -1, 0, -1},            {inf, -2, 0, -2},
      {"-" + inf, -3, 0, -3},             {nan, -4, 0, -4},           {"281474976710655", -1, 0, 0},
      {"281474976710656", -1, 0, -1},     {"99999999999999999999999", -1, 0, -1},
  };
  for (const Int& c : ints) {
    uint32_t v = 0;
    uint64_t w = 0;
    EXPECT_EQ(ascbin32(c.text.c_str(), &v), c.r32) << c.text;
    // The value is compared only after success; for the 64-bit call just the return code is
    // checked.
    if (c.r32 == 0) { EXPECT_EQ(v, c.v32) << c.text; }
    EXPECT_EQ(ascbin64(c.text.c_str(), &w), c.r64) << c.text;
  }
  char s[16];
  uint2string(4294967295u, s);
  EXPECT_STREQ(s, "4294967295");
  bool_2string(-3, s);
  EXPECT_STREQ(s, "1");
  EXPECT_EQ(my_stricmp("MHz", "MHZ"), 0);
  EXPECT_EQ(my_stricmp("MHz", "MHZX"), 1);
  EXPECT_EQ(my_strnicmp("abcD", "ABCx", 3), 0);
  // The end of both strings stops the comparison before the limit of 5 is reached.
  EXPECT_EQ(my_strnicmp("ab", "ab", 5), 0);
  EXPECT_EQ(my_strnicmp("ab", "abc", 5), 1);
}

TEST(ScpiHelp, DottedAddressesAreStrict) {
  struct Case {
    const char* text;
    int result;
    uint32_t address;
  } cases[] = {
      {"172.16.2.1", 0, 0xAC100201u}, {"0.0.0.0", 0, 0},         {"255.255.255.255", 0, 0xFFFFFFFFu},
      {"172.16.2", -1, 0},            {"172.16.2.1.5", -1, 0},   {"256.1.1.1", -1, 0},
      {"1.2.3.4 ", -1, 0},            {" 1.2.3.4", -1, 0},       {"1..3.4", -1, 0},
      {"0x1.2.3.4", -1, 0},           {"0001.2.3.4", -1, 0},     {"1.2.3.-4", -1, 0},
      {"", -1, 0},                    {"4294967297", -1, 0},     {"010.2.3.4", 0, 0x0A020304u},
  };
  for (const Case& c : cases) {
    // The preset pattern shows that a refused text leaves the caller's address untouched.
    uint32_t a = 0x12345678;
    EXPECT_EQ(dotted2address(c.text, &a), c.result) << c.text;
    EXPECT_EQ(a, c.result == 0 ? c.address : 0x12345678u) << c.text;
  }
}

}  // namespace
