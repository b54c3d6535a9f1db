/*
 * Checks the error texts a client gets, from the fixed tables up to the finished read-out line. An
 * error type selects a table row and a status bit, a device code selects an extra text, and that
 * text is shortened for the queue and then set inside the quotes of the row. The small helpers
 * supply the buffers and return strings, so each stage is tested by itself.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Scpi/scpierror.h"

namespace {

// The value travels through a signed field, so 3600000000 is negative on the way and DeviceText
// has to read it as unsigned again. The returned length must not count the terminating NUL.
std::string Dev(int32_t dd, uint32_t value) {
  char out[kDeviceTextMax + 1];
  const size_t n = DeviceText(CError(0, dd, static_cast<int32_t>(value)), out);
  EXPECT_EQ(n, std::strlen(out));
  return out;
}

std::string Entry(const char* text) {
  char out[kEntryTextMax + 1];
  QueueEntryText(text, out);
  return out;
}

std::string ReadOut(E_TYPE type, const char* entry) {
  char out[100];
  ReadOutEntry(type, entry, out, sizeof(out));
  return out;
}

// The type is a row index and not the SCPI number, and two types may share a number: 11 and 12
// both read -113. The status bit follows the number's class, such as 0x20 for the -100s and 0x10
// for the -200s.
TEST(ScpiErrorTable, RowsAsTheClientReadsThem) {
  struct Case {
    E_TYPE type;
    const char* row;
    uint16_t esr;
  } cases[] = {
      {0, "0,\"No error\"", 0},
      {1, "-100,\"Command error\"", 0x20},
      {11, "-113,\"Undefined header\"", 0x20},
      {12, "-113,\"Undefined header\"", 0x20},
      {18, "-131,\"Invalid suffix\"", 0x20},
      {19, "-131,\"Invalid suffix\"", 0x20},
      {22, "-141,\"Invalid character data\"", 0x20},
      {23, "-141,\"Invalid character data\"", 0x20},
      {31, "-178,\"Expression data not allowed\"", 0x20},
      {32, "-200,\"Execution error\"", 0x10},
      {35, "-222,\"Data out of range\"", 0x10},
      {46, "-293,\"Referenced name already exists\"", 0x10},
      {47, "-300,\"Device-specific error\"", 0x08},
      {48, "-350,\"Queue overflow\"", 0x08},
      {52, "-363,\"Input buffer overrun\"", 0x08},
      {53, "-400,\"Query error\"", 0x04},
      {56, "-430,\"Query DEADLOCKED\"", 0x04},
      {57, "1,\"Device dependent error\"", 0x08},
      {64, "500,\"Replay error\"", 0x08},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_STREQ(iec_err_mess_tab[c.type], c.row);
    EXPECT_EQ(EsrBitOfType(c.type), c.esr);
  }
  // Rows are NUL-padded to their full width.
  EXPECT_EQ(iec_err_mess_tab[0][kErrRowSize - 1], '\0');
  EXPECT_EQ(ScpiErrorNumber(15), -123);
  // Types outside the table, on either side, give 0, the same number as no error.
  EXPECT_EQ(ScpiErrorNumber(65), 0);
  EXPECT_EQ(ScpiErrorNumber(-1), 0);
}

TEST(ScpiErrorTable, DeviceTextsAndFrequencies) {
  EXPECT_STREQ(dev_dep_err_tab[0], "");
  EXPECT_STREQ(dev_dep_err_tab[8], "Not during scan");
  EXPECT_STREQ(dev_dep_err_tab[21], "Test ok,  rf range and signal pathes");
  EXPECT_STREQ(dev_dep_err_tab[114], "No more trace slots free");
  EXPECT_STREQ(dev_dep_err_tab[115], "Port used by another service");
  // Hertz are cut to whole megahertz, not rounded: 99999999 gives 99.
  EXPECT_EQ(Dev(59, 1234567890u), "Synthesizer unlocked at 1234 MHz");
  EXPECT_EQ(Dev(50, 99999999u), "Level too low at 99 MHz");
  EXPECT_EQ(Dev(50, 0), "Level too low at 0 MHz");
  // The value is an unsigned word: 3.6 GHz does not turn negative.
  EXPECT_EQ(Dev(51, 3600000000u), "Level too high at 3600 MHz");
  EXPECT_EQ(Dev(8, 1234567890u), "Not during scan");
  EXPECT_EQ(Dev(104, 0), "Cross switch output assigned more than once");
  // Code 0 and codes outside the table give an empty text whatever the value is.
  EXPECT_EQ(Dev(0, 5), "");
  EXPECT_EQ(Dev(116, 5), "");
  EXPECT_EQ(Dev(-3, 5), "");
}

// Up to 45 characters pass unchanged; from 46 on, the first 45 are kept and three dots added. Just
// one trailing carriage return is removed. A null pointer gives an empty entry, while an empty
// string gives a pair of quotes.
TEST(ScpiErrorTable, QueueEntryTexts) {
  const std::string sixty(60, 'x'), y46(46, 'y'), z45(45, 'z');
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {nullptr, ""},
      {"", "\"\""},
      {"Not during scan", "Not during scan"},
      {"FREQ:XYZ 5\r", "FREQ:XYZ 5"},
      {"A\r\r", "A\r"},
      {sixty.c_str(), std::string(45, 'x') + "..."},
      {y46.c_str(), std::string(45, 'y') + "..."},
      {z45.c_str(), std::string(45, 'z')},
  };
  for (const Case& c : cases) EXPECT_EQ(Entry(c.in), c.out);
}

TEST(ScpiErrorTable, ReadOut) {
  EXPECT_EQ(ReadOut(34, "Not during scan"), "-221,\"Settings conflict;Not during scan\"");
  EXPECT_EQ(ReadOut(35, "\"\""), "-222,\"Data out of range;\"\"\"");
  // With an empty entry the row is returned as it is, without a semicolon.
  EXPECT_EQ(ReadOut(50, ""), "-361,\"Parity error in program message\"");
  EXPECT_EQ(ReadOut(0, ""), "0,\"No error\"");
  char small[10];
  // A line that does not fit the buffer is reported as length 0.
  EXPECT_EQ(ReadOutEntry(34, "x", small, sizeof(small)), 0u);
}

}  // namespace
