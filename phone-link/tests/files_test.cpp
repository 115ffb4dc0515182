/*
 * Feeds protobuf envelopes to the receiving and sending coroutines and checks the files, answers
 * and errors that come out. In the receiving tests, messages go into one channel, receive_task
 * writes part files on a one-thread pool, and results and saved paths come back on two more
 * channels. The sending tests play the phone: they read what send_file emits and return a
 * FileResult through a receive_task, which passes it on by way of a shared Confirmations. Closing
 * a channel is how a test ends a connection, so the order of sends, resets and waits decides which
 * outcome is seen. The name and move helpers are tested directly, without any task.
 */
#include "phone_link/files.hpp"

#include "base/task.hpp"
#include "base/text.hpp"
#include "config/i18n.hpp"
#include "phone_link/identity.hpp"
#include "phone_link/leftovers.hpp"
#include "test_support/coro.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace phone_link::files {
namespace {

namespace fs = std::filesystem;
using proto::Envelope;

// `n` counts copies of `unit`, not bytes: repeat("я", 140) is 280 bytes, which is what brings the
// byte limit into play in the name cases.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Two limits apply in turn, 150 characters and then 200 bytes. 140 "я" plus ".jpeg" is 145
// characters but 285 bytes; the extension takes 5 bytes, and the 195 left hold 97 two-byte
// letters. With four-byte emoji the same room holds 48. At 160 "я" the character cut has already
// removed ".jpeg", so 100 letters fill the 200 bytes.
TEST(SafeFileName, NamesFromThePhone) {
  // The invalid-byte row is written as two adjacent literals because a hex escape takes every hex
  // digit after it: joined up, the "b" would become part of the escape.
  const struct {
    std::string in, out;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\x\\a.txt", "a.txt"},
      {"\\..\\.hidden", "hidden"},
      {".bashrc", "bashrc"},
      {"  ...  ", "file"},
      {"..", "file"},
      {"", "file"},
      {"dir/", "file"},
      {"a:b?.txt", "a_b_.txt"},
      {"a\"*<>|b", "a_____b"},
      {repeat("x", 200), repeat("x", 150)},
      // Control characters become "_" before the white space is trimmed.
      {"notes.txt\n", "notes.txt_"},
      {"\tname\x7f", "_name_"},
      {"\xc2\x85x", "_x"},
      {"  report.pdf  ", "report.pdf"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      // 150 characters would be more than 200 bytes: the stem is cut, the extension kept.
      {repeat("я", 140) + ".jpeg", repeat("я", 97) + ".jpeg"},
      {repeat("😀", 140) + ".jpeg", repeat("😀", 48) + ".jpeg"},
      // The character limit comes first and may take the extension.
      {repeat("я", 160) + ".jpeg", repeat("я", 100)},
      {repeat("😀", 149) + "x", repeat("😀", 50)},
      // An extension too long to keep: the whole name is cut.
      {"a." + repeat("я", 148), "a." + repeat("я", 99)},
      {"." + repeat("я", 140), repeat("я", 100)},
  };
  // Besides the exact result, each row is held to the general rules: valid UTF-8 even after a cut,
  // within the byte limit, no slash and no leading dot. A new row gets these checks for free.
  for (const auto& c : cases) {
    const std::string safe = safe_file_name(c.in);
    EXPECT_EQ(safe, c.out) << base::quoted(c.in);
    EXPECT_TRUE(base::is_valid_utf8(safe)) << base::quoted(c.in);
    EXPECT_LE(safe.size(), MAX_NAME_BYTES) << base::quoted(c.in);
    EXPECT_EQ(safe.find('/'), std::string::npos) << base::quoted(c.in);
    EXPECT_FALSE(safe.starts_with('.')) << base::quoted(c.in);
  }
}

TEST(SafeFileName, Steps) {
  // Each bad character gives its own underscore; neighbours are not merged, so the length in
  // characters stays the same.
  EXPECT_EQ(sanitize_chars("a\x01:b"), "a__b");
  // The limit counts code points: two of them here take 2 + 4 bytes, and neither is split.
  EXPECT_EQ(truncate_chars("я😀ab", 2), "я😀");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
}

// A directory of its own per test, on tmpfs when the machine has /dev/shm.
class TempDir : public ::testing::Test {
protected:
  // A set makes the result independent of directory order. Dot files are listed too, so a leftover
  // part file breaks an exact comparison.
  std::set<std::string> names(const fs::path& where) const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(where)) out.insert(entry.path().filename().string());
    return out;
  }
  std::set<std::string> names() const { return names(dir); }

