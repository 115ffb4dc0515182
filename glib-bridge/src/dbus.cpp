/*
 * Turns GIO's callback-style bus lookup and method call into Asio awaitables. Each public
 * coroutine hands its completion handler to an initiation object, which starts the GIO operation
 * and keeps the handler in shared storage until GIO reports back. The GIO callback then collects
 * the result and posts the handler to its own executor. GIO failures travel as text inside the
 * result, while a cancelled call completes with an error code instead.
 */
#include "glib_bridge/dbus.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace glib_bridge {

namespace asio = boost::asio;

namespace {

// Keeps the handler together with the cancellable of its call, so both live until the completion
// has run.
template <class Handler>
struct PendingCall {
  PendingCall(Handler h) : handler(std::move(h)), cancellable(Gio::Cancellable::create()) {}
  Handler handler;
  Glib::RefPtr<Gio::Cancellable> cancellable;
};

struct StartCall {
  template <class Handler>
  void operator()(Handler handler, const Glib::RefPtr<Gio::DBus::Connection>& connection, const Glib::ustring& bus_name,
                  const Glib::ustring& object_path, const Glib::ustring& interface, const Glib::ustring& method,
                  const Glib::VariantContainerBase& parameters, std::chrono::milliseconds timeout) const {
    // Shared: sigc slots copy what they hold.
    auto pending = std::make_shared<PendingCall<Handler>>(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(pending->handler);
    if (slot.is_connected()) {
      // Only asks GIO to cancel; the coroutine is still resumed through `done`, so the handler is
      // completed from one place. The slot holds just the cancellable and so does not keep the
      // handler alive.
      slot.assign([cancellable = pending->cancellable](asio::cancellation_type) { cancellable->cancel(); });
    }
    // Holding `connection` keeps it alive for call_finish().
    auto done = [pending, connection](Glib::RefPtr<Gio::AsyncResult>& result) {
      boost::system::error_code ec;
      CallResult reply;
      try {
        reply = connection->call_finish(result);
      } catch (const Glib::Error& e) {
        // After a cancel request, an error of whatever kind counts as the abort; without one, a
        // timeout or a remote error becomes the reply's text. A reply that call_finish() returns
        // normally is delivered even then.
        if (pending->cancellable->is_cancelled()) {
          ec = asio::error::operation_aborted;
        } else {
          reply = base::unexpected(std::string(e.what()));
        }
      }
      auto slot = asio::get_associated_cancellation_slot(pending->handler);
      // The slot belongs to the coroutine, which may use it for its next wait; a later
      // cancellation must not reach this finished call.
      if (slot.is_connected()) slot.clear();
      // Posted, not called: the handler must not run inside GIO's callback.
      auto ex = asio::get_associated_executor(pending->handler);
      asio::post(ex, [pending, ec, reply = std::move(reply)]() mutable { std::move(pending->handler)(ec, std::move(reply)); });
    };
    // GIO takes the timeout as an int in milliseconds, so 1500ms is passed as 1500.
    connection->call(object_path, interface, method, parameters, done, pending->cancellable, bus_name,
                     static_cast<int>(timeout.count()));
  }
};

struct StartGetBus {
  template <class Handler>
  void operator()(Handler handler, Gio::DBus::BusType type) const {
    // Shared: sigc slots copy what they hold.
    auto pending = std::make_shared<Handler>(std::move(handler));
    // No cancellable or slot is involved, which is why this wait ends only when GIO answers.
    Gio::DBus::Connection::get(type, [pending](Glib::RefPtr<Gio::AsyncResult>& result) {
      BusResult bus;
      try {
        bus = Gio::DBus::Connection::get_finish(result);
      } catch (const Glib::Error& e) {
        bus = base::unexpected(std::string(e.what()));
      }
      // Posted, not called: the handler must not run inside GIO's callback.
      auto ex = asio::get_associated_executor(*pending);
      asio::post(ex, [pending, bus = std::move(bus)]() mutable { std::move(*pending)(std::move(bus)); });
    });
  }
};

}  // namespace

asio::awaitable<BusResult> get_bus(Gio::DBus::BusType type) {
  // The signature carries no error code, so a failed lookup comes back as a value and is not
  // thrown.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(BusResult)>(StartGetBus{},
                                                                                          asio::use_awaitable, type);
}

asio::awaitable<CallResult> call(Glib::RefPtr<Gio::DBus::Connection> connection, Glib::ustring bus_name,
                                 Glib::ustring object_path, Glib::ustring interface, Glib::ustring method,
                                 Glib::VariantContainerBase parameters, std::chrono::milliseconds timeout) {
  // The leading error code makes use_awaitable throw boost::system::system_error on an abort;
  // other failures stay in the CallResult. The arguments are taken by value because the body
  // starts only when awaited, by which time a caller's temporaries could be gone.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code, CallResult)>(
      StartCall{}, asio::use_awaitable, connection, bus_name, object_path, interface, method, parameters, timeout);
}

}  // namespace glib_bridge
