/*
 * Receives files from a phone and sends files to it, as a start message, chunks and an end message
 * that the other side answers with a result. Incoming messages go through receive_task to one
 * Receiving, which writes each transfer to a hidden part file and moves it to a free name once its
 * size is right. send_file reads a file chunk by chunk and then waits for the phone's result,
 * which arrives on the receiving side and reaches it through the shared Confirmations.
 * ReceiveSlots caps the open transfers of all connections that share it, and both directions draw
 * on one small store of chunk buffers.
 */
#include "phone_link/files.hpp"
#include "base/file.hpp"
#include "chunk_buffers.hpp"

#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "config/i18n.hpp"
#include "phone_link/identity.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace phone_link::files {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using config::i18n::tr;
using config::i18n::trf;

namespace {

auto& log = base::log::target("tarnquill_link::files");

// UTF-8 continuation bytes have the bit form 10xxxxxx, 0x80 to 0xBF.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of a UTF-8 character by its first byte, e.g. 0xD0 gives 2. The text must be valid UTF-8:
// a stray continuation byte would count as 2.
std::size_t sequence_len(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// Unicode category Cc: C0, DEL and C1.
bool control(std::string_view ch) {
  const auto b0 = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return b0 < 0x20 || b0 == 0x7F;
  // C1 is U+0080 to U+009F, encoded as C2 80 to C2 9F; from C2 A0 on, the characters are printable
  // or spaces.
  return ch.size() == 2 && b0 == 0xC2 && static_cast<unsigned char>(ch[1]) <= 0x9F;
}

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out. If it is a continuation byte, the cut falls inside a
  // character and moves back to that character's start: "aя" (61 D1 8F) cut to 2 bytes steps from
  // 8F to D1 and leaves "a".
  std::size_t end = max_bytes;
  while (end > 0 && continuation(text[end])) --end;
  return text.substr(0, end);
}

// Splits at the last "." unless it is the first character: {stem, ".ext"}.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  // "a.tar.gz" gives "a.tar" and ".gz"; ".profile" stays whole with no extension.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// Shortens the stem and keeps the extension, so the file type survives. When the extension alone
// fills the limit, or not one character of the stem fits beside it, the name is cut as a whole.
std::string cap_bytes(std::string_view name) {
  if (name.size() <= MAX_NAME_BYTES) return std::string(name);
  const auto [stem, ext] = split_extension(name);
  if (ext.size() < MAX_NAME_BYTES) {
    const auto kept = cut_bytes(stem, MAX_NAME_BYTES - ext.size());
    if (!kept.empty()) return std::string(kept) + std::string(ext);
  }
  return std::string(cut_bytes(name, MAX_NAME_BYTES));
}

// Any failure of stat counts as free, also for a link that leads nowhere. The answer is therefore
// only a first look; in settle, move_no_replace has the last word.
bool taken(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The first free candidate from number `n` on (0 = the name itself) and its number.
std::pair<fs::path, std::uint64_t> free_candidate(const fs::path& dir, std::string_view name, std::uint64_t n) {
  // For "a.txt" the candidates are "a.txt", "a (1).txt", "a (2).txt" and so on.
  const auto [stem, ext] = split_extension(name);
  for (;; ++n) {
    fs::path candidate =
        n == 0 ? dir / std::string(name) : dir / fmt::format("{} ({}){}", stem, n, ext);
    if (!taken(candidate)) return {std::move(candidate), n};
  }
}

using base::Fd;
using base::write_all;

// Moves a complete part file to the first free name; a name taken between the check and the
// move is skipped, never replaced.
base::Result<fs::path, std::error_code> settle(const fs::path& part, const fs::path& dir, const std::string& name) {
  std::uint64_t n = 0;
  for (;;) {
    auto [candidate, number] = free_candidate(dir, name, n);
    const auto error = move_no_replace(part, candidate);
    if (!error) return candidate;
    if (error != std::errc::file_exists) return base::unexpected(error);
    // Going on after the refused number matters: taken() may still call that name free, for
    // example a dangling link, and the loop would try it for ever.
    n = number + 1;
  }
}

// Blocking-pool bodies; plain functions, since g++ 12 mishandles lambdas around co_await.
asio::awaitable<base::Result<fs::path, std::error_code>> settle_job(fs::path part, fs::path dir, std::string name) {
  co_return settle(part, dir, name);
}

// Asks the open descriptor, not the path, so the size is that of the file about to be read even if
// another one takes its name.
asio::awaitable<base::Result<std::uint64_t, std::error_code>> size_job(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) co_return base::unexpected(base::last_errno());
  co_return static_cast<std::uint64_t>(st.st_size);
}

// A place of the receive caps, given back when the transfer ends.
class Slot {
public:
  // Expects a place already gained with take(); the constructor takes none. A moved-from Slot
  // holds a null pointer, so a place is given back once.
  explicit Slot(std::shared_ptr<ReceiveSlots> slots) : slots_(std::move(slots)) {}
  Slot(Slot&&) noexcept = default;
  // A default move assignment would overwrite a held place without giving it back.
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (slots_) slots_->give_back();
  }

private:
  std::shared_ptr<ReceiveSlots> slots_;
};

