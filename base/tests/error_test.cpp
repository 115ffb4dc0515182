/*
 * Pins the exact text base::format_report gives for an error and its causes, and how context()
 * grows that list. The layouts run as a table through one parameterised comparison, while the
 * plain tests cover the order of causes and the width of their numbers.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace {

struct ReportCase {
  const char* name;
  base::Error error;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so a failure shows the case name and not the
// struct's bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class Report : public ::testing::TestWithParam<ReportCase> {};

TEST_P(Report, Layout) { EXPECT_EQ(base::format_report(GetParam().error), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    ::testing::Values(
        ReportCase{"NoCause", base::Error("boom"), "Error: boom\n"},
        ReportCase{"OneCause", base::Error("reading /x", {"denied"}),
                   "Error: reading /x\n\nCaused by:\n    denied\n"},
        ReportCase{"SeveralCauses", base::Error("top", {"middle", "bottom"}),
                   "Error: top\n\nCaused by:\n    0: middle\n    1: bottom\n"},
        ReportCase{"MultilineCauses", base::Error("top", {"a\nb", "c"}),
                   "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
        ReportCase{"MultilineSingleCause", base::Error("top", {"a\nb"}),
                   "Error: top\n\nCaused by:\n    a\n    b\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Context, PushesTheMessageIntoTheCauses) {
  auto e = base::Error("denied", {"errno 13"}).context("reading /x");
  EXPECT_EQ(e.message(), "reading /x");
  EXPECT_EQ(e.causes(), (std::vector<std::string>{"denied", "errno 13"}));
}

TEST(Report, NumbersCausesInAFieldOfFive) {
  // Eleven causes make the last index 10, whose two digits take three spaces of padding where a
  // single digit takes four.
  std::vector<std::string> causes(11, "c");
  const auto text = base::format_report(base::Error("top", causes));
  EXPECT_NE(text.find("\n   10: c\n"), std::string::npos);
}

}  // namespace