  fs::path write(const std::string& name, std::string_view content) const {
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and the file closed before the path is handed out.
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  }

  // Follows symbolic links, and gives an empty string for a file that can't be opened.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Must stay above `dir`: members are initialised in the order of declaration, and `dir` is read
  // from this one.
  test_support::TempDir tmp_{"tq-files", test_support::TempDir::Place::tmpfs};
  fs::path dir = tmp_.path();
};

using UniquePath = TempDir;

TEST_F(UniquePath, FirstFreeName) {
  EXPECT_EQ(unique_path(dir, "photo.jpg"), dir / "photo.jpg");
  write("photo.jpg", "");
  EXPECT_EQ(unique_path(dir, "photo.jpg"), dir / "photo (1).jpg");
  write("photo (1).jpg", "");
  EXPECT_EQ(unique_path(dir, "photo.jpg"), dir / "photo (2).jpg");
  write("notes", "");
  EXPECT_EQ(unique_path(dir, "notes"), dir / "notes (1)");
  write("archive.tar.gz", "");
  EXPECT_EQ(unique_path(dir, "archive.tar.gz"), dir / "archive.tar (1).gz");
  // In a directory that doesn't exist no name is taken, so the plain one comes back without an
  // error.
  EXPECT_EQ(unique_path(dir / "missing", "notes"), dir / "missing" / "notes");
}

// A refused move has to leave both files as they were, since the caller still needs the source to
// try another name.
TEST_F(UniquePath, MoveNeverReplaces) {
  const auto from = write("a", "new");
  const auto to = write("b", "old");
  EXPECT_EQ(move_no_replace(from, to), std::errc::file_exists);
  EXPECT_EQ(read(to), "old");
  EXPECT_EQ(read(from), "new");
  // The returned code is false when there is no error, so this expects success.
  EXPECT_FALSE(move_no_replace(from, dir / "c"));
  EXPECT_EQ(names(), (std::set<std::string>{"b", "c"}));
}

// The size is only what the phone announces. Tests set it apart from the data they send to get
// transfers that are too short or too long.
Envelope start(std::uint64_t id, std::string name, std::uint64_t size) {
  Envelope e;
  e.mutable_file_start()->set_id(id);
  e.mutable_file_start()->set_name(std::move(name));
  e.mutable_file_start()->set_size(size);
  e.mutable_file_start()->set_mime("image/jpeg");
  return e;
}

Envelope chunk(std::uint64_t id, std::string data) {
  Envelope e;
  e.mutable_file_chunk()->set_id(id);
  e.mutable_file_chunk()->set_data(std::move(data));
  return e;
}

Envelope end(std::uint64_t id) {
  Envelope e;
  e.mutable_file_end()->set_id(id);
  return e;
}

// The phone's verdict on a file the computer sent. The receiving side answers with the same kind
// of message in the other direction.
Envelope result(std::uint64_t id, bool ok, std::string error = {}) {
  Envelope e;
  e.mutable_file_result()->set_id(id);
  e.mutable_file_result()->set_ok(ok);
  e.mutable_file_result()->set_error(std::move(error));
  return e;
}

// A FileResult as plain values, so whole lists of answers can be compared at once and printed by
// the test framework when they differ.
struct Answer {
  std::uint64_t id;
  bool ok;
  std::string error;
  // The error text takes part in the comparison, so the expected wording must match exactly.
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << "{" << a.id << ", " << a.ok << ", " << base::quoted(a.error) << "}";
}

class Receive : public TempDir {
protected:
  void SetUp() override {
    TempDir::SetUp();
    // The expected error texts are in Russian. The setting outlives a test, so it is made before
    // each one, and a test that switches to English switches back.
    config::i18n::set_language("ru", std::nullopt);
  }