// A part file this transfer made; its device and inode tell it from a file put at its name later.
struct PartFile {
  Fd file;
  fs::path path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Name "a.txt" with number 7 gives ".a.txt.7.part"; the leading dot hides the file while it is
// incomplete.
std::string part_name(std::string_view name, std::uint64_t number) { return fmt::format(".{}.{}.part", name, number); }

std::uint64_t random_id() {
  const Bytes bytes = random_bytes(sizeof(std::uint64_t));
  std::uint64_t id = 0;
  for (const auto b : bytes) id = (id << 8) | b;
  return id;
}

// Creates the part file exclusively and never through a link: whatever stands at a name (a
// link, another file) is left alone and the next name is tried. The first name carries the
// transfer's id, the others a random number, all in the form the start-up clean-up knows.
base::Result<PartFile, std::error_code> create_part(const fs::path& dir, std::string_view name, std::uint64_t id) {
  constexpr int kTries = 16;
  // Creating and removing go through this descriptor, so both act on the same directory even if
  // its path comes to mean another one in between.
  const Fd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return base::unexpected(base::last_errno());
  std::uint64_t number = id;
  for (int i = 0; i < kTries; ++i, number = random_id()) {
    const std::string file_name = part_name(name, number);
    Fd file(::openat(directory.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) {
      // Only a name in use is worth another try; any other error, such as a full disk or missing
      // rights, goes to the caller at once.
      if (errno == EEXIST) continue;
      return base::unexpected(base::last_errno());
    }
    struct stat st;
    // Device and inode come from the descriptor, hence from the file just created, whatever its
    // name leads to by now. On failure no PartFile exists yet to clean up, so the file is removed
    // here.
    if (::fstat(file.get(), &st) != 0) {
      const auto error = base::last_errno();
      ::unlinkat(directory.get(), file_name.c_str(), 0);
      return base::unexpected(error);
    }
    return PartFile{std::move(file), dir / file_name, st.st_dev, st.st_ino};
  }
  return base::unexpected(std::make_error_code(std::errc::file_exists));
}

// Whether the part file's name still leads to the file made there, not to one put in its place.
bool still_ours(const PartFile& part) {
  // lstat does not follow links: a link put at this name shows its own inode and does not match.
  struct stat st;
  return ::lstat(part.path.c_str(), &st) == 0 && st.st_dev == part.device && st.st_ino == part.inode;
}

// One incoming file between its start and its end. `received` never exceeds `size`: chunk()
// refuses data beyond it before counting. Destroying the transfer gives its place back through
// `slot`.
struct Transfer {
  Slot slot;
  PartFile part;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
};

// Closes and deletes the part file but leaves the transfer itself in place; its place in the caps
// stays taken until the caller erases or drops it.
void discard(Transfer& transfer) {
  transfer.part.file.reset();
  if (still_ours(transfer.part)) ::unlink(transfer.part.path.c_str());
}

// The transfers under way; whatever is still open when the task ends loses its part file.
struct OpenTransfers {
  OpenTransfers() = default;
  OpenTransfers(const OpenTransfers&) = delete;
  OpenTransfers& operator=(const OpenTransfers&) = delete;
  // Runs on destruction of the map's owner, so a lost connection leaves no half-written files of
  // transfers still in the map.
  ~OpenTransfers() {
    for (auto& [id, transfer] : map) discard(transfer);
  }
  std::unordered_map<std::uint64_t, Transfer> map;
};

// Tells waiting senders that no result comes once the task ends, however it ends.
struct CloseOnExit {
  // The pointer may be null, when nobody waits for results.
  ~CloseOnExit() {
    if (confirmations) confirmations->close();
  }
  std::shared_ptr<Confirmations> confirmations;
};

// Does not wait: the outcome of try_send is ignored, so a reply the channel does not take is lost
// and the transfer's handling goes on.
void reply(const base::Sender<proto::Envelope>& outgoing, std::uint64_t id, bool ok, std::string error) {
  proto::Envelope envelope;
  auto* result = envelope.mutable_file_result();
  result->set_id(id);
  result->set_ok(ok);
  result->set_error(std::move(error));
  outgoing.try_send(std::move(envelope));
}

// The receiving side of one connection. start() opens an entry in the map, chunk() appends to it,
// end() takes it out and moves the file into place. receive_task awaits each message before the
// next, so the map needs no lock.
class Receiving {
public:
  Receiving(fs::path dir, base::Sender<proto::Envelope> outgoing, base::Sender<fs::path> received,
           std::shared_ptr<Confirmations> confirmations, std::shared_ptr<ReceiveSlots> slots,
           asio::any_io_executor blocking)
      : dir_(std::move(dir)),
        outgoing_(std::move(outgoing)),
        received_(std::move(received)),
        confirmations_(std::move(confirmations)),
        slots_(std::move(slots)),
        blocking_(std::move(blocking)) {}

  asio::awaitable<void> handle(proto::Envelope& envelope) {
    switch (envelope.msg_case()) {
      case proto::Envelope::kFileStart: start(envelope.file_start()); break;
      case proto::Envelope::kFileChunk:
        chunk(envelope.file_chunk());
        // chunk() has finished writing when it returns and keeps no reference to the data, so the
        // storage can be taken out of the message and reused.
        detail::give_back_chunk_buffer(std::move(*envelope.mutable_file_chunk()->mutable_data()));
        break;
      case proto::Envelope::kFileEnd: co_await end(envelope.file_end().id()); break;
      case proto::Envelope::kFileResult:
        if (confirmations_) confirmations_->deliver(envelope.file_result());
        break;
      default: break;
    }
  }

private:
  void start(const proto::v1::FileStart& message) {
    const auto id = message.id();
    if (auto older = open_.map.find(id); older != open_.map.end()) {
      // Before the new part file is made: both may have the same path.
      discard(older->second);
      // Erasing also gives back the old transfer's place, before the caps below are checked, so a
      // restarted file does not count twice.
      open_.map.erase(older);
    }
    // Each open transfer holds a descriptor until its FileEnd: a phone must not take them all.
    if (open_.map.size() >= slots_->per_connection()) {
      reply(outgoing_, id, false,
            trf("слишком много файлов принимается сразу: не больше {} с одного телефона", slots_->per_connection()));
      return;
    }
    if (!slots_->take()) {
      reply(outgoing_, id, false,
            std::string(tr("слишком много файлов принимается сразу со всех телефонов; повторите позже")));
      return;
    }
    // Owns the place just taken: each return below gives it back, and on success it moves into the
    // transfer.
    Slot slot(slots_);
    // The name comes from the phone and becomes part of a path, so it is reduced to a plain file
    // name first.
    std::string name = safe_file_name(message.name());
    // A failure here needs no handling of its own: if the directory is missing, create_part fails
    // to open it and that error is reported.
    std::error_code ignored;
    fs::create_directories(dir_, ignored);
    auto part = create_part(dir_, name, id);
    if (!part) {
      reply(outgoing_, id, false, trf("нельзя записать в {}: {}", dir_.string(), part.error().message()));
      return;
    }
    TQ_INFO(log, "receiving a file", base::log::kv("name", name), base::log::kv("size", message.size()));
    open_.map.emplace(id, Transfer{std::move(slot), std::move(*part), std::move(name), message.size(), 0});
  }

  void chunk(const proto::v1::FileChunk& message) {
    const auto found = open_.map.find(message.id());
    // A chunk without an open transfer is dropped without a reply; after a refusal, the rest of
    // that file may still be arriving.
    if (found == open_.map.end()) return;
    Transfer& transfer = found->second;
    const std::string& data = message.data();
    // Since `received` is at most `size`, the subtraction cannot wrap, while adding the chunk's
    // length could overflow. With size 10 and 8 received, a chunk of 2 passes and one of 3 is
    // refused.
    if (data.size() > transfer.size - transfer.received) {
      // Copied because the erase below destroys the transfer that the message still needs it from.
      const auto size = transfer.size;
      discard(transfer);
      open_.map.erase(found);
      reply(outgoing_, message.id(), false, trf("файл больше объявленного размера ({} байт)", size));
      return;
    }
    transfer.received += data.size();
    if (const auto error = write_all(transfer.part.file.get(), data)) {
      discard(transfer);
      open_.map.erase(found);
      reply(outgoing_, message.id(), false, trf("ошибка записи: {}", error.message()));
    }
  }

  asio::awaitable<void> end(std::uint64_t id) {
    // Once out of the map the transfer is no longer cleaned up by OpenTransfers, so this method
    // has to see to the part file itself. An unknown id is ignored.
    auto node = open_.map.extract(id);
    if (node.empty()) co_return;
    Transfer transfer = std::move(node.mapped());
    // Each chunk's write succeeded, so the data counts as written whatever close says.
    transfer.part.file.reset();
    // chunk() rejects any excess, so a difference here means that data is missing.
    if (transfer.received != transfer.size) {
      discard(transfer);
      reply(outgoing_, id, false, trf("получено {} из {} байт", transfer.received, transfer.size));
      co_return;
    }
    // The path now leads to something this transfer did not make; it is neither moved nor deleted.
    if (!still_ours(transfer.part)) {
      reply(outgoing_, id, false, std::string(tr("временный файл подменён, файл не сохранён")));
      co_return;
    }
    // Result has to start with something; this placeholder is either replaced by the job's result
    // or left unread because `failure` is set.
    base::Result<fs::path, std::error_code> settled = base::unexpected(std::error_code());
    std::string failure;
    try {
      // Looking for a free name and moving the file can block on the disk, so it runs on the pool.
      // The copies passed in belong to the job.
      settled = co_await base::on_pool(blocking_, settle_job(transfer.part.path, dir_, transfer.name));
      if (!settled) failure = settled.error().message();
    } catch (const std::exception&) {
      failure = "background task failed";
    }
    if (!failure.empty()) {
      discard(transfer);
      reply(outgoing_, id, false, std::move(failure));
      co_return;
    }
    // Success is reported only when the file stands under its final name.
    reply(outgoing_, id, true, {});
    received_.try_send(std::move(*settled));
  }

  fs::path dir_;
  base::Sender<proto::Envelope> outgoing_;
  base::Sender<fs::path> received_;
  std::shared_ptr<Confirmations> confirmations_;
  std::shared_ptr<ReceiveSlots> slots_;
  asio::any_io_executor blocking_;
  OpenTransfers open_;
};

// Stops expecting a result for the id when the sending ends, however it ends.
struct ForgetOnExit {
  // Does no harm after a result has arrived: deliver() has already removed the id, and forgetting
  // an unknown one does nothing.
  ~ForgetOnExit() { confirmations->forget(id); }
  std::shared_ptr<Confirmations> confirmations;
  std::uint64_t id;
};

proto::Envelope file_start(std::uint64_t id, std::string name, std::uint64_t size) {
  proto::Envelope envelope;
  auto* start = envelope.mutable_file_start();
  start->set_id(id);
  start->set_name(std::move(name));
  start->set_size(size);
  return envelope;
}

// The data is moved, so the chunk's buffer travels inside the envelope; the connection's writer
// hands it back after writing the frame.
proto::Envelope file_chunk(std::uint64_t id, std::string data) {
  proto::Envelope envelope;
  auto* chunk = envelope.mutable_file_chunk();
  chunk->set_id(id);
  chunk->set_data(std::move(data));
  return envelope;
}

proto::Envelope file_end(std::uint64_t id) {
  proto::Envelope envelope;
  envelope.mutable_file_end()->set_id(id);
  return envelope;
}

}  // namespace

namespace detail {

namespace {

// Enough for the chunks in flight on a few connections at once: queued for the writer or the
// receiving task, being read and being written.
constexpr std::size_t kKeptBuffers = 8;
// A received chunk's buffer also held its frame's first bytes.
constexpr std::size_t kLargestKept = CHUNK_SIZE + 4096;

// Buffers are taken and handed back on different threads, so the list is touched only under the
// mutex.
struct Kept {
  std::mutex mutex;
  std::vector<std::string> buffers;
};

// Never destroyed: a task still finishing while the process exits may hand one back.
Kept& kept() {
  static auto* kept = new Kept;
  return *kept;
}

}  // namespace

std::string take_chunk_buffer() {
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  // An empty string serves as well: the taker's resize then allocates the storage.
  if (k.buffers.empty()) return {};
  std::string buffer = std::move(k.buffers.back());
  k.buffers.pop_back();
  return buffer;
}

bool chunk_sized(const std::string& buffer) {
  // Capacity counts, not length, as the storage is what gets reused. Too small a buffer would have
  // to grow again, and a much larger one would tie up memory.
  return buffer.capacity() >= CHUNK_SIZE && buffer.capacity() <= kLargestKept;
}

// Taken by value, so a buffer that is not kept is simply freed with the parameter.
void give_back_chunk_buffer(std::string buffer) {
  if (!chunk_sized(buffer)) return;
  auto& k = kept();
  std::lock_guard lock(k.mutex);
  if (k.buffers.size() < kKeptBuffers) k.buffers.push_back(std::move(buffer));
}

}  // namespace detail

// Replaces each control character and each of "*:<>?| and the double quote with one "_", so "a:b?"
// becomes "a_b_". Broken UTF-8 is repaired first, which sequence_len relies on. Slashes pass
// through; safe_file_name has cut them off before.
std::string sanitize_chars(std::string_view name) {
  const std::string valid = base::lossy_utf8(name);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const std::string_view ch = std::string_view(valid).substr(i, sequence_len(valid[i]));
    if (control(ch) || (ch.size() == 1 && std::string_view("\"*:<>?|").find(ch[0]) != std::string_view::npos)) {
      out += '_';
    } else {
      out += ch;
    }
    i += ch.size();
  }
  return out;
}

