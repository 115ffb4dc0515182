// Installing and restarting with stand-ins for pkexec, the package managers, systemctl and the
// new daemon. /usr/bin/pacman, /usr/bin/dnf and /usr/bin/tarnquill exist only in the test's own
// mount namespace, an overlay on /usr/bin; pkexec runs its command as root for real (the tests
// run as root), so the copy and its second digest happen as they would.
#include "site.hpp"

#include "update/install.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (auto end = text.find(separator); end != std::string::npos; end = text.find(separator, start)) {
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) parts.push_back(text.substr(start));
  return parts;
}

// Waits for a file a detached process writes; the limit only ends a broken test.
bool appears(const fs::path& path) {
  for (int i = 0; i < 1000 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(path);
}

class ScopedEnv {
public:
  void set(const char* name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class Stand : public ::testing::Test {
protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    // Root's copies are counted in /var/tmp: a directory of this test's own, so tests running
    // beside it cannot be counted.
    ASSERT_EQ(::mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777"), 0) << std::strerror(errno);
    var_tmp_ = true;
    fs::create_directories(work_ / "path");
    fs::create_directories(log_);
    for (const char* name : {"pkexec", "systemctl"}) fs::copy_file(fakes() / name, work_ / "path" / name);
    // Package managers of the user's PATH that root must never run.
    for (const char* name : {"pacman", "dnf"}) {
      write_file(work_ / "path" / name, "#!/bin/sh\necho \"$0 $*\" > \"$FAKE_LOG/decoy\"\n");
      fs::permissions(work_ / "path" / name, fs::perms::owner_all, fs::perm_options::add);
    }
    env_.set("PATH", (work_ / "path").string() + ":" + std::getenv("PATH"));
    env_.set("FAKE_LOG", log_.string());
    env_.unset("INVOCATION_ID");
  }
  void TearDown() override {
    if (mounted_) ::umount2("/usr/bin", MNT_DETACH);
    if (var_tmp_) ::umount2("/var/tmp", MNT_DETACH);
  }

  static fs::path fakes() { return fs::path(source_dir()) / "update" / "tests" / "fakes"; }

  // Adds the named stand-ins to /usr/bin: "pacman", "dnf", "tarnquill".
  void usr_bin(const std::vector<std::string>& names) {
    const auto dir = work_ / "usr-bin";
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& name : names) {
      fs::copy_file(fakes() / (name == "tarnquill" ? "tarnquill" : "package-manager"), dir / name);
    }
    const auto options = "lowerdir=" + dir.string() + ":/usr/bin";
    ASSERT_EQ(::mount("overlay", "/usr/bin", "overlay", MS_RDONLY, options.c_str()), 0) << std::strerror(errno);
    mounted_ = true;
  }

  std::string logged(const std::string& name) const { return read_file(log_ / name); }
  bool ran(const std::string& name) const { return fs::exists(log_ / name); }

  test_support::TempDir tmp_{"tq-stand"};
  fs::path work_ = tmp_.path();
  fs::path log_ = work_ / "log";
  ScopedEnv env_;
  bool mounted_ = false;
  bool var_tmp_ = false;
};

TEST_F(Stand, InstallKindWantsOurOwnPathAndAPackageManager) {
  usr_bin({"dnf"});
  EXPECT_EQ(update::install_kind(fs::path("/usr/bin/tarnquill")), update::InstallKind{"fedora"});
  EXPECT_EQ(update::install_kind(fs::path("/usr/local/bin/tarnquill")), std::nullopt);
  EXPECT_EQ(update::install_kind(fs::path("/usr/bin/tarnquill-dev")), std::nullopt);
  EXPECT_EQ(update::install_kind(std::nullopt), std::nullopt);
  // This test binary is not /usr/bin/tarnquill.
  EXPECT_EQ(update::install_kind(), std::nullopt);
  ASSERT_EQ(::umount2("/usr/bin", MNT_DETACH), 0);
  mounted_ = false;
  usr_bin({"pacman", "dnf"});
  EXPECT_EQ(update::install_kind(fs::path("/usr/bin/tarnquill")), update::InstallKind{"arch"});
  ASSERT_EQ(::umount2("/usr/bin", MNT_DETACH), 0);
  mounted_ = false;
  usr_bin({});
  EXPECT_EQ(update::install_kind(fs::path("/usr/bin/tarnquill")), std::nullopt);
}

class Install : public Stand {
protected:
  static void SetUpTestSuite() { certs_ = new Certs(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    Stand::SetUp();
    if (IsSkipped()) return;
    site_ = std::make_unique<Site>(*certs_);
    site_->put("packages/t.pkg.tar.zst", package_);
  }

  base::Result<void, std::string> install(const std::optional<update::InstallKind>& kind) {
    auto agent = update::http_agent();
    agent.ca_file = certs_->ca();
    const update::AvailableUpdate offer{"0.1.0.111", site_->url() + "/packages/t.pkg.tar.zst", sha256_hex(package_),
                                        "t.pkg.tar.zst"};
    return update::install(offer, cache_, kind, agent);
  }
  bool cache_empty() const { return fs::is_empty(cache_); }
  std::vector<std::string> root_copies() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/var/tmp")) {
      if (entry.path().filename().string().starts_with("tarnquill-update.")) found.push_back(entry.path());
    }
    return found;
  }

  static Certs* certs_;
  std::unique_ptr<Site> site_;
  std::string package_ = std::string(100000, 'z');
  fs::path cache_ = work_ / "cache" / "tarnquill" / "update";
};

Certs* Install::certs_ = nullptr;

TEST_F(Install, RootInstallsItsOwnVerifiedCopy) {
  usr_bin({"pacman"});
  const auto before = root_copies();
  auto installed = install(update::InstallKind{"arch"});
  ASSERT_TRUE(installed) << installed.error();

  // pkexec runs the fixed script under /bin/sh; file, digest and kind are positional arguments.
  const auto args = split(logged("pkexec"), '\0');
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "/bin/sh");
  EXPECT_EQ(args[1], "-c");
  EXPECT_EQ(args[3], "tarnquill-update");
  EXPECT_EQ(args[4], (cache_ / "t.pkg.tar.zst").string());
  EXPECT_EQ(args[5], sha256_hex(package_));
  EXPECT_EQ(args[6], "arch");
  EXPECT_EQ(args[2].find(cache_.string()), std::string::npos) << "nothing of ours is spliced into the script";

  // The package manager is the absolute one, given root's copy in a directory of root's own.
  const auto lines = split(logged("pacman"), '\n');
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("/usr/bin/pacman -U --noconfirm /var/tmp/tarnquill-update.")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("/t.pkg.tar.zst")) << lines[0];
  EXPECT_EQ(lines[1], "root 700");
  EXPECT_EQ(lines[2], sha256_hex(package_));
  EXPECT_FALSE(ran("decoy")) << logged("decoy");
  // The user's file and root's copy are both gone.
  EXPECT_TRUE(cache_empty());
  EXPECT_EQ(root_copies(), before);
}