  // Feeds `messages` to a receive task, ends the connection and runs the task to its end.
  void receive(std::vector<Envelope> messages, const fs::path& target) {
    // The whole conversation is queued before the task starts, and the results are read only after
    // it has returned. Nobody reads while it runs, so the output channels have to be unbounded: a
    // full one would block the task forever.
    test_support::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto [files_tx, files_rx] = base::channel<Envelope>(ex, base::unbounded);
      auto [out_tx, out_rx] = base::channel<Envelope>(ex, base::unbounded);
      auto [saved_tx, saved_rx] = base::channel<fs::path>(ex, base::unbounded);
      for (auto& m : messages) files_tx.try_send(std::move(m));
      // Dropping the only sender ends the connection after the queued messages. Without it the
      // task would wait for more and never return.
      files_tx.reset();
      co_await receive_task(target, std::move(files_rx), std::move(out_tx), std::move(saved_tx),
                            std::make_shared<Confirmations>(), slots, pool.get_executor());
      // Ends because the task owned the only sender of this channel and has finished. Results are
      // appended, so a test that calls receive() twice clears the lists in between.
      while (auto e = co_await out_rx.recv()) {
        EXPECT_TRUE(e->has_file_result());
        answers.push_back({e->file_result().id(), e->file_result().ok(), e->file_result().error()});
      }
      while (auto p = co_await saved_rx.recv()) saved.push_back(*p);
    });
  }
  void receive(std::vector<Envelope> messages) { receive(std::move(messages), dir); }

  asio::thread_pool pool{1};
  // First the places for all connections together, then those for one connection. One object
  // serves each receive() call of a test.
  std::shared_ptr<ReceiveSlots> slots = std::make_shared<ReceiveSlots>(64, 8);
  std::vector<Answer> answers;
  std::vector<fs::path> saved;
};

TEST_F(Receive, ChunksMakeTheWholeFileUnderItsNameAndNoPartFile) {
  test_support::LogCapture logs("tarnquill_link::files=info");
  // Uneven pieces show that the receiver doesn't depend on a chunk size: 300000 + 1 + 50000 bytes
  // make the 350001 expected in the log.
  const std::string a(300'000, 'a'), b(1, 'b'), c = repeat("0123456789", 5000);
  receive({start(42, "../photo.jpg", a.size() + b.size() + c.size()), chunk(42, a), chunk(42, b), chunk(42, c),
           end(42)});
  EXPECT_EQ(answers, (std::vector<Answer>{{42, true, ""}}));
  EXPECT_EQ(saved, (std::vector<fs::path>{dir / "photo.jpg"}));
  EXPECT_EQ(names(), (std::set<std::string>{"photo.jpg"}));
  EXPECT_EQ(sha256_hex(read(dir / "photo.jpg")), sha256_hex(a + b + c));
  EXPECT_EQ(logs.matching("receiving a file").size(), 1u);
  // The log shows the cleaned name, without the "../" the phone sent.
  EXPECT_EQ(logs.matching("name=\"photo.jpg\" size=350001").size(), 1u);
}

// Interleaved transfers are told apart by id, not by name. Transfer 1 both starts and ends first
// and gets the plain name; transfer 2 gets the number.
TEST_F(Receive, SameNameTwiceKeepsBoth) {
  receive({start(1, "photo.jpg", 3), start(2, "photo.jpg", 3), chunk(1, "one"), chunk(2, "two"), end(1), end(2)});
  EXPECT_EQ(answers, (std::vector<Answer>{{1, true, ""}, {2, true, ""}}));
  EXPECT_EQ(saved, (std::vector<fs::path>{dir / "photo.jpg", dir / "photo (1).jpg"}));
  EXPECT_EQ(read(dir / "photo.jpg"), "one");
  EXPECT_EQ(read(dir / "photo (1).jpg"), "two");
  EXPECT_EQ(names().size(), 2u);
}

// A dangling link looks free to the name check, like a file made just after it.
TEST_F(Receive, NameTakenAfterTheCheckIsNotReplaced) {
  fs::create_symlink(dir / "nowhere", dir / "photo.jpg");
  receive({start(1, "photo.jpg", 3), chunk(1, "new"), end(1)});
  EXPECT_EQ(answers, (std::vector<Answer>{{1, true, ""}}));
  // The move refuses to replace the link, and the file lands under the next number instead of
  // failing.
  EXPECT_EQ(saved, (std::vector<fs::path>{dir / "photo (1).jpg"}));
  EXPECT_TRUE(fs::is_symlink(dir / "photo.jpg"));
  EXPECT_EQ(read(dir / "photo (1).jpg"), "new");
}

// The size is compared at FileEnd: 3 of 10 bytes arrived, so the part file is removed and no saved
// path is reported.
TEST_F(Receive, ShortFileIsDeletedAndReported) {
  receive({start(5, "a.bin", 10), chunk(5, "abc"), end(5)});
  EXPECT_EQ(answers, (std::vector<Answer>{{5, false, "получено 3 из 10 байт"}}));
  EXPECT_TRUE(saved.empty());
  EXPECT_TRUE(names().empty());
}

// The first chunk brings 3 of 4 bytes and the second would make 5, which ends the transfer at
// once. The chunk and FileEnd that follow then belong to no transfer and are ignored, so there is
// one answer, not three.
TEST_F(Receive, ChunkBeyondTheAnnouncedSizeEndsTheTransfer) {
  receive({start(5, "a.bin", 4), chunk(5, "abc"), chunk(5, "de"), chunk(5, "f"), end(5)});
  EXPECT_EQ(answers, (std::vector<Answer>{{5, false, "файл больше объявленного размера (4 байт)"}}));
  EXPECT_TRUE(saved.empty());
  EXPECT_TRUE(names().empty());
}

// The stray messages must neither be answered nor stop the task: transfer 1, sent after them,
// still goes through. It also shows that a file of 0 bytes is complete without any chunk.
TEST_F(Receive, MessagesForUnknownIdsAreIgnored) {
  receive({chunk(9, "abc"), end(9), start(1, "a.txt", 0), end(1), result(77, true)});
  EXPECT_EQ(answers, (std::vector<Answer>{{1, true, ""}}));
  EXPECT_EQ(names(), (std::set<std::string>{"a.txt"}));
}

// The dropped transfer gets no answer of its own; the single answer for the id belongs to the
// newer one. Its bytes must not count either: "old" plus "new" would exceed the announced 3.
TEST_F(Receive, RepeatedStartReplacesTheOlderTransfer) {
  receive({start(7, "a.txt", 3), chunk(7, "old"), start(7, "b.txt", 3), chunk(7, "new"), end(7)});
  EXPECT_EQ(answers, (std::vector<Answer>{{7, true, ""}}));
  EXPECT_EQ(names(), (std::set<std::string>{"b.txt"}));
  EXPECT_EQ(read(dir / "b.txt"), "new");

  // Under the same name both transfers have one part file.
  answers.clear();
  receive({start(8, "c.txt", 3), chunk(8, "old"), start(8, "c.txt", 3), chunk(8, "new"), end(8)});
  EXPECT_EQ(answers, (std::vector<Answer>{{8, true, ""}}));
  EXPECT_EQ(read(dir / "c.txt"), "new");
  // These are b.txt from the first half and c.txt, so no part file is left.
  EXPECT_EQ(names().size(), 2u);
}

// Covers a transfer with 3 of 10 bytes and one with none. Neither is answered when the connection
// ends.
TEST_F(Receive, ConnectionEndLeavesNoPartFile) {
  receive({start(1, "a.txt", 10), chunk(1, "abc"), start(2, "b.txt", 5)});
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(names().empty());
}

TEST_F(Receive, UncreatableDirectoryIsReported) {
  // A regular file in the middle of the path makes creating the directory fail for root as well,
  // which missing permissions would not.
  write("plain", "");
  const fs::path target = dir / "plain" / "Downloads";
  // The failure is reported for the FileStart; the chunk and FileEnd after it add no second
  // answer.
  receive({start(3, "a.txt", 1), chunk(3, "x"), end(3)}, target);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (Answer{3, false, "нельзя записать в " + target.string() + ": Not a directory"}));

  // An answer's text is made while the task runs, so the language has to be set before receive()
  // is called.
  config::i18n::set_language("en", std::nullopt);
  answers.clear();
  receive({start(3, "a.txt", 1)}, target);
  config::i18n::set_language("ru", std::nullopt);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].error, "can't write to " + target.string() + ": Not a directory");
}

