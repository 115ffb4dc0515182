#include "base/process.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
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
  bool truncated = false;
  // Broken pipe or connection reset, as the system has it.
  bool input_error = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Long enough for a loaded sanitizer build; a run reaching it shows a deadlock, not slowness.
constexpr auto kGenerous = 60s;

const std::string kInputText = repeated("input\n", 4 * kBig);
const std::string_view kInput = kInputText;

const Case kCases[] = {
    {"ExitStatusAndBothOutputs", sh("echo out; echo err >&2; exit 3"), {}, {}, 3, false, "out\n", "err\n", {}},
    {"SignalDeathHasNoStatus", sh("echo before; kill -KILL $$"), {.limit = kGenerous}, {}, {}, false, "before\n", "",
     {}},
    {"OutputToDevNull", sh("echo out; echo err >&2"), {.out = base::process::Output::Discard}, {}, 0, false, "", "err\n", {}},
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
    {"ErrorToDevNull", sh("echo out; echo err >&2"), {.err = base::process::Output::Discard}, {}, 0, false, "out\n",
     "", {}},
    // Written while its output is read: a runner writing all first would never return.
    {"InputFedWhileItsOutputIsRead", sh("cat; echo end"), {.limit = kGenerous, .input = kInput}, {}, 0, false,
     std::string(kInput) + "end\n", "", {}},
    {"EmptyInputIsTheEnd", sh("cat; echo end"), {.input = ""}, {}, 0, false, "end\n", "", {}},
    // Far more than a socket holds, so it cannot all be taken before the program is gone.
    {"InputNotTaken", sh("exec 0<&-; echo gone"), {.limit = kGenerous, .input = kInput}, {}, 0, false, "gone\n", "",
     {}, false, true},
    {"InputNeverReadIsKilledAtTheLimit", sh("exec sleep 600"), {.limit = 500ms, .input = kInput}, {}, {}, true, "",
     "", {}},
    {"OutputAtTheCap", sh("printf abc"), {.max_out = 3}, {}, 0, false, "abc", "", {}},
    // Only the cap and one byte more are read, then it is killed, long before its limit.
    {"OutputOverTheCap", sh("yes | head -c 3000000; exec sleep 600"), {.limit = kGenerous, .max_out = 1000}, {}, {},
     false, repeated("y\n", 1000), "", {}, true},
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
  EXPECT_EQ(ran->truncated, c.truncated);
  EXPECT_EQ(static_cast<bool>(ran->input_error), c.input_error) << ran->input_error.message();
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

std::string link_of(const std::string& fd) { return std::filesystem::read_symlink(fd).string(); }

// Whatever the program leaves running keeps writing where we do.
TEST(RunOutputs, InheritedOutputsAreTheCallersOwn) {
  auto ran = base::process::run(sh("echo \"$(readlink /proc/$$/fd/1)\" >&2"), {.out = base::process::Output::Inherit});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->err, link_of("/proc/self/fd/1") + "\n");
}

// Sockets are made without close-on-exec (Asio's are): a tool that stays to serve the clipboard
// must not hold a link phone's connection open after the daemon closed it.
TEST(RunOutputs, TheChildGetsNoDescriptorBeyondItsStandardStreams) {
  const int inherited = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(inherited, 3);
  auto ran = base::process::run(
      sh("test -e /proc/self/fd/" + std::to_string(inherited) + " && echo open || echo closed"), {.input = "x"});
  ::close(inherited);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->out, "closed\n");
}

}  // namespace

namespace {

bool exists_soon(const std::filesystem::path& path) {
  for (int i = 0; i < 3000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
  return std::filesystem::exists(path);
}

pid_t pid_in(const std::filesystem::path& path) {
  std::ifstream file(path);
  pid_t pid = 0;
  file >> pid;
  return pid;
}

// The exit's stop ends is for the whole process and for good: it runs in a child process.
// Each script writes its grandchild's id once it runs, so the children are being waited on.
int end_children_while_runs_wait(const std::filesystem::path& dir) {
  struct Waiting {
    const char* name;
    Options options;
    // Only SIGKILL ends it; its grandchild holds the outputs, in the group or not.
    bool ignores_term;
    bool group;
  };
  const Waiting waiting[] = {
      {"probe", {.limit = kGenerous, .own_group = true}, true, true},
      {"unlimited", {}, true, false},
      {"ends-on-term", {}, false, false},
  };
  int failures = 0;
  const auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    ++failures;
  };
  std::vector<std::thread> threads;
  std::atomic<std::size_t> returned = 0;
  std::vector<base::Result<base::process::Outcome, std::error_code>> outcomes(std::size(waiting));
  for (std::size_t i = 0; i < std::size(waiting); ++i) {
    const auto& w = waiting[i];
    const auto file = (dir / w.name).string();
    const std::string trap = w.ignores_term ? "trap '' TERM; " : "";
    threads.emplace_back([&, i, script = trap + "sleep 600 & echo $! > " + file + ".tmp; mv " + file + ".tmp " +
                                         file + "; while :; do sleep 0.05; done"] {
      outcomes[i] = base::process::run(sh(script), waiting[i].options);
      ++returned;
    });
  }
  std::vector<pid_t> grandchildren;
  for (const auto& w : waiting) {
    if (!exists_soon(dir / w.name)) fail(std::string(w.name) + ": never started");
    grandchildren.push_back(pid_in(dir / w.name));
  }
  base::process::end_children(200ms);
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (returned < threads.size() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (returned < threads.size()) {
    fail("a run still waits");
    for (const pid_t pid : grandchildren) ::kill(pid, SIGKILL);
    std::_Exit(failures);
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < std::size(waiting); ++i) {
    const auto& w = waiting[i];
    const auto& ran = outcomes[i];
    if (!ran) {
      fail(std::string(w.name) + ": not started: " + ran.error().message());
      continue;
    }
    if (!ran->timed_out || ran->status) fail(std::string(w.name) + ": not reported as killed");
    if (w.group && !ends(grandchildren[i])) fail(std::string(w.name) + ": its group still runs");
    if (!w.group) ::kill(grandchildren[i], SIGKILL);
  }
  auto later = base::process::run(sh("exit 0"));
  if (later || later.error() != std::make_error_code(std::errc::operation_canceled)) fail("a later run started");
  return failures;
}

TEST(EndChildren, EndsEveryWaitingChildAndStartsNoMore) {
  // A fresh process: a forked one would share the runs' wake-up with this one. The directory is
  // the child's own, removed before it exits.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto in_own_dir = [] {
    const test_support::TempDir tmp("end-children");
    return end_children_while_runs_wait(tmp.path());
  };
  EXPECT_EXIT(std::exit(in_own_dir()), testing::ExitedWithCode(0), "");
}

}  // namespace
