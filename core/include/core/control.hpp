#pragma once
// The control connection to the phone-side server: one reader task that takes frames off the
// socket and passes clipboard updates on, one writer task that is the only one writing to it.
// Everybody else sends by putting an Envelope on the unbounded outgoing queue.
#include "base/module_error.hpp"
#include "base/result.hpp"
#include "core/task.hpp"
#include "proto/frame.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <atomic>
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

// The sending side of the outgoing queue; copies are cheap and usable from any thread.
class Sender {
public:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Envelope)>;

  Sender() = default;
  explicit Sender(std::shared_ptr<Channel> channel);
  Sender(const Sender& other);
  Sender& operator=(const Sender& other);
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) noexcept;
  ~Sender();

  // Never waits. False when the writer has ended; the message is then dropped.
  bool send(Envelope envelope) const;
  bool valid() const { return handle_ != nullptr; }

private:
  // Counts the copies so that the writer sees the queue end when the last one is released.
  struct Handle {
    explicit Handle(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
    ~Handle();
    std::shared_ptr<Channel> channel;
  };
  std::shared_ptr<Handle> handle_;
};

// The receiving side of the phone's clipboard updates; it ends once the reader has ended and
// every queued update was taken.
class ClipboardReceiver {
public:
  // The queue shared by the reader and the receiver. The reader marks its end with an eof
  // message when there is room, and always with `ended`, so queued updates are still taken.
  struct Queue {
    explicit Queue(const asio::any_io_executor& ex) : channel(ex, INCOMING_CAPACITY) {}
    void end();
    asio::experimental::concurrent_channel<void(boost::system::error_code, ClipboardUpdate)> channel;
    std::atomic<bool> ended{false};
  };

  ClipboardReceiver() = default;
  explicit ClipboardReceiver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  ClipboardReceiver(ClipboardReceiver&&) noexcept = default;
  ClipboardReceiver& operator=(ClipboardReceiver&&) noexcept;
  ~ClipboardReceiver();

  // The next update, or nothing once the queue has ended.
  asio::awaitable<std::optional<ClipboardUpdate>> receive();

private:
  std::shared_ptr<Queue> queue_;
};

// The reader and writer tasks, reader first. Releasing it aborts both.
struct ControlTasks {
  core::Task<TaskResult> reader;
  core::Task<TaskResult> writer;
};

struct Control {
  Sender outgoing;
  ClipboardReceiver incoming;
  ControlTasks tasks;

  // The result of whichever task ended first; an aborted or failed task counts as Closed.
  static asio::awaitable<TaskResult> closed(const ControlTasks& tasks);
};

asio::awaitable<base::Result<Control, Error>> connect(std::uint16_t port);

// The two task bodies, on the two halves of one connection.
asio::awaitable<TaskResult> read_loop(asio::ip::tcp::socket socket, std::shared_ptr<ClipboardReceiver::Queue> incoming);
asio::awaitable<TaskResult> write_loop(asio::ip::tcp::socket socket, std::shared_ptr<Sender::Channel> outgoing);

}  // namespace core::control
