#include "update/version.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* a;
  const char* b;
  bool newer;
};

TEST(IsNewer, ComparesPartsAsNumbers) {
  const Case cases[] = {
      {"0.1.0.111", "0.1.0.110", true},
      {"0.1.0.110", "0.1.0.111", false},
      {"0.2", "0.1.9.9", true},
      {"0.1.10", "0.1.9", true},  // not compared as text
      {"1.0", "1.0.0", false},
      {"1.0.0", "1.0", false},
      {"1.0.0.1", "1.0", true},  // unequal lengths: missing parts are 0
      {"0.1.0.110", "0.1.0.110", false},
      {"1.a", "1.0", false},  // a letter counts as 0
      {"1.0", "1.a", false},
      {"+1", "0.9", true},  // a leading "+" is allowed
      {"-1", "0", false},   // a "-" is not a number
      {"0", "-1", false},
      {" 2", "1", false},  // nor is white space
      {"2 ", "1", false},
      {"1..2", "1.0.1", true},  // an empty part is 0
      {"", "0", false},
      {"1.", "1", false},
      {"++1", "0", false},
      {"+", "0", false},
      {"18446744073709551615", "18446744073709551614", true},  // 20 digits, the largest
      {"18446744073709551616", "1", false},                   // one more is too large: 0
      {"0.18446744073709551616", "0.0", false},
      {"00000000000000000000001", "0", true},  // leading zeros are not too large
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::is_newer(c.a, c.b), c.newer) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

}  // namespace
