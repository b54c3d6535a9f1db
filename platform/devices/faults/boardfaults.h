// Faults of the simulated board that can be switched on when the program starts, so that the
// built-in test and the self tests can be seen failing on a running receiver: the preselector's
// +12 V supply gone (its test point leaves its limits), and the test generator's lines at one
// frequency or over a range coming out weak.
#pragma once

#include <cstdint>
#include <string>

namespace devices {

class BoardDevices;

struct BoardFault {
  enum Kind { kPreselectorSupply, kWeakTestLine };
  Kind kind = kPreselectorSupply;
  uint64_t loHz = 0, hiHz = 0;  // the weak lines
};

// How much weaker the weak line comes out, dB: far beyond the self tests' +-6 dB.
constexpr double kWeakLinedB = 20.0;

// "presel-supply", or "weak-test-line=HZ" or "weak-test-line=LO-HI" (from 20 MHz to 3.6 GHz);
// false with the reason in why.
bool ParseBoardFault(const std::string& text, BoardFault& out, std::string& why);
void ApplyBoardFault(BoardDevices& board, const BoardFault& f);

}  // namespace devices