// Counts characters, not bytes, and expects valid UTF-8.
std::string truncate_chars(std::string_view name, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < name.size() && count < max_chars; ++count) {
    i += sequence_len(name[i]);
  }
  // A sequence broken off at the end of the text would carry `i` past it, hence the limit.
  return std::string(name.substr(0, std::min(i, name.size())));
}

// Turns a name from outside into a single path component. "../x/.a:b " becomes ".a:b " after the
// last slash, ".a_b " after replacing, ".a_b" after trimming and "a_b" without its leading dot.
// The character limit is applied before the byte limit, as both must hold.
std::string safe_file_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::string sanitized = sanitize_chars(name);
  std::string_view trimmed = base::trim(sanitized);
  while (trimmed.starts_with('.')) trimmed.remove_prefix(1);
  std::string safe = cap_bytes(truncate_chars(trimmed, MAX_NAME_CHARS));
  // Names such as ".." or "dir/" have nothing left at this point.
  if (safe.empty()) return "file";
  return safe;
}

// The path is free only at the time of the look; a caller that must not replace a file still needs
// an exclusive create or move.
fs::path unique_path(const fs::path& dir, std::string_view name) { return free_candidate(dir, name, 0).first; }

std::error_code move_no_replace(const fs::path& from, const fs::path& to) {
  // The kernel checks for an existing target and renames in one step, so no file can appear in
  // between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two mean that the flag or the call is not supported. Anything else is a real failure,
  // including the "exists" error that settle acts on.
  if (errno != EINVAL && errno != ENOSYS) return base::last_errno();
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return base::last_errno();
  ::unlink(from.c_str());
  // Once the link exists the file has its new name, so a failure to remove the old one is not
  // reported.
  return {};
}

