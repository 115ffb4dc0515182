/*
 * Checks where the server jar and the companion APK are looked for, in which order, and what is
 * logged or reported when one is absent. Each test builds a small installation in its own
 * temporary directory, calls find_artifact or find_artifacts on it, and compares the bytes, since
 * every candidate file holds a different word. A lookup has three outcomes: an error, success with
 * nothing found, and success with the file's bytes. The environment, the log sink and the working
 * directory belong to the whole process, so they are put back after use.
 */
#include "artifacts.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace tarnquill::main;

// An installation in a temporary tree: <root>/bin holds the executable, <root>/share the
// system directory, <root>/android the build outputs.
class ArtifactTree : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tq-artifacts-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "share");
    places_.exe_dir = root_ / "bin";
    places_.system_dir = root_ / "share";
    ::unsetenv("TARNQUILL_SERVER_JAR");
    ::unsetenv("TARNQUILL_COMPANION_APK");
    // The debug level is needed because the line that names the file in use is logged at DEBUG.
    base::log::init(*base::log::Filter::parse("tarnquill=debug"), false);
    // The sink holds a pointer to this fixture, so it has to be detached before the fixture goes.
    base::log::set_line_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // Detached first, so that nothing logged later reaches a fixture that is being destroyed.
    base::log::set_line_sink({});
    ::unsetenv("TARNQUILL_SERVER_JAR");
    ::unsetenv("TARNQUILL_COMPANION_APK");
    fs::remove_all(root_);
  }
  void put(const fs::path& relative, std::string_view content) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }
  // Returns a copy made under the lock, so a test can look through it while the sink goes on
  // adding.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  static Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

  fs::path root_;
  ArtifactPlaces places_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Relative to the executable's directory: from <root>/bin it leads to
// <root>/android/server/build/server.jar.
constexpr const char* kJarBuild = "../android/server/build/server.jar";

auto find_jar(const ArtifactPlaces& places) {
  return find_artifact("TARNQUILL_SERVER_JAR", "server.jar", kJarBuild, places);
}

// Both places hold a jar, so the content shows which one was taken, and the single log line shows
// that the other was not reported.
TEST_F(ArtifactTree, NextToTheExecutableWinsAndIsLogged) {
  put("bin/server.jar", "exe");
  put("share/server.jar", "system");
  auto got = find_jar(places_);
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, bytes("exe"));
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("DEBUG tarnquill: using server.jar path=\"" + (root_ / "bin/server.jar").string() + "\""),
            std::string::npos)
      << lines()[0];
}

// The build output serves while it is the only jar; once the system directory has one too, that
// one is preferred.
TEST_F(ArtifactTree, SystemDirectoryThenBuildPath) {
  put("android/server/build/server.jar", "build");
  auto got = find_jar(places_);
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, bytes("build"));
  put("share/server.jar", "system");
  got = find_jar(places_);
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, bytes("system"));
}

TEST_F(ArtifactTree, BuildPathIsNotTakenFromTheWorkingDirectory) {
  // A working directory holding a build tree relative to it, and an executable elsewhere.
  const fs::path work = root_ / "work" / "sub";
  // From work/sub the relative build path leads to exactly this file, so a lookup that started at
  // the working directory would find it.
  put("work/android/server/build/server.jar", "planted");
  const auto old = fs::current_path();
  fs::create_directories(work);
  fs::current_path(work);
  auto got = find_jar(places_);
  // Restored before the assertions, because a failing ASSERT returns from the test and would leave
  // later tests in a directory that TearDown removes.
  fs::current_path(old);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(ArtifactTree, UnknownExecutableDirectorySearchesOnlyTheSystemDirectory) {
  // Without an executable directory the build path has no base either. The system directory is
  // empty here, so the search succeeds with nothing found.
  places_.exe_dir.reset();
  auto got = find_jar(places_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

// An entry that exists but cannot be read is an error, not a miss: the good jar in the system
// directory is not used in its place.
TEST_F(ArtifactTree, DirectoryInThePlaceOfTheFileStopsTheSearch) {
  fs::create_directories(root_ / "bin/server.jar");
  put("share/server.jar", "system");
  auto got = find_jar(places_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "reading " + (root_ / "bin/server.jar").string());
  EXPECT_EQ(got.error().causes(), std::vector<std::string>{"Is a directory"});
}

struct EnvCase {
  const char* name;
  const char* value;
  const char* message;
};

// GoogleTest finds this by its name and prints the case's name in place of the raw bytes of the
// struct.
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class VariableNamesTheOnlyFile : public ArtifactTree, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(VariableNamesTheOnlyFile, Fails) {
  // A good jar lies next to the executable, so the failure shows that a set variable rules out the
  // other places.
  put("bin/server.jar", "exe");
  ::setenv("TARNQUILL_SERVER_JAR", GetParam().value, 1);
  auto got = find_jar(places_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), GetParam().message);
  EXPECT_EQ(got.error().causes(), std::vector<std::string>{"No such file or directory"});
}

// An empty value counts as set: the lookup tries to read an empty path, hence the two spaces in
// the second message.
INSTANTIATE_TEST_SUITE_P(Cases, VariableNamesTheOnlyFile,
                         ::testing::Values(EnvCase{"Missing", "/nonexistent/x.jar",
                                                   "reading /nonexistent/x.jar (from TARNQUILL_SERVER_JAR)"},
                                           EnvCase{"Empty", "", "reading  (from TARNQUILL_SERVER_JAR)"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ArtifactTree, VariableFileIsRead) {
  put("elsewhere.jar", "env");
  ::setenv("TARNQUILL_SERVER_JAR", (root_ / "elsewhere.jar").c_str(), 1);
  auto got = find_jar(places_);
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, bytes("env"));
}

TEST_F(ArtifactTree, NoJarFailsWithoutLookingForTheCompanion) {
  // The APK is there to be found, so a search for it would leave a log line; the empty log shows
  // that the missing jar ended the work first.
  put("bin/companion.apk", "apk");
  auto got = find_artifacts(places_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "server.jar not found next to tarnquill (build it: docker/Dockerfile, or set TARNQUILL_SERVER_JAR)");
  EXPECT_TRUE(lines().empty());
}

TEST_F(ArtifactTree, MissingCompanionWarnsOnce) {
  put("bin/server.jar", "jar");
  auto got = find_artifacts(places_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->server_jar, bytes("jar"));
  EXPECT_FALSE(got->companion_apk);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_NE(lines()[1].find(" WARN tarnquill: companion.apk not found next to tarnquill, skipping it "
                            "(set TARNQUILL_COMPANION_APK)"),
            std::string::npos);
}

TEST_F(ArtifactTree, BothFound) {
  put("bin/server.jar", "jar");
  put("android/companion/build/outputs/apk/debug/companion-debug.apk", "apk");
  auto got = find_artifacts(places_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->companion_apk, bytes("apk"));
}

}  // namespace