// Links put at part-file names, by another program or a phone that guessed an id: the phone's
// bytes never reach what they lead to, and nothing the transfer did not make is moved or deleted.
TEST_F(Receive, LinksPlantedAtPartFileNamesAreLeftAlone) {
  // The two kinds need different care. Refusing to follow symbolic links would not help with a
  // hard link, which looks like any regular file; creating the part file only under an unused name
  // covers both.
  const struct {
    const char* what;
    fs::file_type kind;
    void (*plant)(const fs::path& target, const fs::path& at);
  } cases[] = {
      {"symbolic", fs::file_type::symlink, [](const fs::path& t, const fs::path& at) { fs::create_symlink(t, at); }},
      {"hard", fs::file_type::regular, [](const fs::path& t, const fs::path& at) { fs::create_hard_link(t, at); }},
  };
  // The names the receiver would pick first for "photo.jpg" in transfers 7 and 8: a dot, the file
  // name, the id and ".part".
  const std::set<std::string> planted{".photo.jpg.7.part", ".photo.jpg.8.part"};
  for (const auto& c : cases) {
    // Each case has its own download directory, and the file the links lead to lies outside it, so
    // the listing below shows only links and received files.
    const fs::path downloads = dir / c.what;
    fs::create_directory(downloads);
    const fs::path secret = write(std::string(c.what) + ".secret", "secret");
    for (const auto& name : planted) c.plant(secret, downloads / name);
    answers.clear();
    saved.clear();
    // Transfer 7 succeeds and transfer 8 stays short at 3 of 5 bytes, so both the move into place
    // and the deletion are tried with a link at the expected name.
    receive({start(7, "photo.jpg", 3), chunk(7, "new"), end(7), start(8, "photo.jpg", 5), chunk(8, "abc"), end(8)},
            downloads);
    EXPECT_EQ(answers, (std::vector<Answer>{{7, true, ""}, {8, false, "получено 3 из 5 байт"}})) << c.what;
    EXPECT_EQ(saved, (std::vector<fs::path>{downloads / "photo.jpg"})) << c.what;
    EXPECT_EQ(read(downloads / "photo.jpg"), "new") << c.what;
    EXPECT_EQ(read(secret), "secret") << c.what;
    std::set<std::string> left = planted;
    left.insert("photo.jpg");
    EXPECT_EQ(names(downloads), left) << c.what;
    for (const auto& name : planted) {
      // symlink_status looks at the link itself; plain status would follow it and report a regular
      // file in both cases.
      EXPECT_EQ(fs::symlink_status(downloads / name).type(), c.kind) << c.what << " " << name;
      EXPECT_EQ(read(downloads / name), "secret") << c.what << " " << name;
    }
  }
}