std::size_t ReceiveSlots::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

// Check and count share one lock, so two connections cannot both get the last place. Every success
// needs exactly one give_back().
bool ReceiveSlots::take() {
  std::lock_guard lock(mutex_);
  if (taken_ >= total_) return false;
  ++taken_;
  return true;
}

void ReceiveSlots::give_back() {
  std::lock_guard lock(mutex_);
  --taken_;
}

std::optional<base::OneshotReceiver<proto::v1::FileResult>> Confirmations::expect(std::uint64_t id,
                                                                                   asio::any_io_executor executor) {
  auto [tx, rx] = base::oneshot<proto::v1::FileResult>(std::move(executor));
  std::lock_guard lock(mutex_);
  // After close() no result can come. The sender is not stored and dies on return, so the caller's
  // wait ends without a value instead of running to its limit.
  if (closed_) return std::move(rx);
  // Nothing returned means the id is in use by another file being sent; the caller picks a new
  // one.
  if (waiting_.contains(id)) return std::nullopt;
  waiting_.emplace(id, std::move(tx));
  return std::move(rx);
}

void Confirmations::forget(std::uint64_t id) {
  // Declared before the lock and so destroyed after it: the sender inside is dropped with the
  // mutex already free. close() does the same with its map.
  decltype(waiting_)::node_type node;
  std::lock_guard lock(mutex_);
  node = waiting_.extract(id);
}

