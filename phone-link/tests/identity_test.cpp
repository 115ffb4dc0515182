// The identity files in a scratch settings directory: first start, reloads, and every way
// the files can be missing or damaged.
#include "phone_link/identity.hpp"

#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace phone_link {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so comparisons with real content fail rather than
// throw.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rewrites an existing file in place, keeping its inode and mode; the stream is closed on return,
// so the next reader sees all bytes.
void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string as_text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The mask drops the file type and keeps the permission and special bits. When stat fails, the
// test is marked failed and the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Tells a file that was replaced from one that was rewritten: only a replacement has another
// inode.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Runs the command through the shell and returns its standard output. A command that can't be run
// gives an empty string, so the caller's search for a text fails.
std::string command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class Identity : public testing::Test {
protected:
  // Only the files the identity owns, so a leftover temporary file shows up.
  std::vector<std::string> files_in(const fs::path& dir) { return test_support::entry_names(dir); }

  test_support::TempDir tmp_{"tqid"};
  fs::path root_ = tmp_.path();
};

TEST_F(Identity, FirstStartWritesPrivateFilesAndASecondStartLoadsThemQuietly) {
  // The mask can only be read by setting it, so it is put back at once. The expected modes below
  // depend on it.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // Neither of the two levels exists yet; both have to be made, each open to the owner alone.
  const auto dir = root_ / "config" / "tarnquill";
  LinkIdentity first;
  {
    // This capture ends with the block, so the one for the second start doesn't see the lines of
    // the first.
    test_support::LogCapture logs("info");
    auto made = LinkIdentity::load_or_create(dir, "desk");
    ASSERT_TRUE(made) << made.error().display();
    first = *made;
    auto created = logs.matching("link identity created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_NE(created[0].find("tarnquill_link"), std::string::npos) << created[0];
    EXPECT_NE(created[0].find(first.id), std::string::npos) << created[0];
  }
  EXPECT_EQ(first.id.size(), 16u);
  EXPECT_EQ(first.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.pc_name, "desk");
  // The fingerprint is the SHA-256 of the DER certificate, so it has to change whenever the
  // certificate does.
  EXPECT_EQ(first.fingerprint, sha256_hex(first.cert_der));
  EXPECT_EQ(files_in(dir), (std::vector<std::string>{"link-cert.der", "link-id", "link-key.der"}));
  EXPECT_EQ(read(dir / "link-id"), first.id);
  EXPECT_EQ(read(dir / "link-cert.der"), as_text(first.cert_der));
  EXPECT_EQ(read(dir / "link-key.der"), as_text(first.key_der));
  EXPECT_EQ(mode_of(dir / "link-key.der"), 0600u);
  // The certificate and id get the ordinary mode for new files, 0644 under a mask of 022. Only the
  // key is fixed at 0600 whatever the mask is.
  EXPECT_EQ(mode_of(dir / "link-cert.der"), 0666u & ~mask);
  EXPECT_EQ(mode_of(dir / "link-id"), 0666u & ~mask);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(root_ / "config"), 0700u);

  // A second implementation reads the certificate, so a mistake shared by writing and loading
  // would still show. Needs the openssl program; prime256v1 is its name for the P-256 curve.
  auto shown = command_output("openssl x509 -inform der -text -noout -in " + (dir / "link-cert.der").string());
  EXPECT_NE(shown.find("DNS:tarnquill"), std::string::npos) << shown;
  EXPECT_NE(shown.find("prime256v1"), std::string::npos) << shown;

  // Trace level, so any line at all counts as noise on a normal start.
  test_support::LogCapture logs("trace");
  auto again = LinkIdentity::load_or_create(dir, "other name");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->id, first.id);
  EXPECT_EQ(again->fingerprint, first.fingerprint);
  EXPECT_EQ(again->key_der, first.key_der);
  // The computer's name comes from the argument on each start and is not stored with the identity.
  EXPECT_EQ(again->pc_name, "other name");
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

// The two flags separate three results: kept without a word, replaced quietly because something is
// missing, and replaced with a warning because something is damaged.
struct Change {
  const char* what;
  // A std::function rather than a plain pointer, since one of the changes captures a certificate.
  std::function<void(const fs::path& dir)> apply;
  bool kept;  // the same identity is loaded
  bool warned;
};

