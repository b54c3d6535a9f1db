/*
 * Runs channel lists such as "@1,5:7" through ParseExpr and compares the outcome as one text. Dim
 * builds the bounds, which also fix how many coordinates a channel has, and Parse turns the
 * resulting list and the error type into that text. The cases cover lists of one and of two
 * coordinates, the limit on the list's length, and names resolved by a derived class.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "Scpi/expression.h"

namespace {

// The number of values sets the dimension: with Dim({0}) "@1!2" is an error, with Dim({1, 1}) "@1"
// is.
CMultiDim Dim(std::initializer_list<int32_t> v) {
  CMultiDim d;
  for (int32_t x : v) d.Add(x);
  return d;
}

// The list as text: channels by ",", coordinates by "!"; the error type after "/".
std::string Parse(CExpression& e, std::string text, CMultiDim lower, CMultiDim upper) {
  CError err;
  // ParseExpr takes a writable buffer, so the text is passed by value and the caller's literal
  // stays untouched.
  e.ParseExpr(text.data(), lower, upper, err);
  std::string s;
  // Channels accepted before a fault stay in the list and are printed with the error: "@1,,2"
  // gives "1/30".
  for (int i = 0; i < e.GetCount(); ++i) {
    const CMultiDim& c = e.GetChannel(i);
    s += i ? "," : "";
    for (long k = 0; k < c.GetDimension(); ++k) s += (k ? "!" : "") + std::to_string(c[k]);
  }
  if (err.IsError()) s += "/" + std::to_string(err.m_nType);
  return s;
}

TEST(Expression, AntennaListWithinItsBounds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"@1,5:7", "1,5,6,7"},
      {"@7:5", "7,6,5"},
      {"@0,99", "0,99"},
      {"@100", "/35"},
      {"@-1", "/35"},
      {"@1!2", "/30"},
      {"1", "/30"},
      {"@", "/30"},
      {"@5:5", "5,5"},
      {"@1.7", "1"},
      {"@1E1", "10"},
      {"@ 1 , 2E0 , 3e+1", "1,2,30"},
      {"@1,,2", "1/30"},
      {"@1:2:3", "/30"},
      {"@1;2", "/3"},
      {"@1,X", "1/25"},
      {"@4294967297", "/35"},
      {"@9.9E37", "/35"},
      {"@1E38", "/35"},
      {"@1E1234", "/15"},
      {"@1%", "/3"},
      {"@1(2)", "/30"},
  };
  // Ranges may run downwards and fractions are cut, 1.7 to 1. 4294967297 is 2^32 + 1 and would
  // wrap to 1 in 32 bits, so it must give 35.
  for (const Case& c : cases) {
    CExpression e;
    EXPECT_EQ(Parse(e, c.in, Dim({0}), Dim({99})), c.out) << c.in;
  }
  CExpression e;
  // An overlong number is the scanner's fault after a number, else an invalid expression.
  EXPECT_EQ(Parse(e, "@1 " + std::string(41, '1'), Dim({0}), Dim({99})), "/16");
  EXPECT_EQ(Parse(e, "@" + std::string(41, '1'), Dim({0}), Dim({99})), "/30");
}

TEST(Expression, CrosspointPairs) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"@1!2:2!3", "1!2,1!3,2!2,2!3"},
      {"@2!3:1!2", "2!3,2!2,1!3,1!2"},
      {"@12!12,1!1", "12!12,1!1"},
      {"@13!1", "/35"},
      {"@1!2!3", "/30"},
      {"@1", "/30"},
      {"@1!2:3", "/30"},
  };
  // Each coordinate runs in its own direction, the last one fastest: 2!3:1!2 gives 2!3, 2!2, 1!3,
  // 1!2.
  for (const Case& c : cases) {
    CExpression e;
    EXPECT_EQ(Parse(e, c.in, Dim({1, 1}), Dim({12, 12})), c.out) << c.in;
  }
}

TEST(Expression, ListHoldsAtMost255Channels) {
  CExpression e;
  EXPECT_EQ(Parse(e, "@0:99,0:99", Dim({0}), Dim({99})).size() > 0, true);
  EXPECT_EQ(e.GetCount(), 200);
  // Three ranges ask for 300 channels; the first 255 are kept and error 30 is reported. The parse
  // after it starts with an empty list again.
  std::string s = Parse(e, "@0:99,0:99,0:99", Dim({0}), Dim({99}));
  EXPECT_EQ(e.GetCount(), 255);
  EXPECT_EQ(s.substr(s.size() - 3), "/30");
  EXPECT_EQ(Parse(e, "@3", Dim({0}), Dim({99})), "3");
}

// A derived list accepts names through its hook.
class CNamed : public CExpression {
 public:
  // The name arrives in upper case, so "@default" matches here. A nonzero return becomes the
  // error, 22 for an unknown name.
  E_TYPE string2number(char* name) override {
    if (std::string(name) != "DEFAULT") return E_INVALID_CHARACTER_DATA;
    CMultiDim a = Dim({9, 7}), b = Dim({7, 9});
    if (E_TYPE e = put_in_chn_list(a)) return e;
    return put_in_chn_list(b);
  }
};

TEST(Expression, NamesThroughTheHook) {
  CNamed e;
  EXPECT_EQ(Parse(e, "@default", Dim({1, 1}), Dim({12, 12})), "9!7,7!9");
  EXPECT_EQ(Parse(e, "@other", Dim({1, 1}), Dim({12, 12})), "/22");
  // A name has to stand alone: the list it put in stays, but the item after it gives error 30.
  EXPECT_EQ(Parse(e, "@default,1!1", Dim({1, 1}), Dim({12, 12})), "9!7,7!9/30");
}

}  // namespace
