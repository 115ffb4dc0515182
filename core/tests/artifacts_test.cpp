/*
 * Tests the search for the server jar and the companion apk in a temporary directory tree.
 * ArtifactTree lays out the places, clears the two environment variables and collects the log
 * lines. The tests write files whose content tells where they lie, so the bytes that come back
 * show which place won. Two parameterised fixtures build on it to show that a file named by a
 * variable is the only one tried, and that a missing or odd file is an error and no reason to look
 * further.
 */
#include "core/artifacts.hpp"

#include "base/log.hpp"
#include "test_support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace core;

// An installation in a temporary tree: <root>/bin holds the executable, <root>/share the
// system directory, <root>/android the build outputs.
class ArtifactTree : public ::testing::Test {
protected:
  // A variable that is set replaces the search, so both are cleared here in case the calling shell
  // has them, and again in TearDown so that a test's own setenv does not reach the next one.
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "share");
    places_.exe_dir = root_ / "bin";
    places_.system_dir = root_ / "share";
    ::unsetenv("TARNQUILL_SERVER_JAR");
    ::unsetenv("TARNQUILL_COMPANION_APK");
    base::log::init(*base::log::Filter::parse("tarnquill=debug"), false);
    // The sink and lines() share mutex_, so a line logged from another thread cannot disturb a
    // test that is reading them.
    base::log::set_line_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it must be gone before lines_ and mutex_ are destroyed.
    base::log::set_line_sink({});
    ::unsetenv("TARNQUILL_SERVER_JAR");
    ::unsetenv("TARNQUILL_COMPANION_APK");
  }
  void put(const fs::path& relative, std::string_view content) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  static Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

  test_support::TempDir tmp_{"tq-artifacts"};
  // Initialised from tmp_, which therefore has to be declared before it.
  fs::path root_ = tmp_.path();
  ArtifactPlaces places_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Relative to the executable's directory: from <root>/bin it leads to
// <root>/android/server/build/server.jar.
constexpr const char* kJarBuild = "../android/server/build/server.jar";

// The result has three outcomes: an error, success without a value when no place has the file, and
// success with the bytes. Hence the double dereference in `**got` and the has_value checks after
// ASSERT_TRUE.
auto find_jar(const ArtifactPlaces& places) {
  return find_artifact("TARNQUILL_SERVER_JAR", "server.jar", kJarBuild, places);
}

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

TEST_F(ArtifactTree, SystemDirectoryThenBuildPath) {
  put("android/server/build/server.jar", "build");
  auto got = find_jar(places_);
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, bytes("build"));
  // The build output is still there, so the second search shows that the system directory comes
  // before it.
  put("share/server.jar", "system");
  got = find_jar(places_);
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, bytes("system"));
}

TEST_F(ArtifactTree, BuildPathIsNotTakenFromTheWorkingDirectory) {
  // A working directory holding a build tree relative to it, and an executable elsewhere.
  const fs::path work = root_ / "work" / "sub";
  // Taken from work/sub, the build path would lead to work/android/server/build/server.jar, which
  // is this file. Taken from bin it leads to a place that is empty.
  put("work/android/server/build/server.jar", "planted");
  const auto old = fs::current_path();
  fs::create_directories(work);
  fs::current_path(work);
  auto got = find_jar(places_);
  // The working directory belongs to the whole process, so it is restored before the assertions,
  // which may leave the test early.
  fs::current_path(old);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST_F(ArtifactTree, UnknownExecutableDirectorySearchesOnlyTheSystemDirectory) {
  // This removes the place beside the executable and also the build path, which has nothing left
  // to be relative to. The empty system directory then gives success without a value.
  places_.exe_dir.reset();
  auto got = find_jar(places_);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

// Only an absent file lets the search go on. Here something exists under the name but cannot be
// read, so the search fails although a good jar lies in the system directory.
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

// GoogleTest calls this to show the parameter of a failed test; without it the struct would be
// printed as raw bytes.
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class VariableNamesTheOnlyFile : public ArtifactTree, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(VariableNamesTheOnlyFile, Fails) {
  // A good jar in the first place searched, so the failure shows that there is no falling back
  // once the variable is set.
  put("bin/server.jar", "exe");
  ::setenv("TARNQUILL_SERVER_JAR", GetParam().value, 1);
  auto got = find_jar(places_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), GetParam().message);
  EXPECT_EQ(got.error().causes(), std::vector<std::string>{"No such file or directory"});
}

INSTANTIATE_TEST_SUITE_P(Cases, VariableNamesTheOnlyFile,
                         ::testing::Values(EnvCase{"Missing", "/nonexistent/x.jar",
                                                   "reading /nonexistent/x.jar (from TARNQUILL_SERVER_JAR)"},
                                           EnvCase{"Empty", "", "reading  (from TARNQUILL_SERVER_JAR)"}),
                         [](const auto& info) { return info.param.name; });

// Files that are no regular file of a sane size: each must fail at once instead of blocking
// in the open (a FIFO) or reading without end (a device).
struct OddFile {
  const char* name;
  // Called inside the test, because the table is built before there is a tree. It creates the file
  // if needed and returns the path to put into the variable.
  std::function<fs::path(const fs::path& root)> make;
  const char* cause;
};

const OddFile kOddFiles[] = {
    {"Fifo",
     [](const fs::path& root) {
       const auto p = root / "fifo";
       EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
       return p;
     },
     "not a regular file"},
    {"Device", [](const fs::path&) { return fs::path("/dev/zero"); }, "not a regular file"},
    {"Directory", [](const fs::path& root) { return root / "share"; }, "Is a directory"},
    {"SparseOverTheLimit",
     [](const fs::path& root) {
       const auto p = root / "huge";
       std::ofstream(p).close();
       // One byte over the limit: (256 << 20) + 1 = 268435457. Only the length is set and no data
       // is written, so the file takes hardly any space where the file system supports sparse
       // files.
       fs::resize_file(p, (std::uintmax_t{256} << 20) + 1);
       return p;
     },
     "larger than 256 MiB"},
};

struct OddCase {
  OddFile file;
  const char* variable;
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.file.name << "_" << c.variable; }

class OddFileIsRefused : public ArtifactTree, public ::testing::WithParamInterface<OddCase> {};

TEST_P(OddFileIsRefused, NamedByTheVariable) {
  // Lets the companion cases get past the jar, so that they fail on the odd file. In the jar cases
  // it is the good file that must not be used instead.
  put("bin/server.jar", "jar");
  const auto path = GetParam().file.make(root_);
  ::setenv(GetParam().variable, path.c_str(), 1);
  auto got = find_artifacts(places_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), fmt::format("reading {} (from {})", path.string(), GetParam().variable));
  EXPECT_EQ(got.error().causes(), std::vector<std::string>{GetParam().file.cause});
}