// A part file put aside and replaced during the transfer: the stranger's file is neither saved
// under the real name nor deleted.
TEST_F(Receive, APartFileReplacedMidTransferIsNotSaved) {
  std::vector<Answer> got;
  // Built by hand rather than with receive(), because the part file has to be swapped between two
  // messages while the task is running.
  test_support::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [files_tx, files_rx] = base::channel<Envelope>(ex, base::unbounded);
    auto [out_tx, out_rx] = base::channel<Envelope>(ex, base::unbounded);
    auto [saved_tx, saved_rx] = base::channel<fs::path>(ex, base::unbounded);
    auto receiving = base::Task<void>::spawn(ex, receive_task(dir, std::move(files_rx), std::move(out_tx),
                                                              std::move(saved_tx), std::make_shared<Confirmations>(),
                                                              slots, pool.get_executor()));
    // Messages are handled in order: transfer 2's answer means transfer 1's part file is there.
    files_tx.try_send(start(1, "a.txt", 3));
    files_tx.try_send(start(2, "b.txt", 0));
    files_tx.try_send(end(2));
    auto first = co_await out_rx.recv();
    CO_ASSERT(first && first->file_result().id() == 2);
    // Renaming doesn't affect a descriptor that is already open, so the chunk sent next goes into
    // "aside" and not into the new file under the old name.
    fs::rename(dir / ".a.txt.1.part", dir / "aside");
    write(".a.txt.1.part", "someone's");
    files_tx.try_send(chunk(1, "abc"));
    files_tx.try_send(end(1));
    // Comes after the last message: the task must first see FileEnd, and then the end of the
    // connection, for the wait below to return.
    files_tx.reset();
    co_await receiving.wait();
    while (auto e = co_await out_rx.recv()) {
      got.push_back({e->file_result().id(), e->file_result().ok(), e->file_result().error()});
    }
  });
  EXPECT_EQ(got, (std::vector<Answer>{{1, false, "временный файл подменён, файл не сохранён"}}));
  // "aside" stays too: it holds the transfer's bytes, but no longer has the name under which the
  // receiver made it.
  EXPECT_EQ(names(), (std::set<std::string>{".a.txt.1.part", "aside", "b.txt"}));
  EXPECT_EQ(read(dir / ".a.txt.1.part"), "someone's");
  EXPECT_EQ(read(dir / "aside"), "abc");
}