TEST_F(Identity, MissingOrDamagedFilesMakeAWholeNewIdentity) {
  // Valid on its own but made for another key, so only comparing it with the stored key can reveal
  // the mismatch.
  const auto other_cert = [] {
    auto made = self_signed({"tarnquill"});
    return as_text(made->cert_der);
  }();
  // White space around the id is trimmed. An id that is blank or not UTF-8 counts as missing,
  // hence no warning; a key or certificate that is present but unusable counts as damaged.
  const Change changes[] = {
      {"spaces and a line end around the id",
       [](const fs::path& d) { write(d / "link-id", "  " + read(d / "link-id") + " \r\n"); }, true, false},
      {"an id of only white space", [](const fs::path& d) { write(d / "link-id", " \n\t "); }, false, false},
      {"an id that is not UTF-8", [](const fs::path& d) { write(d / "link-id", "ab\xff\xfe"); }, false, false},
      {"link-id deleted", [](const fs::path& d) { fs::remove(d / "link-id"); }, false, false},
      {"the key deleted", [](const fs::path& d) { fs::remove(d / "link-key.der"); }, false, false},
      {"the certificate deleted", [](const fs::path& d) { fs::remove(d / "link-cert.der"); }, false, false},
      {"an empty certificate", [](const fs::path& d) { write(d / "link-cert.der", ""); }, false, true},
      {"a certificate with trailing bytes",
       [](const fs::path& d) { write(d / "link-cert.der", read(d / "link-cert.der") + "x"); }, false, true},
      {"a garbage key", [](const fs::path& d) { write(d / "link-key.der", "not a key"); }, false, true},
      {"an empty key", [](const fs::path& d) { write(d / "link-key.der", ""); }, false, true},
      {"the certificate of another key",
       [&](const fs::path& d) { write(d / "link-cert.der", other_cert); }, false, true},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    const auto dir = root_ / "case";
    // The cases share one path, so each starts from an empty place with an identity of its own.
    fs::remove_all(dir);
    auto before = LinkIdentity::load_or_create(dir, "desk");
    ASSERT_TRUE(before);
    change.apply(dir);

    // Starts after the first load, whose own "created" line would otherwise be counted.
    test_support::LogCapture logs("info");
    auto after = LinkIdentity::load_or_create(dir, "desk");
    ASSERT_TRUE(after) << after.error().display();
    auto warnings = logs.matching("link identity damaged, creating a new one: ");
    EXPECT_EQ(warnings.size(), change.warned ? 1u : 0u);
    for (const auto& w : warnings) EXPECT_NE(w.find("WARN"), std::string::npos) << w;
    EXPECT_EQ(logs.matching("link identity created").size(), change.kept ? 0u : 1u);
    if (change.kept) {
      EXPECT_EQ(after->id, before->id);
      EXPECT_EQ(after->fingerprint, before->fingerprint);
      continue;
    }
    // All three parts must change even if only one file was touched: a new id beside the old key
    // would be a mixture of two identities.
    EXPECT_NE(after->id, before->id);
    EXPECT_NE(after->fingerprint, before->fingerprint);
    EXPECT_NE(after->key_der, before->key_der);
    EXPECT_EQ(read(dir / "link-id"), after->id);
    EXPECT_EQ(read(dir / "link-cert.der"), as_text(after->cert_der));
    EXPECT_EQ(read(dir / "link-key.der"), as_text(after->key_der));
    EXPECT_EQ(mode_of(dir / "link-key.der"), 0600u);
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"link-cert.der", "link-id", "link-key.der"}));
    // The new pair passes the same check on the next start.
    test_support::LogCapture next("info");
    // If the new files didn't pass the check, each start would make another identity.
    auto reloaded = LinkIdentity::load_or_create(dir, "desk");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->id, after->id);
    EXPECT_TRUE(next.lines().empty());
  }
}

TEST_F(Identity, ADirectoryThatCannotBeMadeIsAnIoError) {
  // A regular file as the parent makes creating the directory fail with ENOTDIR, for root too.
  write(root_ / "plain-file", "x");
  auto made = LinkIdentity::load_or_create(root_ / "plain-file" / "tarnquill", "desk");
  ASSERT_FALSE(made);
  // get() gives null for another kind of error, so this guards the dereference below.
  ASSERT_NE(made.error().get<LinkError::Io>(), nullptr) << made.error().debug();
  EXPECT_EQ(made.error().get<LinkError::Io>()->error.value(), ENOTDIR);
}

TEST_F(Identity, TheKeyFileIsReplacedWholeNeverRewrittenInPlace) {
  const auto path = root_ / "link-key.der";
  write(path, "old key");
  ::chmod(path.c_str(), 0644);
  // A second name for the old file: writing into the old file would show through it.
  fs::create_hard_link(path, root_ / "old-name");
  // The second link keeps the old file alive, so its inode number can't be given to the new file
  // and the comparison below is reliable.
  const auto old_inode = inode_of(path);

  const std::string key = "new key bytes";
  auto written = write_key_file(path, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read(path), key);
  // The old file was 0644, so this also shows that the mode is not taken over from it.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_NE(inode_of(path), old_inode);
  EXPECT_EQ(read(root_ / "old-name"), "old key");
  // The exact list shows that no temporary file is left after a successful write.
  EXPECT_EQ(files_in(root_), (std::vector<std::string>{"link-key.der", "old-name"}));

  // The missing directory is reported, not created, and the failed attempt leaves nothing behind
  // either.
  auto missing = write_key_file(root_ / "no-such-dir" / "k", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);
  EXPECT_EQ(files_in(root_), (std::vector<std::string>{"link-key.der", "old-name"}));
}

}  // namespace
}  // namespace phone_link
