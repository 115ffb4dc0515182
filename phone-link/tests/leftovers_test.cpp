/*
 * Checks which file names the cleanup code takes for its own and that it deletes those and leaves
 * the rest. The name tests hand bare strings to the predicate, first names put together the way
 * the receiver does it, then near misses. The directory tests fill a fresh temporary directory,
 * run one cleanup, and compare both the size of the returned list and the names that remain.
 */
#include "phone_link/leftovers.hpp"

#include "phone_link/files.hpp"
#include "test_support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>

namespace phone_link {
namespace {

namespace fs = std::filesystem;

class Leftovers : public ::testing::Test {
protected:
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  std::vector<std::string> names() const { return test_support::entry_names(dir_); }

  test_support::TempDir tmp_{"leftovers"};
  fs::path dir_ = tmp_.path();
};

TEST(PartFileName, EveryNameTheReceiverGivesIsOneOfOurs) {
  const std::string long_name(300, 'x');
  for (const std::string& sent : std::vector<std::string>{"photo.jpg", "../../etc/passwd", ".bashrc", "  ...  ", "a:b?.txt", "notes.txt\n",
                                 "archive.tar.gz", "1.2.3", "x.5", "\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe.png", long_name,
                                 std::string(140, 'a') + "." + std::string(100, 'b')}) {
    // Zero and the largest 64-bit value are the ends of the id range, so ids of one digit and of
    // twenty must both be recognised.
    for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{42}, std::numeric_limits<std::uint64_t>::max()}) {
      const auto part = fmt::format(".{}.{}.part", files::safe_file_name(sent), id);
      EXPECT_TRUE(files::is_part_file_name(part)) << part;
    }
  }
}

TEST(PartFileName, LookAlikesAreNot) {
  // 18446744073709551616 is one more than a 64-bit id can hold, and 007 has leading zeros, which
  // formatting a number never produces.
  for (const char* name : {
           "photo.jpg.part", ".photo.jpg.part", ".photo.jpg.12a.part", ".photo.jpg..part", ".photo.jpg.007.part",
           ".photo.jpg.-1.part", ".photo.jpg.+1.part", ".photo.jpg.18446744073709551616.part", "..photo.jpg.5.part",
           "..5.part", ".5.part", ".photo.jpg.5.part~", ".photo.jpg.5.PART", ".a:b.5.part", ".a\tb.5.part",
           ".a\xff.5.part"}) {
    EXPECT_FALSE(files::is_part_file_name(name)) << name;
  }
  // A name of 151 bytes is refused, so safe_file_name has to shorten the 300-byte name of the test
  // above for it to pass.
  EXPECT_FALSE(files::is_part_file_name("." + std::string(151, 'x') + ".5.part"));
}

TEST_F(Leftovers, PartFilesGoAndTheUsersLookAlikesStay) {
  touch(".photo.jpg.17.part");
  touch(".notes.18446744073709551615.part");
  touch("photo.jpg");
  touch(".photo.jpg.part");
  touch("photo.jpg.17.part");
  touch(".photo.jpg.017.part");
  // A matching name is not enough: this directory and the symbolic link after it both stay.
  fs::create_directory(dir_ / ".album.3.part");
  fs::create_symlink(dir_ / "photo.jpg", dir_ / ".link.4.part");

  EXPECT_EQ(files::remove_part_leftovers(dir_).size(), 2u);
  EXPECT_EQ(names(), (std::vector<std::string>{".album.3.part", ".link.4.part", ".photo.jpg.017.part",
                                                ".photo.jpg.part", "photo.jpg", "photo.jpg.17.part"}));
  EXPECT_TRUE(files::remove_part_leftovers(dir_ / "missing").empty());
}

TEST_F(Leftovers, IdentityTemporaryFilesGoTheIdentityStays) {
  for (const char* name : {"link-id", "link-cert.der", "link-key.der", "config.toml"}) touch(name);
  touch("link-id.0123456789abcdef.tmp");
  touch("link-cert.der.0123456789abcdef.tmp");
  touch("link-key.der.fedcba9876543210.tmp");
  touch("link-key.der.tmp");
  // The ending fits, but config.toml is not one of the identity files, so this one stays.
  touch("config.toml.0123456789abcdef.tmp");

  EXPECT_EQ(remove_identity_leftovers(dir_).size(), 3u);
  EXPECT_EQ(names(), (std::vector<std::string>{"config.toml", "config.toml.0123456789abcdef.tmp", "link-cert.der",
                                                "link-id", "link-key.der", "link-key.der.tmp"}));
}

}  // namespace
}  // namespace phone_link
