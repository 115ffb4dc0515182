#include "base/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using base::process::Options;

constexpr std::size_t kBig = 1 << 20;

std::string repeated(std::string_view unit, std::size_t size) {
  std::string text;
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

// Ended: no such process, or a zombie nobody here reaps.
bool gone(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream stat;
  stat << file.rdbuf();
  const std::string text = stat.str();
  const auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

bool ends(pid_t pid) {
  for (int i = 0; i < 500 && !gone(pid); ++i) std::this_thread::sleep_for(10ms);
  return gone(pid);
}

struct Case {
  const char* name;
  std::vector<std::string> argv;
  Options options;
  std::optional<std::errc> start_error;
  std::optional<int> status;
  bool timed_out;
  std::string out;
  std::string err;
  // Its standard output is the process id of a child it left holding the pipes: whether
  // that child outlives the run.
  std::optional<bool> grandchild_survives;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Long enough for a loaded sanitizer build; a run reaching it shows a deadlock, not slowness.
constexpr auto kGenerous = 60s;

const Case kCases[] = {
    {"ExitStatusAndBothOutputs", sh("echo out; echo err >&2; exit 3"), {}, {}, 3, false, "out\n", "err\n", {}},
    {"SignalDeathHasNoStatus", sh("echo before; kill -KILL $$"), {.limit = kGenerous}, {}, {}, false, "before\n", "",
     {}},
    {"OutputToDevNull", sh("echo out; echo err >&2"), {.collect_out = false}, {}, 0, false, "", "err\n", {}},
    // Standard error fills first: a runner reading standard output to its end would never return.
    {"LargeOutputOnBothStreams", sh("(yes e | head -c 1048576 >&2) & yes o | head -c 1048576; wait"),
     {.limit = kGenerous}, {}, 0, false, repeated("o\n", kBig), repeated("e\n", kBig), {}},
    {"KilledPastItsLimit", sh("echo started; exec sleep 600"), {.limit = 500ms}, {}, {}, true, "started\n", "", {}},
    {"OutputsClosedButStillRunning", sh("exec >&- 2>&-; exec sleep 600"), {.limit = 500ms}, {}, {}, true, "", "", {}},
    {"GroupKilledWithTheGrandchild", sh("sleep 600 & echo $!; wait"), {.limit = 500ms, .own_group = true}, {}, {},
     true, "", "", false},
    {"WithoutAGroupOnlyTheChildIsKilled", sh("sleep 600 & echo $!; wait"), {.limit = 500ms}, {}, {}, true, "", "",
     true},
    {"ProgramNotFound", {"/nonexistent/tool"}, {}, std::errc::no_such_file_or_directory, {}, false, "", "", {}},
    {"ProgramNotOnPath", {"tarnquill-no-such-tool"}, {.limit = 500ms}, std::errc::no_such_file_or_directory, {},
     false, "", "", {}},
    {"NoProgram", {}, {}, std::errc::invalid_argument, {}, false, "", "", {}},
};

class Run : public testing::TestWithParam<Case> {};

TEST_P(Run, EndsAsExpected) {
  const Case& c = GetParam();
  auto ran = base::process::run(c.argv, c.options);
  if (c.start_error) {
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), std::make_error_code(*c.start_error)) << ran.error().message();
    return;
  }
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->status, c.status);
  EXPECT_EQ(ran->timed_out, c.timed_out);
  EXPECT_EQ(ran->err, c.err);
  if (!c.grandchild_survives) {
    EXPECT_EQ(ran->out.size(), c.out.size());
    EXPECT_TRUE(ran->out == c.out);
    return;
  }
  ASSERT_FALSE(ran->out.empty());
  const pid_t grandchild = std::stoi(ran->out);
  if (*c.grandchild_survives) {
    EXPECT_FALSE(gone(grandchild));
    ::kill(grandchild, SIGKILL);
  } else {
    EXPECT_TRUE(ends(grandchild)) << "the child it left still runs";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Run, testing::ValuesIn(kCases), [](const auto& info) { return info.param.name; });

}  // namespace