// The count includes the descriptor that the listing itself opens. It is there in each call, so it
// cancels out when two counts are compared.
std::size_t open_fds() {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// The answers up to and including the one for transfer `last`.
asio::awaitable<std::vector<Answer>> answers_until(base::Receiver<Envelope>& out, std::uint64_t last) {
  std::vector<Answer> got;
  // Also stops when the channel closes; the list then lacks `last`, and the caller's comparison
  // fails. Later answers stay queued for the next call.
  while (auto e = co_await out.recv()) {
    got.push_back({e->file_result().id(), e->file_result().ok(), e->file_result().error()});
    if (got.back().id == last) break;
  }
  co_return got;
}

// Each open transfer holds a descriptor until its end: one connection gets 8 at once, all
// connections together the total, and a refused FileStart makes no part file.
TEST_F(Receive, FileStartsBeyondTheCapsAreRefusedWithoutPartFiles) {
  // Ten places in total and eight for one connection: the first connection takes 8, which leaves 2
  // for the second although its own limit is not reached.
  slots = std::make_shared<ReceiveSlots>(10, 8);
  // Taken names get fresh ones the start-up clean-up still knows.
  fs::create_symlink(dir / "nowhere", dir / ".a.bin.1.part");
  std::size_t fds_before = 0, fds_open = 0;
  std::vector<Answer> from_a, from_b, landed;
  std::set<std::string> parts;
  test_support::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [a_tx, a_rx] = base::channel<Envelope>(ex, base::unbounded);
    auto [b_tx, b_rx] = base::channel<Envelope>(ex, base::unbounded);
    auto [a_out_tx, a_out] = base::channel<Envelope>(ex, base::unbounded);
    auto [b_out_tx, b_out] = base::channel<Envelope>(ex, base::unbounded);
    // Both tasks get a copy of this sender and nobody reads the paths, so the channel has to be
    // unbounded.
    auto [saved_tx, saved_rx] = base::channel<fs::path>(ex, base::unbounded);
    // Taken before either task starts, so the difference to the later count shows what the open
    // transfers hold.
    fds_before = open_fds();
    auto a = base::Task<void>::spawn(ex, receive_task(dir, std::move(a_rx), std::move(a_out_tx), saved_tx,
                                                      std::make_shared<Confirmations>(), slots, pool.get_executor()));
    auto b = base::Task<void>::spawn(ex, receive_task(dir, std::move(b_rx), std::move(b_out_tx), saved_tx,
                                                      std::make_shared<Confirmations>(), slots, pool.get_executor()));
    // Each batch ends with an empty file: its answer comes once every start before it is handled.
    for (std::uint64_t id = 1; id <= 200; ++id) a_tx.try_send(start(id, "a.bin", 1));
    a_tx.try_send(start(201, "empty", 0));
    a_tx.try_send(end(201));
    from_a = co_await answers_until(a_out, 201);
    for (std::uint64_t id = 1001; id <= 1004; ++id) b_tx.try_send(start(id, "b.bin", 1));
    b_tx.try_send(start(1005, "empty", 0));
    b_tx.try_send(end(1005));
    from_b = co_await answers_until(b_out, 1005);
    // Measured while ten transfers are still open, eight on one connection and two on the other.
    fds_open = open_fds();
    for (const auto& name : names()) {
      if (name.starts_with('.')) parts.insert(name);
    }
    // A place freed by a finished transfer is taken again.
    a_tx.try_send(chunk(1, "a"));
    a_tx.try_send(end(1));
    // The answer has to arrive before the second connection asks again; sent earlier, transfer
    // 1006 could still find all ten places taken.
    landed = co_await answers_until(a_out, 1);
    b_tx.try_send(start(1006, "b.bin", 1));
    b_tx.try_send(chunk(1006, "b"));
    b_tx.try_send(end(1006));
    auto more = co_await answers_until(b_out, 1006);
    landed.insert(landed.end(), more.begin(), more.end());
    // Nine transfers are unfinished here, 2 to 8 and 1001 to 1002. Closing the connections has to
    // delete their part files and give back their places.
    a_tx.reset();
    b_tx.reset();
    co_await a.wait();
    co_await b.wait();
  });
  const std::string per_phone = "слишком много файлов принимается сразу: не больше 8 с одного телефона";
  // Starts 1 to 8 are accepted and get no answer yet. 9 to 200 are refused, and so is the empty
  // file 201, which makes 192 + 1. The loop below relies on this: entry i belongs to id 9 + i, up
  // to 201.
  ASSERT_EQ(from_a.size(), 193u);
  for (std::size_t i = 0; i < from_a.size(); ++i) EXPECT_EQ(from_a[i], (Answer{9 + i, false, per_phone}));
  const std::string total = "слишком много файлов принимается сразу со всех телефонов; повторите позже";
  EXPECT_EQ(from_b, (std::vector<Answer>{{1003, false, total}, {1004, false, total}, {1005, false, total}}));
  EXPECT_LE(fds_open, fds_before + 10);
  // Ten part files and the planted link.
  EXPECT_EQ(parts.size(), 11u);
  EXPECT_TRUE(parts.contains(".a.bin.1.part"));
  // A part file whose name the clean-up doesn't recognise would stay behind if the program died
  // during a transfer.
  for (const auto& name : parts) EXPECT_TRUE(name == ".a.bin.1.part" || is_part_file_name(name)) << name;
  EXPECT_EQ(landed, (std::vector<Answer>{{1, true, ""}, {1006, true, ""}}));
  EXPECT_EQ(slots->taken(), 0u);
  EXPECT_EQ(names(), (std::set<std::string>{".a.bin.1.part", "a.bin", "b.bin"}));
}