TEST_F(Install, FailuresLeaveNothingBehind) {
  usr_bin({"pacman", "dnf"});
  struct Case {
    const char* name;
    std::optional<update::InstallKind> kind;
    std::string pkexec;
    std::string pm_exit;
    std::string error;
    const char* manager;  // the package manager that must have run, or none
  };
  const Case cases[] = {
      {"pacman fails", update::InstallKind{"arch"}, "", "1", "error: the last line", "pacman"},
      {"dnf holds its lock", update::InstallKind{"fedora"}, "", "200", "error: the last line", "dnf"},
      {"silent failure", update::InstallKind{"arch"}, "", "quiet", "ошибка установки", "pacman"},
      {"prompt dismissed", update::InstallKind{"arch"}, "126", "", "установка отменена", nullptr},
      {"authentication failed", update::InstallKind{"arch"}, "127", "", "установка отменена", nullptr},
      {"file swapped while the prompt waited", update::InstallKind{"arch"}, "swap", "",
       "контрольная сумма не совпала — файл повреждён или подменён", nullptr},
      {"not from a package", std::nullopt, "", "", "TarnQuill установлен не из пакета — обновите его вручную",
       nullptr},
  };
  const auto before = root_copies();
  for (const auto& c : cases) {
    fs::remove_all(log_);
    fs::create_directories(log_);
    env_.set("FAKE_PKEXEC", c.pkexec);
    env_.set("FAKE_PM_EXIT", c.pm_exit);
    auto installed = install(c.kind);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), c.error) << c.name;
    EXPECT_TRUE(cache_empty()) << c.name;
    EXPECT_EQ(ran("pacman") || ran("dnf"), c.manager != nullptr) << c.name;
    if (c.manager) {
      EXPECT_TRUE(ran(c.manager)) << c.name;
    }
    EXPECT_EQ(ran("pkexec"), c.kind.has_value()) << c.name;
  }
  EXPECT_EQ(root_copies(), before);
}

