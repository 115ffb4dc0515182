/*
 * Tests the text helpers on awkward bytes: broken UTF-8, control characters, cuts inside a
 * character and Unicode spaces. Most tests compare literal input with literal output, with
 * non-ASCII text spelled as byte escapes. The cutting helper is also run over a whole range of
 * sizes and checked for general rules in place of fixed answers.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct LossyCase {
  std::string input;
  std::string expected;
  // The input may be invalid UTF-8, so PrintToString escapes it before it reaches the test output.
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
  // The length is given because the text ends in a NUL byte, where a string built from the bare
  // literal would stop.
  EXPECT_EQ(base::quoted(std::string("\t\r\n\0", 4)), "\"\\t\\r\\n\\0\"");
  EXPECT_EQ(base::quoted("\x1b[31m"), "\"\\u{1b}[31m\"");
  EXPECT_EQ(base::quoted("\xE2\x80\xAE"), "\"\\u{202e}\"");  // right-to-left override
  // A byte that is not valid UTF-8 comes out as the replacement character U+FFFD and not as an
  // escape.
  EXPECT_EQ(base::quoted("\xFF"), "\"\xEF\xBF\xBD\"");
}

struct CutCase {
  const char* what;
  std::string input;
  std::size_t max;
  std::string expected;
};

// The mark "…" is three bytes: with room for 8 bytes, 5 of the text are kept unless that splits a character.
TEST(CutForLog, KeepsWholeCharactersAndMarksTheCut) {
  // The mark stays whole even when the room is smaller than its three bytes, so with a max of 2 or
  // 0 the result is longer than asked.
  const std::string mark = "\xE2\x80\xA6";
  const std::vector<CutCase> cases{
      {"empty", "", 8, ""},
      {"exactly the room", "12345678", 8, "12345678"},
      {"one byte over", "123456789", 8, "12345" + mark},
      {"2-byte character across the cut", "1234\xC3\xA9xyz", 8, "1234" + mark},
      {"2-byte character just before the cut", "123\xC3\xA9xyzw", 8, "123\xC3\xA9" + mark},
      {"3-byte character across the cut", "123\xE2\x82\xACxyz", 8, "123" + mark},
      {"4-byte character across the cut, at its last byte", "12\xF0\x9F\x98\x80xyz", 8, "12" + mark},
      {"4-byte character across the cut, at its second byte", "1234\xF0\x9F\x98\x80x", 8, "1234" + mark},
      {"a run of stray continuation bytes is cut where it falls", "1\x80\x80\x80\x80\x80\x80\x80\x80\x80", 8,
       "1\x80\x80\x80\x80" + mark},
      {"stray continuation bytes from the start", "\x80\x80\x80\x80\x80\x80\x80\x80\x80", 8,
       "\x80\x80\x80\x80\x80" + mark},
      {"room for less than the mark", "abcd", 2, mark},
      {"no room at all", "a", 0, mark},
  };
  for (const auto& c : cases) EXPECT_EQ(base::cut_for_log(c.input, c.max), c.expected) << c.what;
}

TEST(CutForLog, AnyCutOfValidTextIsValidPrefixWithinTheRoom) {
  std::string text;
  // One round holds characters of 1, 2, 3 and 4 bytes, 10 bytes in all, so 40 rounds make 400
  // bytes and the cuts fall at every position inside a character.
  for (int i = 0; i < 40; ++i) text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // Starts at 3 because below that the mark alone exceeds the room. The end takes in 400, where
  // the text just fits, and 401, with a byte to spare.
  for (std::size_t max = 3; max <= text.size() + 1; ++max) {
    const auto cut = base::cut_for_log(text, max);
    ASSERT_LE(cut.size(), max) << max;
    ASSERT_TRUE(base::is_valid_utf8(cut)) << max;
    if (cut != text) {
      ASSERT_TRUE(cut.ends_with("\xE2\x80\xA6")) << max;
      // Drops the three bytes of the mark, so what remains must be the untouched start of the
      // text.
      ASSERT_TRUE(text.starts_with(std::string_view(cut).substr(0, cut.size() - 3))) << max;
      // At most the three bytes of one character give way besides the mark.
      ASSERT_GE(cut.size() + 3, max) << max;
    }
  }
  // No size is passed, so the default limit applies. One-byte characters never straddle the cut,
  // so the 4 MiB text fills the limit exactly, mark included.
  EXPECT_EQ(base::cut_for_log(std::string(4 << 20, 'x')).size(), base::kLogTextBytes);
}

TEST(ByteList, DecimalValues) {
  // The input is plain text and not hex: the character 0 is byte 48, the space 32 and the letter a
  // 97.
  EXPECT_EQ(base::byte_list("00 a"), "[48, 48, 32, 97]");
  EXPECT_EQ(base::byte_list(""), "[]");
  // Bytes count as unsigned; read as a signed char this one would print as -1.
  EXPECT_EQ(base::byte_list("\xFF"), "[255]");
}

TEST(Whitespace, SplitsAndTrimsAtUnicodeSpace) {
  // The separators include U+00A0 and U+3000. The literal is split before the c because a hex
  // escape takes in all the hex digits that follow, and c is one.
  const auto words = base::split_whitespace(" a\tb\xC2\xA0" "c\xE3\x80\x80 d ");
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[2], "c");
  EXPECT_EQ(words[3], "d");
  EXPECT_EQ(base::trim("\n 5037 \r\n"), "5037");
  // Text made of spaces alone trims to nothing.
  EXPECT_EQ(base::trim(" \t "), "");
}

}  // namespace