// The connection as the phone sees it: what the computer sends, and the file messages the
// phone sends back through the receive task.
class Send : public TempDir {
protected:
  void SetUp() override {
    TempDir::SetUp();
    config::i18n::set_language("ru", std::nullopt);
  }

  asio::thread_pool pool{1};
};

// `messages` keeps the order of sending: FileStart, the chunks, FileEnd. It is empty when the file
// could not be opened.
struct Sent {
  std::vector<Envelope> messages;
  base::Result<void, SendError> outcome;
};

// Sends `path` and collects what reaches the phone up to FileEnd, then lets `answer` act
// (answer, close the connection, or nothing) and waits for the outcome.
template <class Act>
Sent send(const fs::path& path, asio::any_io_executor blocking, Act answer,
          std::chrono::steady_clock::duration limit = std::chrono::seconds(60)) {
  Sent sent;
  test_support::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // With room for only 4 messages, a longer file makes send_file wait for the reader, as a slow
    // connection would.
    auto [file_tx, file_rx] = base::channel<Envelope>(ex, 4);
    auto [files_tx, files_rx] = base::channel<Envelope>(ex, 64);
    auto [out_tx, out_rx] = base::channel<Envelope>(ex, base::unbounded);
    auto [saved_tx, saved_rx] = base::channel<fs::path>(ex, base::unbounded);
    auto confirmations = std::make_shared<Confirmations>();
    // Only passes FileResult messages on to `confirmations`, which must be the same object
    // send_file waits on. No FileStart is fed in, so the target directory is not used.
    auto receiving = base::Task<void>::spawn(
        ex, receive_task("/nonexistent", std::move(files_rx), out_tx, saved_tx, confirmations,
                         std::make_shared<ReceiveSlots>(64, 8), blocking));
    auto sending = base::Task<base::Result<void, SendError>>::spawn(
        ex, send_file(path, std::move(file_tx), confirmations, blocking, limit));
    // Ends at FileEnd, or earlier when send_file fails and drops its sender.
    while (auto e = co_await file_rx.recv()) {
      sent.messages.push_back(*e);
      if (e->has_file_end()) {
        // Sent in full is not yet delivered.
        EXPECT_FALSE(sending.finished());
        break;
      }
    }
    co_await answer(sent, files_tx);
    // The outcome is awaited before the phone's channel is closed. The other way round, a phone
    // that merely stays silent would count as disconnected.
    auto outcome = co_await sending.wait();
    CO_ASSERT(outcome.has_value());
    sent.outcome = std::move(*outcome);
    // Needed for the receive task to end, or the next wait would not return. In the test of a
    // closed connection the sender is already gone by now.
    files_tx.reset();
    co_await receiving.wait();
  });
  return sent;
}

// send_file picks the id itself, so an answer has to take it from the FileStart. Throws if nothing
// was sent.
std::uint64_t start_id(const Sent& sent) { return sent.messages.at(0).file_start().id(); }

// The strings are captured by value because the lambda outlives this call. Its coroutine reads
// them from the lambda object, which send() keeps until the run is over.
auto answering(bool ok, std::string error = {}) {
  return [ok, error](const Sent& sent, base::Sender<Envelope>& files) -> asio::awaitable<void> {
    // Sent first and successful, so a sender that took any result for its own would report success
    // even where the phone refuses.
    co_await files.send(result(start_id(sent) + 1, true));  // another transfer's result
    co_await files.send(result(start_id(sent), ok, error));
  };
}

