/*
 * Tests the steps from manifest text to an offered update, with no server involved. Parsing gives
 * either a manifest or an error text. Picking then compares its version with the installed one and
 * gives an update, nothing, or an error. The last tests cover the site root, which may be absent,
 * and the check's early failure in that case.
 */
#include "update/check.hpp"
#include "update/packages.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParsePackages, ReadsTheManifestAndIgnoresUnknownKeys) {
  // `released` and `size` are the unknown keys here. The spaces and the newline after the closing
  // brace show that trailing white space is accepted, unlike other trailing data.
  const auto packages = update::parse_packages(R"({
    "version": "0.1.0.111", "released": "today",
    "files": {
      "arch": {"name": "tarnquill-0.1.0.111-x86_64.pkg.tar.zst", "sha256": "AB12", "size": 5},
      "fedora": {"name": "tarnquill.rpm", "sha256": "cd", "download": "tarnquill-0.1.0.111.rpm"}
    }
  }  )" "\n");
  ASSERT_TRUE(packages) << packages.error();
  EXPECT_EQ(packages->version, "0.1.0.111");
  // Parsing keeps the digest as written, so "AB12" stays upper case; lower-casing happens in
  // `pick`. An absent `download` stays `nullopt`.
  EXPECT_EQ(packages->files.at("arch"),
            (update::File{"tarnquill-0.1.0.111-x86_64.pkg.tar.zst", "AB12", std::nullopt}));
  EXPECT_EQ(packages->files.at("fedora"), (update::File{"tarnquill.rpm", "cd", "tarnquill-0.1.0.111.rpm"}));
}

TEST(ParsePackages, RefusesWhatIsNotAStrictManifest) {
  const char* bad[] = {
      R"({"version": "1", "files": {}} x)",                           // trailing data
      R"({"version": "1", "files": {}} {})",                          // a second value
      R"({"version": "1", "files": {"arch": {"name": "a"}}})",        // no sha256
      R"({"version": "1", "files": {"arch": {"sha256": "a"}}})",      // no name
      R"({"files": {}})",                                             // no version
      R"({"version": "1"})",                                          // no files
      R"({"version": 1, "files": {}})",                               // version not a string
      R"({"version": "1", "files": []})",                             // files not an object
      R"({"version": "1", "files": {"arch": "a.pkg"}})",              // a file not an object
      R"({"version": "1", "files": {"arch": {"name": "a", "sha256": "b", "download": 3}}})",
      R"({"version": "1", /* note */ "files": {}})",                  // comments
      R"([])",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(update::parse_packages(text)) << text;
}

TEST(Pick, BuildsTheUpdateFromTheManifest) {
  // The name with a directory part goes into both the URL and `file_name` unchanged; `download` is
  // what cuts it to the last component.
  update::Packages packages{"0.1.0.111",
                            {{"arch", {"dir/a.pkg.tar.zst", "ABCDEF0123", std::nullopt}},
                             {"fedora", {"b.rpm", "ab", "saved.rpm"}}}};
  auto arch = update::pick(packages, "https://site.test", "arch", "0.1.0.110");
  // The result has two layers: the outer one tells success from error, the inner one whether there
  // is an update. Both must hold before `**arch` is read.
  ASSERT_TRUE(arch && *arch);
  // An upper-case digest is kept in lower case; without `download` the file keeps its name.
  EXPECT_EQ(**arch, (update::AvailableUpdate{"0.1.0.111", "https://site.test/packages/dir/a.pkg.tar.zst",
                                             "abcdef0123", "dir/a.pkg.tar.zst"}));
  auto fedora = update::pick(packages, "https://site.test", "fedora", "0.1.0.110");
  ASSERT_TRUE(fedora && *fedora);
  EXPECT_EQ((*fedora)->file_name, "saved.rpm");

  // An equal version is a success with an empty inner value, not an error.
  auto same = update::pick(packages, "https://site.test", "arch", "0.1.0.111");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // No package for the key matters only when the version is newer.
  EXPECT_TRUE(update::pick(packages, "https://site.test", "debian", "0.1.0.111"));
  auto missing = update::pick(packages, "https://site.test", "debian", "0.1.0.110");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "на сайте нет пакета «debian»");
}

TEST(SiteRoot, IsTrimmedAndLosesTrailingSlashes) {
  // The white space has to go first, since the slashes are at the end only once " \n" is removed.
  EXPECT_EQ(update::site_root_from(" https://site.test// \n"), "https://site.test");
  EXPECT_EQ(update::site_root_from("https://site.test"), "https://site.test");
  // A blank root counts as none, the case `check` refuses below.
  EXPECT_EQ(update::site_root_from("  "), std::nullopt);
  EXPECT_EQ(update::site_root_from(""), std::nullopt);
}

TEST(Check, WithoutSiteRootFailsAtOnce) {
  auto result = update::check(std::nullopt, "arch", update::http_agent(), "0.1.0.110");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "обновления в этой сборке не настроены");
}

}  // namespace
