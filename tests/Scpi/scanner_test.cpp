/*
 * Checks how the parser splits text into tokens, apart from any command handling. A probe gives a
 * fresh parser one whole text as its only chunk, calls scanner() until it returns non-zero and
 * writes each token as a short word, so an expected result is one readable string. One test also
 * passes a recording output, to see what the scanner sends while it reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Scpi/parser.h"
#include "fakes.h"

using namespace scpi;

// Runs the parser's scanner alone over a text.
class CParserProbe {
 public:
  static std::string Tokens(std::string text, CScpiOut* out = nullptr) {
    CParser p;
    p.m_pScpiOut = out;
    p.m_pChunk = text.data();
    // The count is 16 bits wide, so a test text must stay below 65536 bytes.
    p.m_nRemaining = static_cast<uint16_t>(text.size());
    std::string s;
    while (p.scanner() == 0) {
      if (!s.empty()) s += " ";
      s += Kind(p.m_nTokenWord);
      if (p.m_nTokenWord & TK_BLOCK) s += std::string(1, p.m_cBlockDigit);
      if (p.m_szToken[0]) s += "(" + std::string(p.m_szToken) + ")";
      if (p.m_nSuffixDigits) s += "/" + std::to_string(p.m_nSuffixDigits);
    }
    // A non-zero state means the text ended inside a token: in 1.5E-3;X the X could still grow
    // with the next chunk, so it is not returned.
    if (p.m_nScanState != 0) s += " ...";
    return s;
  }
  static const char* Kind(uint32_t w) {
    switch (w) {
      case TK_COMMON: return "*";
      case TK_MNEMONIC: return "mn";
      case TK_COLON_MNEMONIC: return ":mn";
      case TK_QUERY: return "?";
      case TK_SEPARATOR: return "sep";
      case TK_SEMICOLON: return ";";
      case TK_NEWLINE: return "LF";
      case TK_UINT: return "uint";
      case TK_NINT: return "nint";
      case TK_UDEC: return "udec";
      case TK_NDEC: return "ndec";
      case TK_BLOCK0: case TK_BLOCKN: return "block";
      case TK_HEX: return "#H";
      case TK_BIN: return "#B";
      case TK_OCT: return "#Q";
      case TK_STRING: return "str";
      case TK_EXPRESSION: return "expr";
      case TK_EXPONENT: return "exp";
      case TK_UNIT_SUFFIX: return "unit";
      case TK_COMMA: return ",";
      case TK_INVALID: return "invalid";
      default: return "none";
    }
  }
};

namespace {

// Hex digits are stored as '0' plus their value, so F (15) shows as ? and E (14) as >. The top bit
// of a byte is dropped, which turns 0xC6 into 0x46, the letter F. The number after a slash counts
// trailing digits only, so FREQ100 has 3 and AB12CD none.
TEST(Scanner, TokenKindsAndTexts) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"FREQ 1.5E3 MHZ\n", "mn(FREQ) sep udec(1.5) exp(3) sep mn(MHZ) LF"},
      {"FREQ 1.5 E3\n", "mn(FREQ) sep udec(1.5) sep exp(3) LF"},
      {"1.5E\n", "udec(1.5) mn(E) LF"},
      {"1.5E-3;X", "udec(1.5) exp(-3) ; ..."},
      {"-5 +5 -.5 +.5 .5\n", "nint(-5) sep uint(+5) sep ndec(-.5) sep udec(+.5) sep udec(.5) LF"},
      {"5-3\n", "nint(5) nint(-3) LF"},
      {"#H1F,#B101,#Q17,#HEF,#hef\n", "#H(1?) , #B(101) , #Q(17) , #H(>?) , #H(>?) LF"},
      {"#B2\n", "invalid LF"},
      {"#Q8\n", "invalid LF"},
      {"#X1\n", "none(1) LF"},
      {"#0ab", "block0 ..."},
      {"#3", "block3"},
      {"\"A\"\"B\" 'it''s'\n", "str(A\"B) sep str(it's) LF"},
      {"\"Mixed Case\"\n", "str(Mixed Case) LF"},
      {"(1,2(3))\n", "expr(1,2(3)) LF"},
      {"(1,(2(3)))\n", "invalid(1,(2(3)))) LF"},
      {"(1;2)\n", "invalid(1) ; uint(2) invalid()) LF"},
      {"*idn?\n", "*(IDN) ? LF"},
      {":syst:err?;\n", ":mn(SYST) :mn(ERR) ? ; LF"},
      {"FREQ100 ROUT2:\n", "mn(FREQ100)/3 sep mn(ROUT2)/1 invalid LF"},
      {"AB12CD\n", "mn(AB12CD) LF"},
      {"ERR\n", "mn(ERR) LF"},
      {"E\n", "mn(E) LF"},
      {"10 KHZ/S M.S\n", "uint(10) sep unit(KHZ/S) sep unit(M.S) LF"},
      {"DBUV/M-1\n", "unit(DBUV/M-1) LF"},
      {"FR&POLEQ?\n", "mn(FREQ) ? LF"},
      {"&GTL\n", "LF"},
      {"&XYZ\n", "invalid(XYZ) LF"},
      {"&\n", ""},
      {"  FREQ ,  5\r\n", "sep mn(FREQ) , uint(5) LF"},
      {"\xC6REQ?\n", "mn(FREQ) ? LF"},
      {"%%% \n", "invalid(%%% ) LF"},
      {"FREQ", " ..."},
  };
  for (const Case& c : cases) EXPECT_EQ(CParserProbe::Tokens(c.in), c.out) << c.in;
}

// A token may hold 81 characters; the 82nd makes it invalid. Of the 500 digits only the first 82
// are kept as text, and the rest are swallowed into the same token, so one error token comes out
// and not several.
TEST(Scanner, LongTokensBecomeInvalidAtTheirLimit) {
  EXPECT_EQ(CParserProbe::Tokens(std::string(81, 'A') + "\n"), "mn(" + std::string(81, 'A') + ") LF");
  EXPECT_EQ(CParserProbe::Tokens(std::string(82, 'A') + "\n"), "invalid(" + std::string(82, 'A') + ") LF");
  EXPECT_EQ(CParserProbe::Tokens(std::string(500, '1') + "\n"), "invalid(" + std::string(82, '1') + ") LF");
}

// The second poll stands between the digits 1 and 0, which must still join to the single number
// 10.
TEST(Scanner, SerialPollAnsweredWhereverItSits) {
  kztest::CFakeScpiOut out;
  EXPECT_EQ(CParserProbe::Tokens("&POLFREQ 1&POL0;&DFC\n", &out), "mn(FREQ) sep uint(10) ; LF");
  EXPECT_EQ(out.events, (std::vector<std::string>{"poll", "poll"}));
}

}  // namespace