bool Confirmations::deliver(const proto::v1::FileResult& result) {
  decltype(waiting_)::node_type node;
  {
    std::lock_guard lock(mutex_);
    // Taking the entry out makes a second result for the same id count as unknown.
    node = waiting_.extract(result.id());
  }
  if (node.empty()) {
    TQ_DEBUG(log, "file result for no file being sent", base::log::kv("id", result.id()));
    return false;
  }
  // Sent after the mutex is released, so that waking the waiting task does not happen under it.
  return node.mapped().send(result);
}

void Confirmations::close() {
  decltype(waiting_) gone;
  std::lock_guard lock(mutex_);
  // Set under the same lock as the swap, so an expect() comes either before it, and is dropped
  // here, or after it, and sees the flag.
  closed_ = true;
  gone.swap(waiting_);
}

asio::awaitable<void> receive_task(fs::path target_dir, base::Receiver<proto::Envelope> files_in,
                                   base::Sender<proto::Envelope> outgoing, base::Sender<fs::path> received,
                                   std::shared_ptr<Confirmations> confirmations, std::shared_ptr<ReceiveSlots> slots,
                                   asio::any_io_executor blocking) {
  // Copies the pointer before it is moved into the receiver. Declared first, it is destroyed last:
  // the open part files are discarded, then the waiting senders are told.
  CloseOnExit close_on_exit{confirmations};
  Receiving receiver(std::move(target_dir), std::move(outgoing), std::move(received), std::move(confirmations),
                    std::move(slots), std::move(blocking));
  while (auto envelope = co_await files_in.recv()) co_await receiver.handle(*envelope);
}