TEST_F(Install, DnfGetsItsOwnArguments) {
  usr_bin({"dnf"});
  ASSERT_TRUE(install(update::InstallKind{"fedora"}));
  EXPECT_TRUE(logged("dnf").starts_with("/usr/bin/dnf install -y /var/tmp/tarnquill-update.")) << logged("dnf");
  EXPECT_FALSE(ran("decoy")) << logged("decoy");
}

TEST_F(Install, WithoutPkexecSaysSo) {
  usr_bin({"pacman"});
  env_.set("PATH", (work_ / "log").string());
  auto installed = install(update::InstallKind{"arch"});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "pkexec: No such file or directory");
  EXPECT_TRUE(cache_empty());
}

// A process standing in for the old daemon, ended on request and reaped late, so that it stays
// a zombie for a while as a daemon whose parent is slow to reap does.
class OldDaemon {
public:
  OldDaemon() {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~OldDaemon() {
    end();
    reap();
  }
  OldDaemon(const OldDaemon&) = delete;
  OldDaemon& operator=(const OldDaemon&) = delete;
  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  void reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

TEST_F(Stand, RestartsByItselfOnceTheOldDaemonEnded) {
  usr_bin({"tarnquill"});
  OldDaemon old;
  env_.set("FAKE_OLD_PID", std::to_string(old.pid()));
  auto restarted = update::restart_daemon(old.pid());
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_TRUE(*restarted) << "the caller quits";
  // Not before the old one ended, however long that takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(ran("tarnquill"));
  old.end();
  ASSERT_TRUE(appears(log_ / "tarnquill"));
  const auto lines = split(logged("tarnquill"), '\n');
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "daemon");
  EXPECT_NE(lines[1].find("zombie"), std::string::npos) << lines[1];
}

TEST_F(Stand, AHelperThatCannotStartIsReportedAndNothingQuits) {
  // A shell that cannot be run, in this namespace only.
  write_file(work_ / "not-a-shell", "");
  ASSERT_EQ(::mount((work_ / "not-a-shell").c_str(), "/usr/bin/sh", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  auto restarted = update::restart_daemon(::getpid());
  ::umount2("/usr/bin/sh", MNT_DETACH);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), "перезапуск: Permission denied");
}

TEST_F(Stand, UsesSystemdOnlyForItsOwnUnit) {
  usr_bin({"tarnquill"});
  env_.set("INVOCATION_ID", "4f1c0d");

  // Our unit: the service manager restarts it, and does the stopping itself.
  env_.set("FAKE_UNIT_ID", "4f1c0d");
  auto restarted = update::restart_daemon(::getpid());
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_FALSE(*restarted);
  EXPECT_EQ(logged("systemctl"), "--user --no-block restart tarnquill.service\n");
  EXPECT_FALSE(ran("tarnquill"));

  // A failed restart is said, and the daemon keeps running.
  env_.set("FAKE_RESTART_EXIT", "5");
  auto failed = update::restart_daemon(::getpid());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "перезапуск: Failed to restart tarnquill.service: Unit tarnquill.service not found.");

  // INVOCATION_ID of some other service (a terminal's): we restart ourselves.
  fs::remove(log_ / "systemctl");
  env_.set("FAKE_UNIT_ID", "99aa");
  OldDaemon old;
  env_.set("FAKE_OLD_PID", std::to_string(old.pid()));
  auto own = update::restart_daemon(old.pid());
  ASSERT_TRUE(own) << own.error();
  EXPECT_TRUE(*own);
  old.end();
  old.reap();
  ASSERT_TRUE(appears(log_ / "tarnquill"));
  EXPECT_FALSE(ran("systemctl"));
}

}  // namespace
