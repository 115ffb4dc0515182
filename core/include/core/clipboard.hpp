#pragma once
// One clipboard text shared by the desktop and every phone that joined. One hub task per
// process: it polls the desktop clipboard, takes phones' updates through per-phone forwarder
// tasks, and keeps echoes out by remembering the last accepted text.
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/control.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace core::clipboard {

namespace asio = boost::asio;

// Texts longer than this, in bytes, are never written, forwarded or remembered.
inline constexpr std::size_t MAX_TEXT = 1'048'576;
inline constexpr std::size_t EVENT_CAPACITY = 32;
// The desktop clipboard tools are killed when they take longer.
inline constexpr std::chrono::seconds TOOL_LIMIT{5};

struct IoError {
  std::string message;
};

// The desktop clipboard. Both operations block; the hub runs them on the blocking pool.
class PcClipboard {
public:
  virtual ~PcClipboard() = default;
  virtual std::optional<std::string> read() = 0;
  virtual base::Result<void, IoError> write(const std::string& text) = 0;
};

// The Wayland clipboard through wl-paste and wl-copy.
class WaylandClipboard final : public PcClipboard {
public:
  std::optional<std::string> read() override;
  base::Result<void, IoError> write(const std::string& text) override;
};

// Each attachment of a phone has a generation of its own, so that the late `Left` of an ended
// attachment does not remove the entry of a newer one under the same key.
struct Joined {
  std::string serial;
  std::uint64_t generation;
  core::control::Sender sender;
};
struct FromPhone {
  std::string serial;
  core::control::ClipboardUpdate update;
};
struct Left {
  std::string serial;
  std::uint64_t generation;
};
// The poll timer's tick, sent by the hub's own ticker.
struct Tick {};
using HubEvent = std::variant<Joined, FromPhone, Left, Tick>;

// The hub's handle; copies lead to the same hub. The handle owns the hub task and the phones'
// forwarder tasks: the hub is aborted once every copy is gone, and a forwarder holds a copy
// until its phone has left.
class ClipboardHub {
public:
  ClipboardHub() = default;

  // Waits for room. False when the hub has ended; the event is then dropped.
  asio::awaitable<bool> send(HubEvent event) const;

private:
  struct Handle;
  explicit ClipboardHub(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

  friend ClipboardHub start(std::chrono::milliseconds period, std::shared_ptr<PcClipboard> pc,
                            asio::any_io_executor executor, asio::any_io_executor blocking);
  friend asio::awaitable<void> attach(const ClipboardHub& hub, std::string_view serial, core::control::Sender sender,
                                      core::control::ClipboardReceiver incoming);

  std::shared_ptr<Handle> handle_;
};

// Spawns the hub task; `blocking` runs the desktop clipboard calls.
ClipboardHub start(std::chrono::milliseconds period, std::shared_ptr<PcClipboard> pc, asio::any_io_executor executor,
                   asio::any_io_executor blocking);
ClipboardHub start(std::chrono::milliseconds period, std::shared_ptr<PcClipboard> pc, base::Runtime& runtime);

// Announces a phone and spawns its forwarder, which the hub owns.
asio::awaitable<void> attach(const ClipboardHub& hub, std::string_view serial, core::control::Sender sender,
                             core::control::ClipboardReceiver incoming);

asio::awaitable<void> forward_phone(ClipboardHub hub, std::string serial, std::uint64_t generation,
                                   core::control::ClipboardReceiver incoming);

// Accepts a text of 1 byte to MAX_TEXT bytes that differs from `last`, and stores it there.
bool remember(std::optional<std::string>& last, std::string_view text);

// The message the hub sends to a phone, with the hash computed afresh.
core::control::Envelope update_message(std::string_view text);

std::optional<std::string> read_pc();
base::Result<void, IoError> write_pc(const std::string& text);

}  // namespace core::clipboard
