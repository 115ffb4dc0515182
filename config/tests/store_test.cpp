/*
 * Exercises the settings on a real file system: where the file lives, loading and saving it,
 * locked edits, the Store that keeps unsaved changes in memory, symbolic links, leftovers of
 * killed saves and the move from an earlier directory. The TempHome fixture points HOME at a
 * temporary directory, so the paths the code works out from the environment land there. Failures
 * are provoked by real means: held locks, odd file types, permissions and links. Tests that hold
 * the lock must release it before the save they expect to succeed.
 */
#include "base/file.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using config::Config;

// Replaces what was there. The stream is a temporary, so the text is flushed and the file closed
// before the function returns, and a read right after sees it.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of the helper.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A fresh HOME for each test, XDG_CONFIG_HOME unset; the old environment comes back after.
class TempHome : public ::testing::Test {
protected:
  // The old values are recorded before they are overwritten; the other order would make TearDown
  // restore the temporary ones.
  void SetUp() override {
    save("HOME");
    save("XDG_CONFIG_HOME");
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset is unset again rather than set to an empty string, which is a
      // different state.
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    // Gives the owner bits back to the home directory itself and not to what lies below, so a test
    // that narrows a deeper directory must undo that on its own.
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::add);
  }
  void save(const std::string& name) {
    // The pointer from getenv may go stale at the next setenv, hence the copy into a std::string.
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // Written out by hand, not taken from config_path(), so the tests have something independent to
  // compare with. It holds as long as XDG_CONFIG_HOME stays unset.
  fs::path settings_dir() const { return home_ / ".config" / "tarnquill"; }

  // Must be declared before home_, which is initialised from it.
  test_support::TempDir tmp_{"tq-config"};
  fs::path home_ = tmp_.path();
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct PathCase {
  const char* name;
  const char* xdg;   // nullptr: unset
  const char* home;  // nullptr: unset
  const char* expected;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// TempHome is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class Paths : public TempHome, public ::testing::WithParamInterface<PathCase> {};

TEST_P(Paths, ConfigPath) {
  const auto& p = GetParam();
  if (p.xdg) ::setenv("XDG_CONFIG_HOME", p.xdg, 1);
  // SetUp has set HOME, so a case without it must unset it here. XDG_CONFIG_HOME needs no such
  // branch because SetUp leaves it unset.
  if (p.home) ::setenv("HOME", p.home, 1);
  else ::unsetenv("HOME");
  EXPECT_EQ(config::config_path(), fs::path(p.expected));
}

// An empty or relative XDG_CONFIG_HOME counts as unset and falls back to HOME. With neither
// variable the path is relative to the working directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, Paths,
    ::testing::Values(PathCase{"Xdg", "/x", "/h", "/x/tarnquill/config.toml"},
                      PathCase{"Home", nullptr, "/h", "/h/.config/tarnquill/config.toml"},
                      PathCase{"Neither", nullptr, nullptr, "./tarnquill/config.toml"},
                      PathCase{"EmptyXdgIsIgnored", "", "/h", "/h/.config/tarnquill/config.toml"},
                      PathCase{"RelativeXdgIsIgnored", "rel", "/h", "/h/.config/tarnquill/config.toml"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TempHome, MissingFileGivesDefaultsAndCreatesNothing) {
  auto c = Config::load();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, Config{});
  // Not even the parent directory may appear: loading is read-only, and the chain is made by the
  // first save.
  EXPECT_FALSE(fs::exists(home_ / ".config"));
}

TEST_F(TempHome, SaveCreatesTheChainAndLoadReadsItBack) {
  Config c;
  c.remember_device("s", "Pixel");
  c.link.add_paired({"i", "n", "s", std::nullopt});
  ASSERT_TRUE(c.save());
  // Compares bytes, while the load below compares values; together they show that the text written
  // is the text that reads back as the same settings.
  EXPECT_EQ(read(config::config_path()), c.serialize());
  auto back = Config::load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // Nothing but the settings file is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings_dir()), fs::directory_iterator{}), 1);
}

TEST_F(TempHome, SaveKeepsTheUsualFileMode) {
  // The umask belongs to the whole process and differs between machines, so it is fixed for the
  // save. A file asked for with 0666 under 022 ends up as 0644, which is what the check expects.
  const auto old = ::umask(022);
  ASSERT_TRUE(Config{}.save());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(config::config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The arrange step receives a directory that does not exist yet and puts something in its way or
// inside it.
struct LoadFailCase {
  const char* name;
  std::function<void(const fs::path& settings_dir)> arrange;
  const char* context;  // "reading" or "parsing"
  const char* cause_start;
};

void PrintTo(const LoadFailCase& c, std::ostream* os) { *os << c.name; }

class LoadFails : public TempHome, public ::testing::WithParamInterface<LoadFailCase> {};

TEST_P(LoadFails, WithContextAndCause) {
  GetParam().arrange(settings_dir());
  auto c = Config::load();
  ASSERT_FALSE(c);
  const auto e = base::Error::from(c.error());
  EXPECT_EQ(e.message(), std::string(GetParam().context) + " " + config::config_path().string());
  ASSERT_EQ(e.causes().size(), 1u);
  // Only the start is compared, because a parse error goes on with the quoted line and marker. For
  // port = 65536 the value starts after 7 characters, hence column 8 in the last case.
  EXPECT_TRUE(e.causes()[0].starts_with(GetParam().cause_start)) << e.causes()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFails,
    ::testing::Values(
        LoadFailCase{"NotUtf8", [](const fs::path& d) { write(d / "config.toml", "a = \"\xff\"\n"); },
                     "reading", "stream did not contain valid UTF-8"},
        LoadFailCase{"FileWhereTheDirectoryGoes",
                     [](const fs::path& d) { write(d, "x"); }, "reading", "Not a directory"},
        LoadFailCase{"DirectoryWhereTheFileGoes",
                     [](const fs::path& d) { fs::create_directories(d / "config.toml"); }, "reading",
                     "Is a directory"},
        LoadFailCase{"BadValue",
                     [](const fs::path& d) { write(d / "config.toml", "[link]\nport = 65536\n"); },
                     "parsing", "TOML parse error at line 2, column 8\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TempHome, FailedRenameReportsWritingAndLeavesNoTemporaryFile) {
  // A directory that is not empty stands at the settings file's name, so the temporary file can be
  // written beside it but the rename onto it fails.
  fs::create_directories(settings_dir() / "config.toml" / "inner");
  auto r = Config{}.save();
  ASSERT_FALSE(r);
  const auto e = base::Error::from(r.error());
  EXPECT_EQ(e.message(), "writing " + config::config_path().string());
  ASSERT_EQ(e.causes().size(), 1u);
  // The one entry left is the directory made above; a second one would be the temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(settings_dir()), fs::directory_iterator{}), 1);
}

TEST_F(TempHome, UnwritableDirectoryFailsWithTheSystemErrorAndKeepsTheOldFile) {
  // Root is not held back by the permission bits, so the save would succeed and the test would
  // prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  Config old;
  old.video.max_fps = 5;
  ASSERT_TRUE(old.save());
  fs::permissions(settings_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  auto r = Config{}.save();
  // Restored before the assertions, so that a failing one does not leave behind a directory that
  // cannot be emptied.
  fs::permissions(settings_dir(), fs::perms::owner_all);
  ASSERT_FALSE(r);
  // The failure comes through as the bare system error here, without the "writing" context that a
  // failed rename gets.
  EXPECT_EQ(base::Error::from(r.error()).message(), "Permission denied");
  EXPECT_EQ(read(config::config_path()), old.serialize());
}

// Editors in separate processes, each adding devices of its own one edit at a time, all at once:
// every device of every editor is in the file at the end.
TEST_F(TempHome, ConcurrentEditsInSeparateProcessesKeepEveryChange) {
  constexpr int editors = 8;
  constexpr int per_editor = 25;
  Config start;
  start.video.max_fps = 7;
  // Written before the first fork, so the children all start from a file that exists. The 7
  // differs from the default of 60, which lets the last check notice an edit that began from
  // defaults.
  ASSERT_TRUE(start.save());
  std::vector<pid_t> children;
  for (int e = 0; e < editors; ++e) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < per_editor; ++i) {
        // Names such as e3-24 are unique across the processes, so the final count is 8 * 25 = 200.
        // If two edits read the same state and both wrote, one device would be lost and the count
        // would fall short.
        auto r = config::edit([&](Config& c) {
          c.remember_device("e" + std::to_string(e) + "-" + std::to_string(i), std::nullopt);
        });
        // The exit status is how a child tells the parent of a failure. _exit runs no destructors,
        // so the child does not take the parent's temporary directory down or carry on with the
        // test.
        if (!r) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto c = Config::load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->devices.size(), std::size_t{editors * per_editor});
  EXPECT_EQ(c->video.max_fps, 7u);
}

TEST_F(TempHome, EditOfAMissingFileStartsFromTheDefaultsAndGivesWhatItSaved) {
  auto r = config::edit([](Config& c) { c.remember_device("s", "Pixel"); });
  ASSERT_TRUE(r);
  Config expected;
  expected.remember_device("s", "Pixel");
  // edit gives back the settings as saved, with the caller's change in them, so no second load is
  // needed to see the result.
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(read(config::config_path()), expected.serialize());
}

TEST_F(TempHome, EditOfAnUnparsableFileChangesNothing) {
  const std::string broken = "[link]\nport = 65536\n";
  write(settings_dir() / "config.toml", broken);
  bool called = false;
  // The file is parsed before the callback runs. Going on from defaults instead would replace a
  // file the user could still repair.
  auto r = config::edit([&](Config&) { called = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(base::Error::from(r.error()).message(), "parsing " + config::config_path().string());
  EXPECT_FALSE(called);
  EXPECT_EQ(read(config::config_path()), broken);
}

TEST_F(TempHome, EditLockFileIsPrivate) {
  // With a umask of 0 the mode on disk is exactly the one asked for at creation; a stricter umask
  // could hide a lock file opened too widely.
  const auto old = ::umask(0);
  auto r = config::edit([](Config&) {});
  ::umask(old);
  ASSERT_TRUE(r);
  struct stat st {};
  // The lock file stays after the edit has ended, whereas a plain save leaves nothing but the
  // settings file.
  ASSERT_EQ(::stat((settings_dir() / "config.toml.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Ways a save of the store fails, and how each ends.
struct StoreFailCase {
  const char* name;
  // Makes the next save fail; gives what ends that.
  std::function<std::function<void()>(const fs::path& settings_file)> arrange;
  const char* before;  // the error's text: this, the settings file's path, then `after`
  const char* after;
};

void PrintTo(const StoreFailCase& c, std::ostream* os) { *os << c.name; }

class StoreSaveFails : public TempHome, public ::testing::WithParamInterface<StoreFailCase> {};

// A change whose save failed stays in memory and is written by the next save that succeeds,
// together with that save's own change and what another process wrote meanwhile.
TEST_P(StoreSaveFails, TheKeptChangeIsWrittenByTheNextSave) {
  const fs::path file = config::config_path();
  write(file, "[video]\nmax_fps = 7\n");
  config::Store store(*Config::load());
  const auto end_failure = GetParam().arrange(file);

  // change returns true because the value differs from the one in memory; the file is not touched
  // until save.
  EXPECT_TRUE(store.change([](Config& c) { c.ui.language = "en"; }));
  auto failed = store.save();
  ASSERT_FALSE(failed);
  EXPECT_EQ(base::Error::from(failed.error()).message(), GetParam().before + file.string() + GetParam().after);
  EXPECT_EQ(store.config()->ui.language, "en");
  EXPECT_TRUE(store.unsaved());

  end_failure();
  // Plays the other process: the file now says 9 while the store loaded 7. In the UnreadableFile
  // case this write is also what repairs the file.
  write(file, "[video]\nmax_fps = 9\n");
  EXPECT_TRUE(store.change([](Config& c) { c.video.max_size = 1280; }));
  auto saved = store.save();
  ASSERT_TRUE(saved) << base::Error::from(saved.error()).message();
  EXPECT_FALSE(store.unsaved());
  Config expected;
  // The 9 comes from the file, en from the change whose save failed and 1280 from the later one. A
  // store that wrote its whole memory would put 7 back over the other process's 9.
  expected.video.max_fps = 9;
  expected.video.max_size = 1280;
  expected.ui.language = "en";
  EXPECT_EQ(read(file), expected.serialize());
  // The memory takes over what was found in the file too, so it moves from 7 to 9.
  EXPECT_EQ(*store.config(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreSaveFails,
    ::testing::Values(
        // The wait is bounded: the save gives up while another holder keeps the lock.
        StoreFailCase{"LockHeldElsewhere",
                      [](const fs::path& file) -> std::function<void()> {
                        // Shared ownership keeps the descriptor, and with it the lock, alive after
                        // this function returns; std::function also needs a callable that can be
                        // copied.
                        auto holder = std::make_shared<base::Fd>(
                            ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                        // flock ties the lock to this opening of the file, so the store's own
                        // opening conflicts with it even inside one process.
                        EXPECT_EQ(::flock(holder->get(), LOCK_EX), 0);
                        return [holder] { holder->reset(); };
                      },
                      "locking ", ".lock"},
        // A link planted at the lock's name is not opened through, and its target stays as it was.
        StoreFailCase{"LinkAtTheLockName",
                      [](const fs::path& file) -> std::function<void()> {
                        // Two levels up from the settings file, in .config, so the target lies
                        // outside the settings directory.
                        const fs::path target = file.parent_path().parent_path() / "elsewhere";
                        write(target, "not a lock");
                        fs::create_symlink(target, file.string() + ".lock");
                        return [file, target] {
                          EXPECT_EQ(read(target), "not a lock");
                          // Removes the link, not its target; the next save can then make a real
                          // lock file.
                          fs::remove(file.string() + ".lock");
                        };
                      },
                      "locking ", ".lock"},
        StoreFailCase{"UnreadableFile",
                      [](const fs::path& file) -> std::function<void()> {
                        // Breaks the file after the store has loaded it, so the fault shows up
                        // when save reads it again.
                        write(file, "[video\n");
                        return [] {};
                      },
                      "parsing ", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(TempHome, StoreSavesOnlyWhatChanged) {
  const fs::path file = config::config_path();
  config::Store store(Config{});
  // The value it already has: nothing to keep, nothing to write.
  EXPECT_FALSE(store.change([](Config& c) { c.video.max_fps = 60; }));
  EXPECT_FALSE(store.unsaved());
  ASSERT_TRUE(store.save());
  EXPECT_FALSE(fs::exists(file));

  // A name changed and changed back leaves the file as it was written by hand.
  const std::string by_hand = "# mine\n[[link.paired]]\nid = \"p\"\nname = \"Pixel\"\nsecret_sha256 = \"00\"\n";
  write(file, by_hand);
  config::Store loaded(*Config::load());
  EXPECT_TRUE(loaded.change([](Config& c) { c.link.paired[0].name = "Moto"; }));
  // Each step differs from the memory at that moment and returns true, yet the two together leave
  // the file's settings as they were. The save then writes nothing, which is why the comment line
  // "# mine" survives below.
  EXPECT_TRUE(loaded.change([](Config& c) { c.link.paired[0].name = "Pixel"; }));
  ASSERT_TRUE(loaded.save());
  EXPECT_FALSE(loaded.unsaved());
  EXPECT_EQ(read(file), by_hand);
}

TEST_F(TempHome, StoreKeepsABoundedNumberOfUnsavedChanges) {
  const fs::path file = config::config_path();
  write(file, "[link]\nport = 27190\n");
  config::Store store(*Config::load());
  base::Fd holder(::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  // Five more than the store keeps. Each change adds a device of its own, so the number of devices
  // on file tells how many changes were kept.
  const std::size_t made = config::Store::kMaxUnsaved + 5;
  for (std::size_t i = 0; i < made; ++i) {
    EXPECT_TRUE(store.change([i](Config& c) { c.remember_device("s" + std::to_string(i), std::nullopt); }));
  }
  EXPECT_FALSE(store.save());
  // The bound applies to the changes waiting for the file, not to the settings in memory, which
  // still have all the devices.
  EXPECT_EQ(store.config()->devices.size(), made);
  holder.reset();
  ASSERT_TRUE(store.save());
  auto on_file = Config::load();
  ASSERT_TRUE(on_file);
  EXPECT_EQ(on_file->devices.size(), config::Store::kMaxUnsaved);
  // The oldest changes are dropped first: s0 is gone and the latest device is there.
  EXPECT_FALSE(on_file->devices.contains("s0"));
  EXPECT_TRUE(on_file->devices.contains("s" + std::to_string(made - 1)));
}

// A save written off the store's thread: what changed in memory meanwhile stays kept, is made on
// the settings as written, and goes to the file with the next save; a failed write keeps all.
TEST_F(TempHome, ChangesMadeWhileABatchIsWrittenStayForTheNextSave) {
  const fs::path file = config::config_path();
  write(file, "[video]\nmax_fps = 7\n");
  config::Store store(*Config::load());
  ASSERT_TRUE(store.change([](Config& c) { c.ui.language = "en"; }));

  const auto failing = store.unsaved_batch();
  base::Fd holder(::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  // A wait of 0 gives up at once, as the lock is held. settle passes the failure on and keeps the
  // changes, so they can go out in a later batch.
  EXPECT_FALSE(store.settle(failing.end, config::Store::write(failing.changes, std::chrono::milliseconds(0))));
  holder.reset();
  EXPECT_TRUE(store.unsaved());

  const auto batch = store.unsaved_batch();
  // Made after the batch was taken, so it lies beyond batch.end and settle must not count it as
  // written.
  ASSERT_TRUE(store.change([](Config& c) { c.video.max_size = 1280; }));
  write(file, "[video]\nmax_fps = 9\n");
  // Works from the batch alone and does not touch the store, so it can run on another thread;
  // settle then brings the result back to the store.
  auto written = config::Store::write(batch.changes, config::kLockWait);
  ASSERT_TRUE(written);
  ASSERT_TRUE(store.settle(batch.end, std::move(written)));
  Config on_file;
  on_file.video.max_fps = 9;
  on_file.ui.language = "en";
  EXPECT_EQ(read(file), on_file.serialize());
  // settle takes the settings as written, with the other process's 9, and makes the waiting change
  // on them again. The memory thus has 1280 while the file does not yet.
  Config in_memory = on_file;
  in_memory.video.max_size = 1280;
  EXPECT_EQ(*store.config(), in_memory);
  EXPECT_TRUE(store.unsaved());

  ASSERT_TRUE(store.save());
  EXPECT_FALSE(store.unsaved());
  EXPECT_EQ(read(file), in_memory.serialize());
}

// Removing the leftovers at start waits for another holder of the lock only so long.
TEST_F(TempHome, SaveLeftoversWaitForTheLockOnlySoLong) {
  const fs::path file = config::config_path();
  // A leftover's name is the settings file's name, a dot, 16 hexadecimal digits and .tmp.
  write(file.string() + ".0123456789abcdef.tmp", "[vid");
  base::Fd holder(::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  auto removed = config::remove_save_leftovers(std::chrono::milliseconds(20));
  ASSERT_FALSE(removed);
  EXPECT_EQ(base::Error::from(removed.error()).message(), "locking " + file.string() + ".lock");
  holder.reset();
  removed = config::remove_save_leftovers();
  ASSERT_TRUE(removed);
  // The failed attempt removed nothing, so the leftover is still there to be counted.
  EXPECT_EQ(removed->size(), 1u);
}

// A save killed before its rename leaves its temporary file; the next start removes those of
// the settings file, through its link when it is one, and leaves every other file alone.
TEST_F(TempHome, SaveLeftoversGoOthersStay) {
  const fs::path dir = settings_dir();
  write(home_ / "dotfiles" / "tarnquill.toml", "[video]\nmax_fps = 5\n");
  write(dir / "config.toml.0123456789abcdef.tmp", "[vid");
  // Looks alike but lacks the 16 digits, so it counts as the user's own file.
  write(dir / "config.toml.tmp", "user's");
  write(dir / "link-id.0123456789abcdef.tmp", "ours, not the settings'");
  write(home_ / "dotfiles" / "tarnquill.toml.89abcdef01234567.tmp", "[vid");
  write(home_ / "dotfiles" / "other.toml.89abcdef01234567.tmp", "user's");
  // From here on the settings file is tarnquill.toml in dotfiles, and its leftovers are looked for
  // there, under that name.
  fs::create_symlink(home_ / "dotfiles" / "tarnquill.toml", config::config_path());

  auto removed = config::remove_save_leftovers();
  ASSERT_TRUE(removed) << base::Error::from(removed.error()).message();
  EXPECT_EQ(removed->size(), 1u);
  EXPECT_FALSE(fs::exists(home_ / "dotfiles" / "tarnquill.toml.89abcdef01234567.tmp"));
  // Beside the link is not where a save through it writes.
  EXPECT_TRUE(fs::exists(dir / "config.toml.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::exists(dir / "config.toml.tmp"));
  EXPECT_TRUE(fs::exists(dir / "link-id.0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::exists(home_ / "dotfiles" / "other.toml.89abcdef01234567.tmp"));

  // Without the link config.toml is again a plain name in the settings directory, so the file
  // beside it that was spared above now counts as a leftover.
  fs::remove(config::config_path());
  removed = config::remove_save_leftovers();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, std::vector<fs::path>{dir / "config.toml.0123456789abcdef.tmp"});
  EXPECT_EQ(read(home_ / "dotfiles" / "tarnquill.toml"), "[video]\nmax_fps = 5\n");
}

// Settings kept elsewhere (a dotfiles checkout) with config.toml a symbolic link to them.
struct LinkCase {
  const char* name;
  // Makes config.toml a link; gives the file that a save must write.
  std::function<fs::path(const fs::path& home, const fs::path& settings_file)> arrange;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class SaveThroughLink : public TempHome, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(SaveThroughLink, WritesTheLinkedFileAndKeepsTheLink) {
  const fs::path link = config::config_path();
  // The link needs a directory to stand in before arrange can make it.
  fs::create_directories(link.parent_path());
  const fs::path target = GetParam().arrange(home_, link);
  Config c;
  c.video.max_fps = 24;
  auto r = c.save();
  ASSERT_TRUE(r) << base::Error::from(r.error()).message();
  // A rename onto the link's own path would replace the link with a plain file and cut the
  // settings off from the file they are kept in.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(target), c.serialize());
  auto back = Config::load();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  // Searches the whole home, because the temporary file of such a save is made beside the target
  // and not beside the link.
  for (const auto& entry : fs::recursive_directory_iterator(home_)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveThroughLink,
    ::testing::Values(
        LinkCase{"Absolute",
                 [](const fs::path& home, const fs::path& link) {
                   write(home / "dotfiles" / "tarnquill.toml", "[video]\nmax_fps = 5\n");
                   fs::create_symlink(home / "dotfiles" / "tarnquill.toml", link);
                   return home / "dotfiles" / "tarnquill.toml";
                 }},
        LinkCase{"RelativeToTheLinksDirectory",
                 [](const fs::path& home, const fs::path& link) {
                   write(home / "dotfiles" / "tarnquill.toml", "[video]\nmax_fps = 5\n");
                   // A relative target counts from the directory of the link: two levels up from
                   // .config/tarnquill is the home directory, whatever the working directory is.
                   fs::create_symlink("../../dotfiles/tarnquill.toml", link);
                   return home / "dotfiles" / "tarnquill.toml";
                 }},
        LinkCase{"Chain",
                 [](const fs::path& home, const fs::path& link) {
                   write(home / "dotfiles" / "real.toml", "");
                   fs::create_directories(home / "links");
                   fs::create_symlink("../dotfiles/real.toml", home / "links" / "hop");
                   // Two hops, the first absolute and the second relative to links, so each step
                   // has to be resolved from where its own link stands.
                   fs::create_symlink(home / "links" / "hop", link);
                   return home / "dotfiles" / "real.toml";
                 }},
        LinkCase{"DanglingIntoAnExistingDirectory",
                 [](const fs::path& home, const fs::path& link) {
                   fs::create_directories(home / "dotfiles");
                   // The file is missing but its directory exists, so the save creates the file
                   // through the link.
                   fs::create_symlink(home / "dotfiles" / "new.toml", link);
                   return home / "dotfiles" / "new.toml";
                 }}),
    [](const auto& info) { return info.param.name; });

// Two fields give a meaning to the empty string: an empty message stands for the usual "writing"
// text with the link's path, and an empty cause means that the error has no causes.
struct LinkFailCase {
  const char* name;
  std::function<void(const fs::path& home, const fs::path& settings_file)> arrange;
  const char* message;  // "" for "writing <settings file>"
  const char* cause;
};

void PrintTo(const LinkFailCase& c, std::ostream* os) { *os << c.name; }

class SaveThroughLinkFails : public TempHome, public ::testing::WithParamInterface<LinkFailCase> {};

TEST_P(SaveThroughLinkFails, AndLeavesTheLinkAlone) {
  const fs::path link = config::config_path();
  fs::create_directories(link.parent_path());
  GetParam().arrange(home_, link);
  const fs::path pointed = fs::read_symlink(link);
  auto r = Config{}.save();
  ASSERT_FALSE(r);
  const auto e = base::Error::from(r.error());
  EXPECT_EQ(e.message(), *GetParam().message ? GetParam().message : "writing " + link.string());
  EXPECT_EQ(e.causes(), *GetParam().cause ? std::vector<std::string>{GetParam().cause} : std::vector<std::string>{});
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), pointed);
  // The link is the one entry, so no temporary file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(link.parent_path()), fs::directory_iterator{}), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveThroughLinkFails,
    ::testing::Values(
        LinkFailCase{"DanglingIntoAMissingDirectory",
                     [](const fs::path& home, const fs::path& link) {
                       // A save makes the missing directories of the settings path itself, but not
                       // those a link points into.
                       fs::create_symlink(home / "gone" / "config.toml", link);
                     },
                     "No such file or directory", ""},
        LinkFailCase{"Loop",
                     [](const fs::path& home, const fs::path& link) {
                       fs::create_symlink(home / "other", link);
                       // Each link points at the other, so following them has no end and the
                       // system gives up with an error.
                       fs::create_symlink(link, home / "other");
                     },
                     "", "Too many levels of symbolic links"}),
    [](const auto& info) { return info.param.name; });

// Log lines of the settings target while a test runs.
class LogCapture {
public:
  LogCapture() {
    base::log::init(*base::log::Filter::parse("tarnquill_config=info"), false);
    base::log::set_line_sink([this](std::string_view line) {
      // The mutex guards lines_ between the sink that adds to it and lines(), which hands out a
      // copy.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds a pointer to this object, so it must be taken out before the object is gone.
  ~LogCapture() { base::log::set_line_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(TempHome, MigrationMovesTheEarlierDirectory) {
  // Set up before the migration, or its log line would be missed.
  LogCapture log;
  const auto earlier = home_ / ".config" / "fernvolta";
  write(earlier / "config.toml", "[video]\nmax_fps = 7\n");
  EXPECT_TRUE(config::migrate_legacy_dir());
  EXPECT_FALSE(fs::exists(earlier));
  auto c = Config::load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->video.max_fps, 7u);
  ASSERT_EQ(log.lines().size(), 1u);
  // Searched for within the line, so whatever the logger puts before the level does not matter.
  EXPECT_NE(log.lines()[0].find(" INFO tarnquill_config: settings moved from " + earlier.string() + " to " +
                                settings_dir().string()),
            std::string::npos)
      << log.lines()[0];
}

struct NoMoveCase {
  const char* name;
  std::function<void(const fs::path& config_home)> arrange;
};

void PrintTo(const NoMoveCase& c, std::ostream* os) { *os << c.name; }

class MigrationLeavesAlone : public TempHome, public ::testing::WithParamInterface<NoMoveCase> {};

TEST_P(MigrationLeavesAlone, Cases) {
  const auto base = home_ / ".config";
  GetParam().arrange(base);
  // Recorded before the call, as in some cases there is nothing to leave alone; the check is that
  // the migration neither removes nor creates the earlier path.
  const bool earlier_existed = fs::exists(base / "fernvolta");
  EXPECT_FALSE(config::migrate_legacy_dir());
  EXPECT_EQ(fs::exists(base / "fernvolta"), earlier_existed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationLeavesAlone,
    ::testing::Values(NoMoveCase{"Neither", [](const fs::path&) {}},
                      NoMoveCase{"Both",
                                 [](const fs::path& b) {
                                   fs::create_directories(b / "fernvolta");
                                   fs::create_directories(b / "tarnquill");
                                 }},
                      NoMoveCase{"EarlierIsAFile", [](const fs::path& b) { write(b / "fernvolta", "x"); }},
                      NoMoveCase{"FileAtTheCurrentPath",
                                 [](const fs::path& b) {
                                   fs::create_directories(b / "fernvolta");
                                   // A plain file at the current path blocks the move just as a
                                   // directory does, so it is not overwritten.
                                   write(b / "tarnquill", "x");
                                 }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
