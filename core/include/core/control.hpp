#pragma once
// The control connection to the phone-side server: one reader task that takes frames off the
// socket and passes clipboard updates on, one writer task that is the only one writing to it.
// Everybody else sends by putting an Envelope on the unbounded outgoing queue.
#include "base/channel.hpp"
#include "base/module_error.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "proto/frame.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace core::control {

namespace asio = boost::asio;
using proto::Envelope;
using ClipboardUpdate = proto::v1::ClipboardUpdate;

inline constexpr std::size_t INCOMING_CAPACITY = 16;

struct ErrorKinds {
  struct Io {
    boost::system::error_code error;
  };
  struct Proto {
    proto::FrameError error;
  };
  struct Closed {};
  using Variant = std::variant<Io, Proto, Closed>;
};

class Error : public base::ModuleErrorBase<ErrorKinds> {
public:
  using ModuleErrorBase::ModuleErrorBase;

  std::string display() const;
  std::vector<std::string> causes() const;
};

using TaskResult = base::Result<void, Error>;

// The sending side of the outgoing queue; copies are cheap and usable from any thread. The
// writer sees the queue end once every copy is released.
class Sender {
public:
  Sender() = default;
  explicit Sender(base::Sender<Envelope> tx) : tx_(std::move(tx)) {}

  // Never waits. False when the writer has ended; the message is then dropped.
  bool send(Envelope envelope) const { return tx_.try_send(std::move(envelope)); }
  bool valid() const { return tx_.valid(); }

private:
  base::Sender<Envelope> tx_;
};

// The receiving side of the phone's clipboard updates; it ends once the reader has ended and
// every queued update was taken.
class ClipboardReceiver {
public:
  ClipboardReceiver() = default;
  explicit ClipboardReceiver(base::Receiver<ClipboardUpdate> rx) : rx_(std::move(rx)) {}

  // The next update, or nothing once the queue has ended or the wait was cancelled.
  asio::awaitable<std::optional<ClipboardUpdate>> receive();

private:
  base::Receiver<ClipboardUpdate> rx_;
};

// The reader and writer tasks, reader first. Releasing it aborts both.
struct ControlTasks {
  base::Task<TaskResult> reader;
  base::Task<TaskResult> writer;
};

struct Control {
  Sender outgoing;
  ClipboardReceiver incoming;
  ControlTasks tasks;

  // The result of whichever task ended first; an aborted or failed task counts as Closed.
  static asio::awaitable<TaskResult> closed(const ControlTasks& tasks);
};

asio::awaitable<base::Result<Control, Error>> connect(std::uint16_t port);

namespace detail {

// Shuts the sending direction down however the writer ends, so the server sees its input end.
template <class Stream>
struct ShutdownOnExit {
  Stream& stream;
  ~ShutdownOnExit() {
    boost::system::error_code ignored;
    stream.lowest_layer().shutdown(asio::socket_base::shutdown_send, ignored);
  }
};

}  // namespace detail

// The two task bodies, on the two halves of one connection: any stream that proto's frames
// can be read from and written to.
template <class AsyncReadStream>
asio::awaitable<TaskResult> read_loop(AsyncReadStream stream, base::Sender<ClipboardUpdate> incoming) {
  // The queue ends however the reader ends, aborted included: `incoming` goes with the frame.
  while (true) {
    auto frame = co_await proto::read_frame(stream);
    if (!frame) co_return base::unexpected(Error(Error::Proto{std::move(frame).error()}));
    if (!*frame) co_return base::unexpected(Error(Error::Closed{}));
    auto& envelope = **frame;
    if (!envelope.has_clipboard_update()) continue;
    // Waits for room: a slow consumer holds the reader back. Once the receiver is released
    // the update is dropped.
    co_await incoming.send(std::move(*envelope.mutable_clipboard_update()));
  }
}

template <class AsyncWriteStream>
asio::awaitable<TaskResult> write_loop(AsyncWriteStream stream, base::Receiver<Envelope> outgoing) {
  detail::ShutdownOnExit<AsyncWriteStream> shutdown{stream};
  while (auto envelope = co_await outgoing.recv()) {
    if (auto written = co_await proto::write_frame(stream, *envelope); !written) {
      co_return base::unexpected(Error(Error::Proto{std::move(written).error()}));
    }
  }
  co_return TaskResult{};
}

}  // namespace core::control
