#include "core/control.hpp"

#include "base/overload.hpp"
#include "core/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <limits>
#include <unistd.h>

namespace core::control {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

// The queue is unbounded: a send never waits, whoever sends.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

TaskResult or_closed(std::optional<TaskResult> r) {
  if (!r) return base::unexpected(Error(Error::Closed{}));
  return std::move(*r);
}

// Shuts the sending direction down however the writer ends, so the server sees its input end.
struct ShutdownOnExit {
  tcp::socket& socket;
  ~ShutdownOnExit() {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }
};

// Marks the end of the incoming queue however the reader ends, aborted included.
struct EndOnExit {
  ClipboardReceiver::Queue& queue;
  ~EndOnExit() { queue.end(); }
};

}  // namespace

std::string Error::display() const {
  return std::visit(base::Overload{
                        [](const Io& e) { return fmt::format("i/o: {}", e.error.message()); },
                        [](const Proto& e) { return fmt::format("protocol: {}", e.error.display()); },
                        [](const Closed&) -> std::string { return "connection to server closed"; },
                    },
                    variant());
}

std::vector<std::string> Error::causes() const {
  return std::visit(base::Overload{
                        [](const Io& e) { return std::vector<std::string>{e.error.message()}; },
                        [](const Proto& e) {
                          std::vector<std::string> out{e.error.display()};
                          for (auto& c : e.error.causes()) out.push_back(std::move(c));
                          return out;
                        },
                        [](const Closed&) { return std::vector<std::string>{}; },
                    },
                    variant());
}

Sender::Sender(std::shared_ptr<Channel> channel) : handle_(std::make_shared<Handle>(std::move(channel))) {}
Sender::Sender(const Sender& other) = default;
Sender& Sender::operator=(const Sender& other) = default;
Sender& Sender::operator=(Sender&&) noexcept = default;
Sender::~Sender() = default;

Sender::Handle::~Handle() {
  if (core::running(channel->get_executor())) channel->try_send(asio::error::eof, Envelope{});
}

bool Sender::send(Envelope envelope) const {
  return handle_ && handle_->channel->try_send(boost::system::error_code{}, std::move(envelope));
}

void ClipboardReceiver::Queue::end() {
  ended.store(true);
  if (core::running(channel.get_executor())) channel.try_send(asio::error::eof, ClipboardUpdate{});
}

ClipboardReceiver& ClipboardReceiver::operator=(ClipboardReceiver&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->channel.close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ClipboardReceiver::~ClipboardReceiver() {
  if (queue_) queue_->channel.close();
}

asio::awaitable<std::optional<ClipboardUpdate>> ClipboardReceiver::receive() {
  if (!queue_) co_return std::nullopt;
  auto queue = queue_;
  while (true) {
    std::optional<std::optional<ClipboardUpdate>> taken;
    queue->channel.try_receive([&](boost::system::error_code ec, ClipboardUpdate update) {
      taken.emplace(ec ? std::nullopt : std::optional<ClipboardUpdate>(std::move(update)));
    });
    if (taken) co_return std::move(*taken);
    if (queue->ended.load()) co_return std::nullopt;
    auto [ec, update] = co_await queue->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || ec == asio::experimental::error::channel_closed) co_return std::nullopt;
    if (!ec) co_return std::move(update);
    // Cancelled: let the caller's coroutine see it at its next wait.
    co_return std::nullopt;
  }
}

asio::awaitable<TaskResult> Control::closed(const ControlTasks& tasks) {
  auto first = co_await (tasks.reader.wait() || tasks.writer.wait());
  if (first.index() == 0) co_return or_closed(std::get<0>(std::move(first)));
  co_return or_closed(std::get<1>(std::move(first)));
}

asio::awaitable<TaskResult> read_loop(tcp::socket socket, std::shared_ptr<ClipboardReceiver::Queue> incoming) {
  EndOnExit end{*incoming};
  while (true) {
    auto frame = co_await proto::read_frame(socket);
    if (!frame) co_return base::unexpected(Error(Error::Proto{std::move(frame).error()}));
    if (!*frame) co_return base::unexpected(Error(Error::Closed{}));
    auto& envelope = **frame;
    if (!envelope.has_clipboard_update()) continue;
    // Waits for room: a slow consumer holds the reader back. A released receiver closed the
    // queue, and the update is dropped.
    co_await incoming->channel.async_send(boost::system::error_code{}, std::move(*envelope.mutable_clipboard_update()),
                                          asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<TaskResult> write_loop(tcp::socket socket, std::shared_ptr<Sender::Channel> outgoing) {
  ShutdownOnExit shutdown{socket};
  struct CloseOnExit {
    Sender::Channel& channel;
    ~CloseOnExit() { channel.close(); }
  } close_queue{*outgoing};
  while (true) {
    auto [ec, envelope] = co_await outgoing->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return TaskResult{};
    if (ec) co_return base::unexpected(Error(Error::Closed{}));
    if (auto written = co_await proto::write_frame(socket, envelope); !written) {
      co_return base::unexpected(Error(Error::Proto{std::move(written).error()}));
    }
  }
}

asio::awaitable<base::Result<Control, Error>> connect(std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket reading(executor);
  auto [ec] = co_await reading.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                             asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::unexpected(Error(Error::Io{ec}));
  // Two descriptors of one connection, so reader and writer never share a socket object.
  const int fd = ::dup(reading.native_handle());
  if (fd < 0) co_return base::unexpected(Error(Error::Io{boost::system::error_code(errno, boost::system::system_category())}));
  tcp::socket writing(executor);
  writing.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return base::unexpected(Error(Error::Io{ec}));
  }

  auto incoming = std::make_shared<ClipboardReceiver::Queue>(executor);
  auto outgoing = std::make_shared<Sender::Channel>(executor, kUnbounded);
  Control control;
  control.tasks.reader = core::Task<TaskResult>::spawn(executor, read_loop(std::move(reading), incoming));
  control.tasks.writer = core::Task<TaskResult>::spawn(executor, write_loop(std::move(writing), outgoing));
  control.outgoing = Sender(outgoing);
  control.incoming = ClipboardReceiver(incoming);
  co_return std::move(control);
}

}  // namespace core::control
