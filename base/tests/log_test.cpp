/*
 * Covers the logger from filter text to finished line: parsing directives, laying out and
 * colouring a line, skipping disabled levels, throttling floods and keeping console lines whole
 * between threads. The filter tests work on Filter values alone. The fixture tests install a sink
 * that collects lines in a vector, call init with the filter and colour setting they need, then
 * log and inspect the vector. Sink, filter and colour setting outlive a test, so the fixture puts
 * them back afterwards.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

namespace {

using base::log::Filter;
using base::log::Level;

struct FilterCase {
  const char* directives;
  const char* target;
  Level expected;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.directives << " for " << c.target; }

class FilterLevels : public ::testing::TestWithParam<FilterCase> {};

// For tarnquill::daemon both tarnquill=debug and tarnquill::daemon=warn match, and the longer one
// gives Warn; tarnquill::tray matches just the shorter and gets Debug. Where no directive matches
// and there is no bare level, the answer is Off. A target named without a level gets Trace.
TEST_P(FilterLevels, LongestTargetPrefixWins) {
  const auto f = Filter::parse(GetParam().directives);
  ASSERT_TRUE(f.has_value()) << GetParam().directives;
  EXPECT_EQ(f->level_for(GetParam().target), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterLevels,
    ::testing::Values(FilterCase{"info", "adb_client", Level::Info},
                      FilterCase{"adb_client=trace,info", "adb_client", Level::Trace},
                      FilterCase{"adb_client=trace,info", "tarnquill", Level::Info},
                      FilterCase{"tarnquill=debug,tarnquill::daemon=warn", "tarnquill::daemon", Level::Warn},
                      FilterCase{"tarnquill=debug,tarnquill::daemon=warn", "tarnquill::tray", Level::Debug},
                      FilterCase{"adb_client=trace", "tarnquill", Level::Off},
                      FilterCase{"DEBUG", "anything", Level::Debug},
                      FilterCase{"mirror::video", "mirror::video", Level::Trace}));

TEST(Filter, RejectsMalformedDirectives) {
  for (const char* bad : {"", "verbose=x", "a=b=c", "=info", "adb client=info", "x[span]=info"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

class Lines : public ::testing::Test {
protected:
  void SetUp() override {
    base::log::set_line_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to go before the fixture is destroyed; a later log
    // line would otherwise write into a dead vector.
    base::log::set_line_sink({});
    base::log::init(Filter::info(), false);
  }
  std::vector<std::string> lines;
};

TEST_F(Lines, CarryTimeLevelTargetMessageAndFields) {
  base::log::init(*Filter::parse("adb_client=trace"), false);
  auto& log = base::log::target("adb_client");
  TQ_TRACE(log, "adb request", base::log::kv("request", "host:version"), base::log::kv("port", 5037));
  ASSERT_EQ(lines.size(), 1u);
  // The time differs from run to run, so a pattern checks its shape: six fractional digits and a
  // closing Z. The text field is quoted and the number is not.
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z TRACE adb_client: adb request )"
                           R"(request="host:version" port=5037\n)")))
      << lines[0];
}

TEST_F(Lines, DisabledLevelsAreNotEvaluated) {
  base::log::init(Filter::info(), false);
  auto& log = base::log::target("tarnquill");
  int evaluated = 0;
  // Counts its own calls, which shows whether the macro evaluated its field arguments. Under the
  // info filter the debug call must leave the count at 0 and the warning raises it to 1.
  auto field = [&] { ++evaluated; return base::log::kv("n", 1); };
  TQ_DEBUG(log, "hidden", field());
  TQ_WARN(log, "shown", field());
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN tarnquill: shown n=1"), std::string::npos);
}

TEST_F(Lines, ColoursOnlyWhenAsked) {
  // Taken once, before either init, so the same target has to follow both colour settings.
  auto& log = base::log::target("tarnquill");
  base::log::init(Filter::info(), true);
  TQ_INFO(log, "x");
  base::log::init(Filter::info(), false);
  TQ_INFO(log, "y");
  ASSERT_EQ(lines.size(), 2u);
  // The escape byte starts a terminal colour sequence, so finding it or not tells the two modes
  // apart.
  EXPECT_NE(lines[0].find('\x1b'), std::string::npos);
  EXPECT_EQ(lines[1].find('\x1b'), std::string::npos);
}

// A flood gets a few lines a period; the next line let through says how many were dropped.
TEST_F(Lines, AThrottleLetsAFewLinesAPeriodThroughAndCountsTheRest) {
  base::log::init(Filter::info(), false);
  auto& log = base::log::target("base::test");
  base::log::Throttle throttle(3, std::chrono::seconds(1));
  // The test passes its own times to admit, so the periods are exact and need no sleeping.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto admitted = [&](std::chrono::milliseconds at, Level level = Level::Info) {
    const bool ok = throttle.admit(log, level, t0 + at);
    // Written only after admit agrees, and admit itself writes the line about drops, so that one
    // comes first in the vector.
    if (ok) log.write(level, fmt::format("line at {}", at.count()));
    return ok;
  };
  using std::chrono::milliseconds;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(admitted(milliseconds(i)));
  // These 100 refusals and the one at 999 ms make the 101 that the next admitted line reports.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(admitted(milliseconds(500)));
  EXPECT_FALSE(admitted(milliseconds(999)));
  // One full second after the first line a new period begins. The report of drops takes the level
  // of the line that got through, here Warn.
  EXPECT_TRUE(admitted(milliseconds(1000), Level::Warn));
  EXPECT_TRUE(admitted(milliseconds(1001)));
  // A quiet period after one without drops says nothing more.
  EXPECT_TRUE(admitted(milliseconds(5000)));
  // Three lines at the start, the report of drops, then those at 1000, 1001 and 5000 ms make
  // seven.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[2].find("INFO base::test: line at 2"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("WARN base::test: 101 similar lines dropped"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find("WARN base::test: line at 1000"), std::string::npos) << lines[4];
  EXPECT_NE(lines[6].find("line at 5000"), std::string::npos) << lines[6];

  // Lines of a disabled level neither pass nor use up the throttle's room.
  base::log::Throttle fresh(1, std::chrono::seconds(1));
  // With room for one line, a debug call that used it up would hold back the info line after it.
  TQ_LOG_THROTTLED(fresh, log, Level::Debug, "hidden");
  TQ_LOG_THROTTLED(fresh, log, Level::Info, "shown");
  TQ_LOG_THROTTLED(fresh, log, Level::Info, "held back");
  EXPECT_NE(lines.back().find("shown"), std::string::npos);
  // Seven from before and "shown"; "held back" adds nothing.
  EXPECT_EQ(lines.size(), 8u);
}

// A console line printed while another thread logs to standard output stays whole: a status line
// ("Pixel 7: connected") split by a log line is lost to whoever reads the lines.
TEST(PrintLine, StaysWholeBesideLogLinesFromAnotherThread) {
  base::log::init(Filter::info(), false);
  auto& log = base::log::target("base::test");
  constexpr int kLines = 20'000;
  ::testing::internal::CaptureStdout();
  std::thread logger([&] {
    for (int i = 0; i < kLines; ++i) TQ_INFO(log, "beside");
  });
  for (int i = 0; i < kLines; ++i) base::log::print_line("Pixel 7: connected");
  logger.join();
  std::istringstream out(::testing::internal::GetCapturedStdout());
  int printed = 0, logged = 0;
  for (std::string line; std::getline(out, line);) {
    if (line == "Pixel 7: connected") {
      ++printed;
    } else {
      // A line that is neither the exact status text nor a complete log ending was split or
      // joined, and stops the test at once.
      ASSERT_TRUE(line.ends_with(" INFO base::test: beside")) << line;
      ++logged;
    }
  }
  // The counts also catch lines that went missing, which the check on the text of those present
  // cannot.
  EXPECT_EQ(printed, kLines);
  EXPECT_EQ(logged, kLines);
}

}  // namespace
