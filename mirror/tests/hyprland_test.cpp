// The Hyprland window rules against a stub hyprctl on PATH that records its argv and answers
// as told.
#include "mirror/hyprland.hpp"
#include "mirror/run_limited.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace hyprland = mirror::hyprland;

// Puts a hyprctl script in a private directory at the front of PATH; each run appends its
// arguments to a record file, each run and each argument behind a separator byte.
class StubHyprctl {
public:
  // Puts the directory in front of PATH, so a run by bare name finds the stub first while sh and
  // other tools are still found behind it. PATH is changed for the whole process, so the stub has
  // to outlive the calls under test.
  StubHyprctl(const std::string& answer, int status, bool present = true)
      : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    if (present) {
      const fs::path script = dir_ / "hyprctl";
      // Byte 035 opens a run and 036 precedes each argument, so an argument holding spaces or
      // newlines, as the Lua rules do, is read back whole. The answer becomes the format of the
      // shell's printf: the two characters \n in a test's answer come out as a newline, and a
      // quote or percent sign would not come out literally.
      std::ofstream(script) << "#!/bin/sh\n"
                            << "{ printf '\\035'; for a in \"$@\"; do printf '\\036%s' \"$a\"; done; } >> '" << record().string()
                            << "'\nprintf '" << answer << "'\nexit " << status << "\n";
      // A freshly written file has no execute bit, and a PATH search would not run it.
      fs::permissions(script, fs::perms::owner_all);
    }
    // Without the stub the directory alone is PATH, so no other hyprctl is found either.
    const std::string path = present ? dir_.string() + ":" + old_path_ : dir_.string();
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("HYPRLAND_INSTANCE_SIGNATURE", "", 1);
  }
  ~StubHyprctl() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("HYPRLAND_INSTANCE_SIGNATURE");
  }
  fs::path record() const { return dir_ / "calls"; }
  // The argv of each run.
  std::vector<std::vector<std::string>> calls() const {
    // Before the first run there is no record file; the read then gives empty text and the result
    // is an empty list, which is how a test sees that nothing ran.
    std::ifstream in(record(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::vector<std::string>> out;
    for (char ch : text) {
      // The script writes the run byte before any argument byte, so both back() calls below have
      // an element to work on. The bytes 035 036 eval 036 x become one run holding "eval" and "x".
      if (ch == '\035') {
        out.emplace_back();
      } else if (ch == '\036') {
        out.back().emplace_back();
      } else {
        out.back().back() += ch;
      }
    }
    return out;
  }

private:
  // Members are initialised in the order of declaration, so tmp_ has to stand before dir_, which
  // takes its path.
  test_support::TempDir tmp_{"tq-hyprctl"};
  fs::path dir_ = tmp_.path();
  std::string old_path_;
};

TEST(HyprlandRules, LuaTextIsTheExact254Bytes) {
  // The exact size catches a changed byte in the middle of the text, which the checks of its start
  // and end would miss.
  EXPECT_EQ(hyprland::kLuaRules.size(), 254u);
  EXPECT_TRUE(hyprland::kLuaRules.starts_with("\nhl.window_rule({ match = { class = \"^(space\\\\.orvel\\\\.TarnQuill.*)$\" }"));
  EXPECT_TRUE(hyprland::kLuaRules.ends_with("keep_aspect_ratio = true })\n"));
  // The keyword rules carry one backslash before each dot, where the Lua source carries two
  // because Lua's own string syntax uses one up.
  EXPECT_EQ(hyprland::kFloatRule, "float,class:^(space\\.orvel\\.TarnQuill.*)$,title:^(TarnQuill — .*)$");
  EXPECT_EQ(hyprland::kKeepAspectRule, "keepaspectratio,class:^(space\\.orvel\\.TarnQuill.*)$,title:^(TarnQuill — .*)$");
}

TEST(HyprlandRules, EvalFirstAndTheKeywordsWhenRefused) {
  const std::vector<std::string> eval{"eval", std::string(hyprland::kLuaRules)};
  const std::vector<std::string> floating{"keyword", "windowrulev2", std::string(hyprland::kFloatRule)};
  const std::vector<std::string> aspect{"keyword", "windowrulev2", std::string(hyprland::kKeepAspectRule)};
  struct Case {
    const char* answer;
    int status;
    std::vector<std::vector<std::string>> calls;
    const char* logged;
  };
  // The Lua rule counts as accepted only with exit status 0 and an answer that is "ok" once
  // surrounding blanks are gone. Failing either one leads to both keyword calls, in this order.
  // The stub answers those just as it answered eval, so the windowrulev2 line is expected even
  // when they get the same refusal.
  const Case cases[] = {
      {"ok\\n", 0, {eval}, "hyprland: window rule registered (lua)"},
      {"  ok  ", 0, {eval}, "hyprland: window rule registered (lua)"},
      {"error: unknown request\\n", 0, {eval, floating, aspect}, "hyprland: window rule registered (windowrulev2)"},
      {"ok\\n", 1, {eval, floating, aspect}, "hyprland: window rule registered (windowrulev2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    test_support::LogCapture logs("mirror::hyprland=debug");
    // A new stub for each case starts with an empty record, so the calls of one case are not
    // counted in the next.
    StubHyprctl stub(c.answer, c.status);
    hyprland::register_rules();
    EXPECT_EQ(stub.calls(), c.calls);
    EXPECT_EQ(logs.matching(c.logged).size(), 1u);
  }
}

TEST(HyprlandRules, OutsideHyprlandNothingRuns) {
  StubHyprctl stub("ok\\n", 0);
  ::unsetenv("HYPRLAND_INSTANCE_SIGNATURE");
  // The capture starts at debug level, so the empty log below shows that the early return is
  // silent even there.
  test_support::LogCapture logs("mirror::hyprland=debug");
  hyprland::register_rules();
  EXPECT_TRUE(stub.calls().empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(HyprlandRules, MissingHyprctlIsLoggedForEachCall) {
  StubHyprctl stub("", 0, false);
  test_support::LogCapture logs("mirror::hyprland=debug");
  hyprland::register_rules();
  // One for eval and one for each of the two keyword rules: a hyprctl that cannot be started is
  // treated like a refusal and does not end the sequence.
  EXPECT_EQ(logs.matching("hyprctl: No such file or directory").size(), 3u);
  EXPECT_EQ(logs.matching("registered (windowrulev2)").size(), 1u);
}

// The once-only state belongs to the process and outlives a stub. The other tests here use
// register_rules, which runs each time, and so leave the first ensure_rules call to this one. The
// single recorded run is the accepted eval.
TEST(HyprlandRules, RegisteredOncePerProcess) {
  StubHyprctl stub("ok\\n", 0);
  hyprland::ensure_rules();
  hyprland::ensure_rules();
  EXPECT_EQ(stub.calls().size(), 1u);
}

TEST(RunLimited, KillsAToolPastItsLimit) {
  // With exec, sleep takes the place of the shell, so the kill hits the process that waits and no
  // child is left holding the output pipe. What was written before the kill is still returned,
  // while the status stays -1.
  const auto run = mirror::run_limited({"sh", "-c", "echo started; exec sleep 30"}, std::chrono::milliseconds(200));
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.killed);
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(run.out, "started\n");
  const auto quick = mirror::run_limited({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_FALSE(quick.killed);
  EXPECT_EQ(quick.status, 3);
  EXPECT_EQ(quick.out, "out\n");
  EXPECT_EQ(quick.err, "err\n");
  // A program that cannot be started is reported through the started flag.
  EXPECT_FALSE(mirror::run_limited({"/nonexistent/tool"}).started);
}

TEST(HyprlandRules, HungHyprctlCountsAsRefused) {
  StubHyprctl stub("ok\\n", 0);
  const auto dir = stub.record().parent_path();
  // Writing over the existing script keeps its execute permission. It prints a valid "ok" and then
  // hangs, so the false result shows that the answer does not count when the tool had to be
  // killed.
  std::ofstream(dir / "hyprctl") << "#!/bin/sh\nprintf ok\nexec sleep 30\n";
  EXPECT_FALSE(hyprland::hyprctl({"eval", "x"}, std::chrono::milliseconds(200)));
}

}  // namespace