// 256 KiB is 262144 bytes. 600000 bytes give two full chunks and 600000 - 524288 = 75712; one byte
// over the limit gives a chunk of 1; an empty file gives no chunk at all.
TEST_F(Send, ChunksOf256KiB) {
  const struct {
    std::size_t size;
    std::vector<std::size_t> chunks;
  } cases[] = {{0, {}}, {262'144, {262'144}}, {262'145, {262'144, 1}}, {600'000, {262'144, 262'144, 75'712}}};
  for (const auto& c : cases) {
    std::string content;
    // The pattern repeats every 251 bytes, which doesn't divide the chunk size, so swapped or
    // repeated chunks would show in the joined content.
    for (std::size_t i = 0; i < c.size; ++i) content += static_cast<char>(i * 7 % 251);
    const auto path = write("data.bin", content);
    const Sent sent = send(path, pool.get_executor(), answering(true));
    EXPECT_TRUE(sent.outcome) << c.size;
    // The chunks plus FileStart and FileEnd. Fatal, because the messages are indexed below.
    ASSERT_EQ(sent.messages.size(), c.chunks.size() + 2) << c.size;
    const auto& first = sent.messages.front().file_start();
    EXPECT_EQ(first.name(), "data.bin");
    EXPECT_EQ(first.size(), c.size);
    EXPECT_EQ(first.mime(), "");
    std::string joined;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const auto& piece = sent.messages[i + 1].file_chunk();
      EXPECT_EQ(piece.id(), first.id());
      EXPECT_EQ(piece.data().size(), c.chunks[i]) << c.size;
      joined += piece.data();
    }
    EXPECT_EQ(joined, content);
    EXPECT_EQ(sent.messages.back().file_end().id(), first.id());
  }
}

TEST_F(Send, ThePhonesAnswerDecides) {
  const auto path = write("a.txt", "hello");
  const Sent refused = send(path, pool.get_executor(), answering(false, "нет места"));
  ASSERT_FALSE(refused.outcome);
  EXPECT_TRUE(refused.outcome.error().get<SendError::Refused>());
  // The phone's own words are shown unchanged.
  EXPECT_EQ(refused.outcome.error().display(), "нет места");

  // The short limit replaces the 60 seconds of the other calls; the connection stays open, so only
  // the timeout can end the wait.
  const Sent silent = send(
      path, pool.get_executor(),
      [](const Sent&, base::Sender<Envelope>&) -> asio::awaitable<void> { co_return; }, std::chrono::milliseconds(20));
  ASSERT_FALSE(silent.outcome);
  EXPECT_EQ(silent.outcome.error().display(), "телефон не подтвердил получение");

  // Closing the phone's channel ends the receive task, and that has to wake the waiting sender
  // well before its limit.
  const Sent closed = send(path, pool.get_executor(),
                           [](const Sent&, base::Sender<Envelope>& files) -> asio::awaitable<void> {
                             files.reset();
                             co_return;
                           });
  ASSERT_FALSE(closed.outcome);
  EXPECT_TRUE(closed.outcome.error().get<SendError::Disconnected>());
  EXPECT_EQ(closed.outcome.error().display(), "телефон отключился");

  // This error's text is made on each display() call, so the object from above changes language
  // with the setting.
  config::i18n::set_language("en", std::nullopt);
  EXPECT_EQ(silent.outcome.error().display(), "the phone didn't confirm receipt");
  config::i18n::set_language("ru", std::nullopt);
}

TEST_F(Send, WriterGone) {
  // 2000000 bytes need 8 chunks, 10 messages with FileStart and FileEnd. Two are read and four fit
  // in the channel, so send_file is still in the middle of the file when the reader goes.
  const auto path = write("big.bin", std::string(2'000'000, 'x'));
  std::optional<base::Result<void, SendError>> outcome;
  std::size_t taken = 0;
  test_support::run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [file_tx, file_rx] = base::channel<Envelope>(ex, 4);
    auto sending = base::Task<base::Result<void, SendError>>::spawn(
        ex, send_file(path, std::move(file_tx), std::make_shared<Confirmations>(), pool.get_executor()));
    for (; taken < 2; ++taken) co_await file_rx.recv();
    // Drops the receiver. A sender waiting for room must fail now rather than wait for space that
    // will not come.
    file_rx = {};
    auto ended = co_await sending.wait();
    CO_ASSERT(ended.has_value());
    outcome = std::move(*ended);
  });
  // The first test is for a finished task, the second for a failed transfer.
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_TRUE(outcome->error().get<SendError::Disconnected>());
  EXPECT_EQ(outcome->error().display(), "телефон отключился");
}

TEST_F(Send, MissingFile) {
  const Sent sent = send(dir / "missing", pool.get_executor(),
                         [](const Sent&, base::Sender<Envelope>&) -> asio::awaitable<void> { co_return; });
  ASSERT_FALSE(sent.outcome);
  EXPECT_TRUE(sent.outcome.error().get<SendError::Io>());
  // The file is opened before anything is sent, so the phone doesn't see a transfer that can't go
  // on.
  EXPECT_TRUE(sent.messages.empty());
}

}  // namespace
}  // namespace phone_link::files
