// Rate of the SCPI parser on a long program message of many units, on one core. The actions do
// nothing, so this is the scanner, the tree walk and the data conversion alone.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Scpi/parser.h"

namespace {

class CIdleActions : public CRemoteAction {
 public:
  void CharacterAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, uint8_t, uint32_t, uint8_t, char, CError&) override {
    ++units;
  }
  long BlockAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char** data, uint16_t* available, long length, uint8_t,
                   short, CError&) override {
    *data += *available;
    *available = 0;
    return 0;
  }
  void StringAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char*, uint8_t, char, CError&) override { ++units; }
  void NameAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char*, uint8_t, char, CError&) override { ++units; }
  void NoDataAction(COMMAND_MODE_TYPE, uint16_t*, uint8_t, CError&) override { ++units; }
  void ExpressionAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char*, uint8_t, char, CError&) override { ++units; }
  void DataAction(COMMAND_MODE_TYPE, uint16_t*, uint16_t, char*, short, short, uint8_t, char, CError&) override {
    ++units;
  }
  uint16_t GetNumSuff(uint16_t*, COMMAND_MODE_TYPE, CError& error) override {
    error = CError();
    return 1;
  }
  long units = 0;
};

// Units of the kinds a client sends most: settings with units, keywords, queries, relative headers.
std::string Message(int units) {
  static const char* kUnits[] = {":FREQ 100.5 MHZ", "BAND 10 KHZ", ":SENS:DEM FM", "FREQ?", ":SYST:AUD:VOL 5",
                                 ":OUTP:SQU:THR 10", ":DET PAV", "*OPC", ":SWE:DWEL 5 MS", ":ROUT:CLOS (@1,5:7)"};
  std::string m;
  for (int i = 0; i < units; ++i) {
    m += kUnits[i % 10];
    m += i + 1 < units ? ';' : '\n';
  }
  return m;
}

// Parses the message over and over for about half a second and returns units per second.
double ParseLongMessage(int units) {
  const std::string message = Message(units);
  std::vector<char> buf(message.size());
  CIdleActions actions;
  CParser parser;
  parser.SetRemoteAction(&actions);
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  long rounds = 0;
  double seconds = 0;
  do {
    buf.assign(message.begin(), message.end());
    parser.ParseString(buf.data(), buf.size());
    ++rounds;
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  } while (seconds < 0.5);
  if (actions.units != rounds * units) return -1;
  return double(actions.units) / seconds;
}

}  // namespace

int main() {
  int status = 0;
  for (int units : {1000, 10000}) {
    const double rate = ParseLongMessage(units);
    if (rate < 0) {
      std::printf("message of %d units: units lost\n", units);
      status = 1;
    } else {
      std::printf("message of %d units: %.0f units/s\n", units, rate);
    }
  }
  return status;
}
