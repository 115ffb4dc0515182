/*
 * Checks reading and writing the desktop clipboard through external tools, using small shell
 * scripts in place of wl-paste and wl-copy. The fixture puts a temporary directory first in PATH,
 * and each test writes the script it needs there before calling the clipboard code. No desktop
 * session is needed, and failing or hanging tools can be produced at will.
 */
#include "core/clipboard.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A directory of stand-in desktop tools that PATH finds first.
class FakeTools : public testing::Test {
protected:
  void SetUp() override {
    // Copied into a string before PATH is changed, since the pointer from getenv may not survive
    // setenv. The environment belongs to the whole process, so TearDown has to put it back.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  void tool(const std::string& name, const std::string& script) {
    const auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  // Must stay declared before dir_, which is initialised from its path.
  test_support::TempDir tmp_{"tq-tools"};
  fs::path dir_ = tmp_.path();
  std::string old_path_;
};

TEST_F(FakeTools, PasteGivesTheOutputOfASuccessfulRun) {
  // The script prints only when its first argument is --no-newline; without it the test command
  // fails and so does the run.
  tool("wl-paste", "[ \"$1\" = --no-newline ] && printf 'copied text'");
  EXPECT_EQ(core::clipboard::read_pc(), "copied text");
}

struct PasteCase {
  std::string name;
  std::string script;
};

void PrintTo(const PasteCase& c, std::ostream* os) { *os << c.name; }

class FakePaste : public FakeTools, public testing::WithParamInterface<PasteCase> {};

TEST_P(FakePaste, GivesNothing) {
  tool("wl-paste", GetParam().script);
  const auto began = Clock::now();
  EXPECT_EQ(core::clipboard::read_pc(), std::nullopt);
  // Far below the scripts' sleeps of 30 and 60 seconds, so waiting for the tool to end by itself
  // would fail here.
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(8));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FakePaste,
    testing::Values(PasteCase{"Failed", "printf text; exit 1"}, PasteCase{"NotUtf8", "printf '\\377\\376'"},
                    // Only the limit and one byte more are read; the rest is never taken in.
                    PasteCase{"OverTheLimit", "head -c 3000000 /dev/zero | tr '\\0' a; sleep 30"},
                    // Killed at the limit: one clipboard owner that never answers must not freeze the hub.
                    PasteCase{"NeverAnswers", "exec sleep 60"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FakeTools, CopyFeedsTheTextToTheTool) {
  const auto out = dir_ / "copied";
  tool("wl-copy", "cat > '" + out.string() + "'");
  EXPECT_TRUE(core::clipboard::write_pc("new text").has_value());
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new text");
}

TEST_F(FakeTools, CopyThatNeverEndsIsStoppedAtTheLimit) {
  // exec replaces the shell, so stopping the tool stops the sleep itself and leaves no child
  // behind.
  tool("wl-copy", "exec sleep 60");
  const auto began = Clock::now();
  // 4 MiB is more than a pipe holds by default and the script never reads, so the time limit has
  // to cover handing over the text too.
  auto r = core::clipboard::write_pc(std::string(4 << 20, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "wl-copy: no answer within 5 s, stopped it");
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(8));
}

TEST_F(FakeTools, MissingCopyToolNamesThePackage) {
  ::setenv("PATH", dir_.c_str(), 1);
  // PATH now holds only the temporary directory, where no script was written, so a wl-copy
  // installed on the machine cannot be found.
  auto r = core::clipboard::write_pc("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "wl-copy: No such file or directory (install wl-clipboard)");
}

}  // namespace