// Crosses the four files with the two variables, which gives eight cases.
std::vector<OddCase> odd_cases() {
  std::vector<OddCase> cases;
  for (const auto& f : kOddFiles) {
    for (const char* v : {"TARNQUILL_SERVER_JAR", "TARNQUILL_COMPANION_APK"}) cases.push_back({f, v});
  }
  return cases;
}

// Test names must be unique within the suite, so the file's name gets a suffix for the variable,
// as in Fifo_Jar and Fifo_Companion.
INSTANTIATE_TEST_SUITE_P(Cases, OddFileIsRefused, ::testing::ValuesIn(odd_cases()), [](const auto& info) {
  return std::string(info.param.file.name) + "_" +
         (std::string_view(info.param.variable).find("JAR") != std::string_view::npos ? "Jar" : "Companion");
});

// The rule for odd files also holds without a variable, and the message then has no `(from ...)`
// part. Nothing ever writes to this FIFO, so a blocking open would hang the test.
TEST_F(ArtifactTree, FifoNextToTheExecutableStopsTheSearch) {
  ASSERT_EQ(::mkfifo((root_ / "bin/server.jar").c_str(), 0600), 0);
  put("share/server.jar", "system");
  auto got = find_jar(places_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "reading " + (root_ / "bin/server.jar").string());
  EXPECT_EQ(got.error().causes(), std::vector<std::string>{"not a regular file"});
}

TEST_F(ArtifactTree, VariableFileIsRead) {
  put("elsewhere.jar", "env");
  ::setenv("TARNQUILL_SERVER_JAR", (root_ / "elsewhere.jar").c_str(), 1);
  auto got = find_jar(places_);
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, bytes("env"));
}

TEST_F(ArtifactTree, NoJarFailsWithoutLookingForTheCompanion) {
  put("bin/companion.apk", "apk");
  auto got = find_artifacts(places_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "server.jar not found next to tarnquill (build it: docker/Dockerfile, or set TARNQUILL_SERVER_JAR)");
  // A companion that was found would have been logged, so an empty log shows that the search ended
  // at the jar.
  EXPECT_TRUE(lines().empty());
}

TEST_F(ArtifactTree, MissingCompanionWarnsOnce) {
  put("bin/server.jar", "jar");
  auto got = find_artifacts(places_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->server_jar, bytes("jar"));
  EXPECT_FALSE(got->companion_apk);
  // The jar is required but the companion is not: its absence leaves companion_apk empty and adds
  // a warning. The first line reports the jar that was found, the second is the warning.
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_NE(lines()[1].find(" WARN tarnquill: companion.apk not found next to tarnquill, skipping it "
                            "(set TARNQUILL_COMPANION_APK)"),
            std::string::npos);
}

TEST_F(ArtifactTree, BothFound) {
  put("bin/server.jar", "jar");
  // The two files lie in different places, which shows that each is searched for on its own.
  put("android/companion/build/outputs/apk/debug/companion-debug.apk", "apk");
  auto got = find_artifacts(places_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->companion_apk, bytes("apk"));
}

}  // namespace
