#pragma once
// File transfer over a phone's link connection: FileStart, FileChunk and FileEnd under one
// 64-bit id, answered by one FileResult from the receiving side.
#include "base/channel.hpp"
#include "base/module_error.hpp"
#include "base/result.hpp"
#include "proto/messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

namespace phone_link::files {

namespace asio = boost::asio;

inline constexpr std::size_t CHUNK_SIZE = 262'144;
inline constexpr std::size_t MAX_NAME_CHARS = 150;
// Keeps the part file's name ("." name "." 64-bit number ".part") within NAME_MAX.
inline constexpr std::size_t MAX_NAME_BYTES = 200;
inline constexpr std::chrono::seconds CONFIRM_LIMIT{60};

// Control characters and "*:<>?| become "_".
std::string sanitize_chars(std::string_view name);
// The first `max_chars` Unicode scalar values of valid UTF-8.
std::string truncate_chars(std::string_view name, std::size_t max_chars);
// A name the phone sent, made safe to create in the target directory: last path component
// only, no control or reserved characters, no leading dots, at most MAX_NAME_CHARS
// characters and MAX_NAME_BYTES bytes (the stem is cut, the extension kept), never empty.
std::string safe_file_name(std::string_view name);
// `dir`/`name` when nothing is there, else the first free `dir`/"stem (n).ext".
std::filesystem::path unique_path(const std::filesystem::path& dir, std::string_view name);
// Renames `from` to `to` unless `to` exists (EEXIST then); the check and the rename are one
// step, so a file that appeared at `to` is never replaced.
std::error_code move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Caps on the files being received at once, each holding an open part file until its FileEnd:
// `per_connection` on one phone's connection, `total` on all connections together.
class ReceiveSlots {
public:
  ReceiveSlots(std::size_t total, std::size_t per_connection) : total_(total), per_connection_(per_connection) {}
  std::size_t per_connection() const { return per_connection_; }
  std::size_t taken() const;
  // One place of the total; false when none is left. Each place taken is given back once.
  bool take();
  void give_back();

private:
  const std::size_t total_;
  const std::size_t per_connection_;
  mutable std::mutex mutex_;
  std::size_t taken_ = 0;
};

// One per connection, shared by its receive_task and its senders: the phone's FileResults for
// files this computer sent arrive among the file messages that receive_task reads, and reach
// the sender waiting for that id through here.
class Confirmations {
public:
  // Registers `id` before its FileStart goes out; nothing when `id` is awaited already. The
  // receiver yields the phone's FileResult, or nothing once the connection has ended (also
  // when it had ended already).
  std::optional<base::OneshotReceiver<proto::v1::FileResult>> expect(std::uint64_t id,
                                                                      asio::any_io_executor executor);
  void forget(std::uint64_t id);
  // Hands the result to the sender expecting its id; false when none does.
  bool deliver(const proto::v1::FileResult& result);
  // The connection ended: every sender waiting now or later learns that no result comes.
  void close();

private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<std::uint64_t, base::OneshotSender<proto::v1::FileResult>> waiting_;
};

// Reads the connection's file messages until `files_in` ends: saves each complete file in
// `target_dir` (first as a hidden part file), answers every transfer with a FileResult on
// `outgoing`, sends each saved file's path on `received`, and passes FileResults for sent
// files to `confirmations`. A FileStart beyond the caps of `slots` is refused at once.
// Renames and other blocking file system work run on `blocking`.
asio::awaitable<void> receive_task(std::filesystem::path target_dir, base::Receiver<proto::Envelope> files_in,
                                   base::Sender<proto::Envelope> outgoing,
                                   base::Sender<std::filesystem::path> received,
                                   std::shared_ptr<Confirmations> confirmations, std::shared_ptr<ReceiveSlots> slots,
                                   asio::any_io_executor blocking);

struct SendErrorKinds {
  // The file could not be opened, sized or read.
  struct Io {
    std::error_code error;
  };
  struct BackgroundFailed {};
  // The connection's writer is gone, or the connection ended before the phone answered.
  struct Disconnected {};
  // The phone answered with ok false; its own text.
  struct Refused {
    std::string reason;
  };
  // No answer within the limit after FileEnd.
  struct Unconfirmed {};
  using Variant = std::variant<Io, BackgroundFailed, Disconnected, Refused, Unconfirmed>;
};

class SendError : public base::ModuleErrorBase<SendErrorKinds> {
public:
  using ModuleErrorBase::ModuleErrorBase;

  // The text the user sees, in the current interface language.
  std::string display() const;
  std::vector<std::string> causes() const { return {}; }
};

// Sends the file at `path` in CHUNK_SIZE chunks on `file_out` (waiting for room) and succeeds
// once the phone confirms it with FileResult ok within `confirm_limit` after FileEnd.
asio::awaitable<base::Result<void, SendError>> send_file(std::filesystem::path path,
                                                         base::Sender<proto::Envelope> file_out,
                                                         std::shared_ptr<Confirmations> confirmations,
                                                         asio::any_io_executor blocking,
                                                         std::chrono::steady_clock::duration confirm_limit = CONFIRM_LIMIT);

}  // namespace phone_link::files
