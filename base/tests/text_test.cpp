#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

struct LossyCase {
  std::string input;
  std::string expected;
  friend void PrintTo(const LossyCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.input); }
};

class LossyUtf8 : public ::testing::TestWithParam<LossyCase> {};

TEST_P(LossyUtf8, ReplacesEachBrokenSequenceOnce) {
  EXPECT_EQ(base::lossy_utf8(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LossyUtf8,
                         ::testing::Values(LossyCase{"f\xFFo", "f\xEF\xBF\xBDo"},
                                           LossyCase{"plain", "plain"},
                                           LossyCase{"\xD0\x9F\xD1\x80", "\xD0\x9F\xD1\x80"},
                                           // a truncated 3-byte sequence is one replacement
                                           LossyCase{"a\xE2\x82", "a\xEF\xBF\xBD"},
                                           // surrogates and overlongs are refused byte by byte
                                           LossyCase{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                                           LossyCase{"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"}));

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(base::quoted("ABCD"), "\"ABCD\"");
  EXPECT_EQ(base::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(base::quoted(std::string("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  EXPECT_EQ(base::quoted("\x1b[31m"), "\"\\u{1b}[31m\"");
  EXPECT_EQ(base::quoted("\xE2\x80\xAE"), "\"\\u{202e}\"");  // right-to-left override
  EXPECT_EQ(base::quoted("\xFF"), "\"\xEF\xBF\xBD\"");
}

TEST(ByteList, DecimalValues) {
  EXPECT_EQ(base::byte_list("00 a"), "[48, 48, 32, 97]");
  EXPECT_EQ(base::byte_list(""), "[]");
  EXPECT_EQ(base::byte_list("\xFF"), "[255]");
}

TEST(Whitespace, SplitsAndTrimsAtUnicodeSpace) {
  const auto words = base::split_whitespace(" a\tb\xC2\xA0" "c\xE3\x80\x80 d ");
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[2], "c");
  EXPECT_EQ(words[3], "d");
  EXPECT_EQ(base::trim("\n 5037 \r\n"), "5037");
  EXPECT_EQ(base::trim(" \t "), "");
}

}  // namespace
