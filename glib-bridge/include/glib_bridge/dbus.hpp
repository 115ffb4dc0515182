#pragma once
// The message bus and D-Bus method calls as awaitables.
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <giomm/dbusconnection.h>

#include <chrono>
#include <string>

namespace glib_bridge {

using CallResult = base::Result<Glib::VariantContainerBase, std::string>;
using BusResult = base::Result<Glib::RefPtr<Gio::DBus::Connection>, std::string>;

// GIO's shared connection to the bus of `type`, or the error's text, without blocking while it
// connects. It arrives on the calling thread's thread-default main context and the awaiting
// coroutine resumes on its own executor; the wait ends only with the bus's answer.
boost::asio::awaitable<BusResult> get_bus(Gio::DBus::BusType type);

// Calls `method` and gives back its reply, or the error's text. The reply arrives on the calling
// thread's thread-default main context (the main context on a runtime thread) and the awaiting
// coroutine resumes on its own executor. Cancelling the wait cancels the call.
boost::asio::awaitable<CallResult> call(Glib::RefPtr<Gio::DBus::Connection> connection, Glib::ustring bus_name,
                                        Glib::ustring object_path, Glib::ustring interface, Glib::ustring method,
                                        Glib::VariantContainerBase parameters, std::chrono::milliseconds timeout);

}  // namespace glib_bridge
