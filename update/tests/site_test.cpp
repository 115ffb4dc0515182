// The check and the download against a real HTTPS server on loopback.
#include "site.hpp"

#include "update/check.hpp"
#include "update/install.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace update_test;

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string hex;
  for (unsigned char b : md) hex += fmt::format("{:02x}", b);
  return hex;
}

std::vector<std::string> listing(const fs::path& dir) { return test_support::entry_names(dir); }

class SiteTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { certs_ = new Certs(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  update::HttpAgent agent() const {
    auto a = update::http_agent();
    a.ca_file = certs_->ca();
    return a;
  }
  auto check(const std::string& root, const std::string& key = "arch") const {
    return update::check(root, key, agent(), "0.1.0.110");
  }
  update::AvailableUpdate offer(const std::string& path, const std::string& sha256,
                                const std::string& file_name = "tarnquill.pkg.tar.zst") const {
    return {"0.1.0.111", site_.url() + path, sha256, file_name};
  }

  static Certs* certs_;
  Site site_{*certs_};
  test_support::TempDir tmp_{"tq-cache"};
  fs::path cache_ = tmp_.path();
};

Certs* SiteTest::certs_ = nullptr;

TEST_F(SiteTest, ChecksTheManifest) {
  struct Case {
    std::string manifest;
    std::string key;
    // The version found, "" for none, or the start of the error.
    std::string found;
    std::string error;
  };
  const Case cases[] = {
      {R"({"version": "0.1.0.111", "files": {"arch": {"name": "t.pkg", "sha256": "AA"}}})", "arch", "0.1.0.111", ""},
      {R"({"version": "0.1.0.110", "files": {"arch": {"name": "t.pkg", "sha256": "aa"}}})", "arch", "", ""},
      {R"({"version": "0.1.0.111", "files": {"arch": {"name": "t.pkg", "sha256": "aa"}}})", "fedora", "",
       "на сайте нет пакета «fedora»"},
      {R"({"version": "0.1.0.111", "files": {}} trailing)", "arch", "", "packages.json: "},
      {R"({"version": "0.1.0.111", "files": {"arch": {"name": "t.pkg"}}})", "arch", "", "packages.json: "},
  };
  for (const auto& c : cases) {
    site_.put("packages/packages.json", c.manifest);
    auto result = check(site_.url() + "/", c.key);
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.manifest;
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    if (c.found.empty()) {
      EXPECT_FALSE(*result) << c.manifest;
    } else {
      ASSERT_TRUE(*result);
      // A trailing slash of the root gives the same URLs; the digest is kept in lower case.
      EXPECT_EQ(**result, (update::AvailableUpdate{c.found, site_.url() + "/packages/t.pkg", "aa", "t.pkg"}));
    }
  }
  EXPECT_NE(site_.requests().find("/packages/packages.json\n"), std::string::npos);
}

TEST_F(SiteTest, FailsWithTheSiteUnavailable) {
  site_.put("packages/packages.json", R"({"version": "9", "files": {}})");
  auto missing = check(site_.url() + "/nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "сайт недоступен: HTTP 404");
  // Redirects are not followed: a 3xx is an HTTP status like any other.
  auto moved = check(site_.url() + "/redirect");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "сайт недоступен: HTTP 302");
  // A manifest over 1 MiB is not read to its end.
  site_.put("packages/packages.json", std::string(update::kManifestLimit + 1, ' '));
  auto big = check(site_.url());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "packages.json: more than 1048576 bytes");
  site_.put("packages/packages.json", std::string(update::kManifestLimit - 2, ' ') + "{}");
  auto at_limit = check(site_.url());
  ASSERT_FALSE(at_limit);
  EXPECT_TRUE(at_limit.error().starts_with("packages.json: [json.exception")) << at_limit.error();
}

TEST_F(SiteTest, SpeaksOnlyVerifiedHttps) {
  site_.put("packages/packages.json", R"({"version": "9", "files": {"arch": {"name": "a", "sha256": "b"}}})");
  ASSERT_TRUE(check(site_.url()));
  // Plain HTTP is refused before any request.
  Site plain_site(*certs_, Site::Kind::Plain);
  plain_site.put("packages/packages.json", R"({"version": "9", "files": {"arch": {"name": "a", "sha256": "b"}}})");
  auto plain = check(plain_site.url());
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().starts_with("сайт недоступен: ")) << plain.error();
  EXPECT_EQ(plain_site.requests(), "");
  // A certificate no trusted CA signed.
  Site self(*certs_, Site::Kind::SelfSigned);
  self.put("packages/packages.json", R"({"version": "9", "files": {"arch": {"name": "a", "sha256": "b"}}})");
  auto untrusted = check(self.url());
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("сайт недоступен: ")) << untrusted.error();
  // The site's own certificate, but not for the host asked for.
  auto wrong_host = check("https://localhost:" + site_.url().substr(site_.url().rfind(':') + 1));
  ASSERT_FALSE(wrong_host);
  EXPECT_TRUE(wrong_host.error().starts_with("сайт недоступен: ")) << wrong_host.error();
  // The system's CAs know nothing of the test CA.
  auto system = update::check(site_.url(), "arch", update::http_agent(), "0.1.0.110");
  ASSERT_FALSE(system);
  EXPECT_TRUE(system.error().starts_with("сайт недоступен: ")) << system.error();
}