std::string SendError::display() const {
  return std::visit(base::Overload{
                        [](const Io& e) { return e.error.message(); },
                        [](const BackgroundFailed&) { return std::string("background task failed"); },
                        [](const Disconnected&) { return std::string(tr("телефон отключился")); },
                        [](const Refused& e) { return e.reason; },
                        [](const Unconfirmed&) { return std::string(tr("телефон не подтвердил получение")); },
                    },
                    variant());
}

// Sends one file and returns once the phone has confirmed it, refused it, gone away or let
// `confirm_limit` pass. Several may run at once on one connection, told apart by their random ids.
asio::awaitable<base::Result<void, SendError>> send_file(fs::path path, base::Sender<proto::Envelope> file_out,
                                                         std::shared_ptr<Confirmations> confirmations,
                                                         asio::any_io_executor blocking,
                                                         std::chrono::steady_clock::duration confirm_limit) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) co_return base::unexpected(SendError(SendError::Io{base::last_errno()}));

  base::Result<std::uint64_t, std::error_code> size = std::uint64_t{0};
  try {
    size = co_await base::on_pool(blocking, size_job(file.get()));
  } catch (const std::exception&) {
    co_return base::unexpected(SendError(SendError::BackgroundFailed{}));
  }
  if (!size) co_return base::unexpected(SendError(SendError::Io{size.error()}));

  const auto executor = co_await asio::this_coro::executor;
  std::uint64_t id = random_id();
  // Registered before FileStart goes out, since the phone may refuse the file right away and the
  // result must find its entry. A closed Confirmations also returns a receiver, so the loop ends.
  auto confirmed = confirmations->expect(id, executor);
  while (!confirmed) {
    id = random_id();
    confirmed = confirmations->expect(id, executor);
  }
  ForgetOnExit forget_on_exit{confirmations, id};

  // File names on disk can be any bytes, so the name is repaired to UTF-8 for the message.
  std::string name = base::lossy_utf8(path.filename().string());
  if (name.empty()) name = "file";
  if (!co_await file_out.send(file_start(id, std::move(name), *size))) {
    co_return base::unexpected(SendError(SendError::Disconnected{}));
  }
  std::string buffer = detail::take_chunk_buffer();
  for (;;) {
    // Needed each round: a buffer from the store has a leftover length, and the read below fills
    // at most the current size.
    buffer.resize(CHUNK_SIZE);
    const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      co_return base::unexpected(SendError(SendError::Io{base::last_errno()}));
    }
    if (n == 0) break;
    // Cuts off the leftover bytes behind what was read, as a read may return less than a full
    // chunk.
    buffer.resize(static_cast<std::size_t>(n));
    if (!co_await file_out.send(file_chunk(id, std::move(buffer)))) {
      co_return base::unexpected(SendError(SendError::Disconnected{}));
    }
    // The last buffer left with the envelope, so the next read needs another.
    buffer = detail::take_chunk_buffer();
  }
  // The read that met the end of the file used no data, so its buffer is still here.
  detail::give_back_chunk_buffer(std::move(buffer));
  if (!co_await file_out.send(file_end(id))) co_return base::unexpected(SendError(SendError::Disconnected{}));

  // Starts only after the end message has been handed over, so the time spent queueing the chunks
  // does not count against the limit.
  asio::steady_timer limit(executor, confirm_limit);
  // The first to finish cancels the other; index 1 is the timer.
  auto outcome = co_await (confirmed->recv() || limit.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return base::unexpected(SendError(SendError::Unconfirmed{}));
  const auto& result = std::get<0>(outcome);
  // No value means that the sender was dropped, as close() does when the receiving task ends.
  if (!result) co_return base::unexpected(SendError(SendError::Disconnected{}));
  if (!result->ok()) co_return base::unexpected(SendError(SendError::Refused{result->error()}));
  co_return base::Result<void, SendError>();
}

}  // namespace phone_link::files
