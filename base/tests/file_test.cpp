/*
 * Checks which names count as a replacement's temporary files, and that the cleanup removes those
 * and leaves the rest alone. The name check needs no files on disk; the fixture tests fill a
 * temporary directory, run the cleanup and compare the names left. A temporary name is the
 * target's file name, a dot, sixteen lowercase hex digits and .tmp.
 */
#include "base/file.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ReplaceLeftovers : public ::testing::Test {
protected:
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  std::vector<std::string> names() const { return test_support::entry_names(dir_); }

  test_support::TempDir tmp_{"replace"};
  // Has to stay below tmp_: members are initialised in declaration order, and this one reads
  // tmp_.path().
  fs::path dir_ = tmp_.path();
};

TEST(IsReplaceTemp, OnlyTheNamesReplaceFileGives) {
  const fs::path target = "/s/config.toml";
  EXPECT_TRUE(base::is_replace_temp(target, "config.toml.0123456789abcdef.tmp"));
  // Near misses: among them no digits, capitals, 15 or 17 digits, a g, a dash for the dot, and
  // extra text at either end.
  for (const char* name : {"config.toml.tmp", "config.toml.0123456789ABCDEF.tmp", "config.toml.0123456789abcde.tmp",
                           "config.toml.0123456789abcdef0.tmp", "config.toml.0123456789abcdeg.tmp",
                           "config.toml-0123456789abcdef.tmp", "config.toml.0123456789abcdef.tmp~",
                           "other.toml.0123456789abcdef.tmp", "xconfig.toml.0123456789abcdef.tmp", "config.toml"}) {
    EXPECT_FALSE(base::is_replace_temp(target, name)) << name;
  }
}

TEST_F(ReplaceLeftovers, RemovesTheTemporaryFilesOfTheTargetOnly) {
  const fs::path target = dir_ / "link-key.der";
  touch("link-key.der");
  touch("link-key.der.00000000deadbeef.tmp");
  touch("link-key.der.ffffffff00000000.tmp");
  // The user's files that look alike, another target's temporary file, and a directory.
  touch("link-key.der.tmp");
  touch("link-key.der.0000000000000000.tmp.bak");
  touch("link-id.00000000deadbeef.tmp");
  // A matching name is not enough: this directory and the symlink below both fit the pattern and
  // have to survive.
  fs::create_directory(dir_ / "link-key.der.1111111111111111.tmp");
  fs::create_symlink(dir_ / "link-key.der", dir_ / "link-key.der.2222222222222222.tmp");

  const auto removed = base::remove_replace_leftovers(target);
  // The two are the regular files link-key.der.00000000deadbeef.tmp and
  // link-key.der.ffffffff00000000.tmp.
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(names(), (std::vector<std::string>{"link-id.00000000deadbeef.tmp", "link-key.der",
                                                "link-key.der.0000000000000000.tmp.bak",
                                                "link-key.der.1111111111111111.tmp",
                                                "link-key.der.2222222222222222.tmp", "link-key.der.tmp"}));
}

TEST_F(ReplaceLeftovers, AFinishedReplaceLeavesNothingToRemoveAndAMissingDirectoryIsNoError) {
  const fs::path target = dir_ / "config.toml";
  ASSERT_TRUE(base::replace_file(target, "a = 1\n", 0666));
  EXPECT_TRUE(base::remove_replace_leftovers(target).empty());
  EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});
  EXPECT_TRUE(base::remove_replace_leftovers(dir_ / "missing" / "config.toml").empty());
}

}  // namespace