TEST_F(SiteTest, DownloadsAVerifiedPackage) {
  const std::string package(300000, 'p');
  site_.put("packages/t.pkg", package);
  const auto dir = cache_ / "tarnquill" / "update";
  // A file name with a directory part lands inside the directory, under its last component;
  // an existing file of that name is replaced.
  write_file(dir / "t.pkg", "old");
  // A link planted at the partial file's name is not written through.
  const auto elsewhere = cache_ / "elsewhere";
  write_file(elsewhere, "not the package's");
  std::filesystem::create_symlink(elsewhere, dir / ".t.pkg.part");
  auto path = update::download(offer("/packages/t.pkg", sha256_hex(package), "../../t.pkg"), dir, agent());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir / "t.pkg");
  EXPECT_EQ(read_file(*path), package);
  EXPECT_EQ(listing(dir), std::vector<std::string>{"t.pkg"});
  EXPECT_EQ(read_file(elsewhere), "not the package's");
}

TEST_F(SiteTest, StoresNothingThatFailed) {
  const std::string package = "package bytes";
  site_.put("packages/t.pkg", package);
  const auto dir = cache_ / "update";
  struct Case {
    update::AvailableUpdate update;
    std::uint64_t limit;
    std::string error;
  };
  const Case cases[] = {
      {offer("/packages/t.pkg", sha256_hex("other bytes")), update::kPackageLimit,
       "контрольная сумма не совпала — файл повреждён или подменён"},
      {offer("/packages/t.pkg", sha256_hex(package).substr(1)), update::kPackageLimit,
       "контрольная сумма не совпала — файл повреждён или подменён"},
      {offer("/packages/t.pkg", sha256_hex(package)), package.size() - 1,
       "скачивание: the package is larger than 12 bytes"},
      {offer("/packages/gone.pkg", sha256_hex(package)), update::kPackageLimit, "скачивание: HTTP 404"},
      {offer("/redirect/packages/t.pkg", sha256_hex(package)), update::kPackageLimit, "скачивание: HTTP 302"},
      {offer("/packages/t.pkg", sha256_hex(package), ""), update::kPackageLimit, "неверное имя файла пакета «»"},
      {offer("/packages/t.pkg", sha256_hex(package), "a/.."), update::kPackageLimit,
       "неверное имя файла пакета «a/..»"},
      {offer("/packages/t.pkg", sha256_hex(package), "."), update::kPackageLimit, "неверное имя файла пакета «.»"},
  };
  for (const auto& c : cases) {
    auto path = update::download(c.update, dir, agent(), c.limit);
    ASSERT_FALSE(path) << c.error;
    EXPECT_EQ(path.error(), c.error);
    EXPECT_EQ(listing(dir), std::vector<std::string>{}) << c.error;
  }
  // Exactly at the limit is fine.
  EXPECT_TRUE(update::download(offer("/packages/t.pkg", sha256_hex(package)), dir, agent(), package.size()));
}

TEST_F(SiteTest, RefusesAPackageOneByteOverTheLimitWhileReceiving) {
  const auto dir = cache_ / "update";
  auto path = update::download(offer("/big/" + std::to_string(update::kPackageLimit + 1), std::string(64, '0')), dir,
                               agent());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "скачивание: the package is larger than 536870912 bytes");
  EXPECT_EQ(listing(dir), std::vector<std::string>{});
}

TEST_F(SiteTest, AnEndlessErrorPageEndsTheRequestWithItsStatus) {
  auto patient = agent();
  // Far beyond what reading 64 KiB takes: an error page read to its end would run into it.
  patient.total_timeout = std::chrono::seconds(60);
  const auto dir = cache_ / "update";
  // Each gives its error text.
  struct Case {
    std::function<std::string()> run;
    std::string error;
  };
  const Case cases[] = {
      {[&] {
         auto found = update::check(site_.url() + "/error/503", "arch", patient, "0.1.0.110");
         return found ? std::string("no error") : found.error();
       },
       "сайт недоступен: HTTP 503"},
      {[&] {
         auto path = update::download(offer("/error/500/t.pkg", std::string(64, '0')), dir, patient);
         return path ? std::string("no error") : path.error();
       },
       "скачивание: HTTP 500"},
  };
  int done = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(), c.error);
    // The server logs what its socket took once our side has closed.
    ++done;
    std::vector<std::uint64_t> sent;
    for (int i = 0; i < 3000 && static_cast<int>(sent.size()) < done; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sent.clear();
      std::istringstream log(site_.requests());
      for (std::string line; std::getline(log, line);) {
        if (line.starts_with("sent ")) sent.push_back(std::stoull(line.substr(5)));
      }
    }
    ASSERT_EQ(static_cast<int>(sent.size()), done) << c.error;
    // 64 KiB read, and what the two sockets held between us when we closed (160 KiB in all here).
    EXPECT_LE(sent.back(), 1024u * 1024) << c.error;
  }
  EXPECT_EQ(listing(dir), std::vector<std::string>{});
}

TEST_F(SiteTest, ABodyTooSlowForTheTimeLimitFails) {
  auto slow = agent();
  slow.total_timeout = std::chrono::milliseconds(300);
  auto path = update::download(offer("/slow/5", std::string(64, '0')), cache_ / "update", slow);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("скачивание: ")) << path.error();
  EXPECT_EQ(listing(cache_ / "update"), std::vector<std::string>{});
}

// A daemon on its way out ends a download under way, and one not yet begun, without waiting for it.
TEST_F(SiteTest, AStoppedAgentEndsItsTransfer) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto stoppable = agent();
  stoppable.stop = stop;
  std::string body;
  // Set by the body's first byte: the other four would take four seconds more.
  auto got = update::get(stoppable, site_.url() + "/slow/5", [&](std::string_view piece) -> std::optional<std::string> {
    body += piece;
    stop->store(true);
    return std::nullopt;
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), update::kStopped);
  EXPECT_EQ(body, "x");

  auto path = update::download(offer("/slow/5", std::string(64, '0')), cache_ / "update", stoppable);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "скачивание: stopped");
  EXPECT_EQ(listing(cache_ / "update"), std::vector<std::string>{});
}

}  // namespace
