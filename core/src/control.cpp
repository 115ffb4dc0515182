/*
 * Opens the control connection on a loopback port and splits it into a reading and a writing task.
 * `connect` gives each task its own descriptor and links it to the caller through a channel, then
 * returns tasks and channel ends together in a `Control`. `closed` waits for the first of the two
 * tasks to finish, which marks the end of the connection.
 */
#include "core/control.hpp"

#include "base/overload.hpp"
#include "base/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <unistd.h>

namespace core::control {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

// A wait that brings no result is reported as `Closed`, so callers always get a `TaskResult`.
TaskResult or_closed(std::optional<TaskResult> r) {
  if (!r) return base::unexpected(Error(Error::Closed{}));
  return std::move(*r);
}

}  // namespace

std::string Error::display() const {
  return std::visit(base::Overload{
                        [](const Io& e) { return fmt::format("i/o: {}", e.error.message()); },
                        [](const Proto& e) { return fmt::format("protocol: {}", e.error.display()); },
                        [](const Closed&) -> std::string { return "connection to server closed"; },
                    },
                    variant());
}

// For a protocol error its own text comes first and the deeper causes follow in their order.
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

// The caller sees nullopt for a cancelled wait too, so a receive loop simply ends in that case.
asio::awaitable<std::optional<ClipboardUpdate>> ClipboardReceiver::receive() {
  try {
    co_return co_await rx_.recv();
  } catch (const boost::system::system_error&) {
    // Cancelled: let the caller's coroutine see it at its next wait.
    co_return std::nullopt;
  }
}

// The `||` completes with the first wait that doesn't throw and cancels the other. A task that
// ended with an error still counts, as its error is a returned value. Index 0 is the reader, 1 the
// writer.
asio::awaitable<TaskResult> Control::closed(const ControlTasks& tasks) {
  auto first = co_await (tasks.reader.wait() || tasks.writer.wait());
  if (first.index() == 0) co_return or_closed(std::get<0>(std::move(first)));
  co_return or_closed(std::get<1>(std::move(first)));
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
  // Until `assign` succeeds nothing owns `fd`, so the failure path has to close it by hand;
  // afterwards `writing` closes it.
  writing.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return base::unexpected(Error(Error::Io{ec}));
  }

  // Outgoing never waits, whoever sends; incoming holds INCOMING_CAPACITY updates.
  auto [incoming_tx, incoming_rx] = base::channel<ClipboardUpdate>(executor, INCOMING_CAPACITY);
  auto [outgoing_tx, outgoing_rx] = base::channel<Envelope>(executor, base::unbounded);
  Control control;
  // From here on each loop owns its socket. Updates read before the caller starts receiving wait
  // in the incoming channel.
  control.tasks.reader = base::Task<TaskResult>::spawn(executor, read_loop(std::move(reading), std::move(incoming_tx)));
  control.tasks.writer = base::Task<TaskResult>::spawn(executor, write_loop(std::move(writing), std::move(outgoing_rx)));
  control.outgoing = Sender(std::move(outgoing_tx));
  control.incoming = ClipboardReceiver(std::move(incoming_rx));
  co_return std::move(control);
}

}  // namespace core::control
