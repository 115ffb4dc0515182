// D-Bus calls awaited by coroutines, against a private dbus-daemon.
#include "glib_bridge/dbus.hpp"
#include "glib_bridge/executor.hpp"
#include "main_loop.hpp"
#include "test_support/processes.hpp"

#include "base/runtime.hpp"
#include "base/task.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <giomm/dbusintrospection.h>
#include <giomm/dbusmethodinvocation.h>
#include <giomm/init.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

namespace asio = boost::asio;
using glib_bridge::testing::run_main;
using namespace std::chrono_literals;

std::thread::id here() { return std::this_thread::get_id(); }

// Calls go over a connection to a private bus, so no test needs the user's session. The bus is
// declared before the connection because its address is needed to connect, and it therefore also
// outlives the connection.
class DbusCall : public ::testing::Test {
protected:
  // Has to be suite-wide: the connection is a member initialiser and is made before a per-test
  // SetUp would run, while giomm must be initialised before its types are used.
  static void SetUpTestSuite() { Gio::init(); }

  test_support::SessionBus bus;
  // Connecting blocks, which is fine before the loop runs. The message bus flag makes GLib
  // register with the daemon, which gives the connection the unique name used as a destination in
  // the abort test.
  Glib::RefPtr<Gio::DBus::Connection> connection = Gio::DBus::Connection::create_for_address_sync(
      bus.address(), Gio::DBus::ConnectionFlags::AUTHENTICATION_CLIENT | Gio::DBus::ConnectionFlags::MESSAGE_BUS_CONNECTION);
  base::Runtime rt{2};
  glib_bridge::MainContext main;
  std::thread::id gtk_thread = here();
};

// Runs three calls from both sides, six in all. The caller coroutine is spawned on the side under
// test, while the outer one always waits on the main thread and inspects the result there.
TEST_F(DbusCall, RepliesAndErrorsReachTheCallerOnItsOwnThread) {
  struct Case {
    const char* name;
    const char* destination;
    const char* method;
    const char* error;  // part of the error text; null when a reply is expected
  };
  const Case cases[] = {
      {"GetId", "org.freedesktop.DBus", "GetId", nullptr},
      {"a missing method", "org.freedesktop.DBus", "NoSuchMethod", "org.freedesktop.DBus.Error.UnknownMethod"},
      {"a name nobody owns", "org.example.Nobody", "Ping", "org.freedesktop.DBus.Error.ServiceUnknown"},
  };
  for (const bool from_runtime : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (from_runtime ? " from the runtime" : " from the main thread"));
      // Kept in a named variable because the coroutine reads the captures through the closure,
      // which must live until run_main returns.
      auto caller = [&]() -> asio::awaitable<glib_bridge::CallResult> {
        auto reply = co_await glib_bridge::call(connection, c.destination, "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", c.method, Glib::VariantContainerBase(), 10s);
        // A runtime coroutine may move between workers, but never onto the main thread.
        EXPECT_EQ(here() == gtk_thread, !from_runtime);
        co_return reply;
      };
      run_main(main, [&]() -> asio::awaitable<void> {
        auto task = base::Task<glib_bridge::CallResult>::spawn(from_runtime ? rt.executor() : main.get_executor(), caller());
        auto reply = co_await task.wait();
        // Two layers are unpacked: the outer optional is empty if the task gave no result, and the
        // inner value holds either the reply or the error text.
        CO_ASSERT(reply.has_value());
        if (!c.error) {
          CO_ASSERT(reply->has_value());
          // A D-Bus reply body is a tuple, so the string is its first child. The cast throws if
          // the type differs, and run_main reports that as a failure.
          auto id = Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>((*reply)->get_child(0)).get();
          // A bus id is 128 bits written as 32 hexadecimal digits.
          EXPECT_EQ(id.size(), 32u) << id;
        } else {
          CO_ASSERT(!reply->has_value());
          EXPECT_NE(reply->error().find(c.error), std::string::npos) << reply->error();
        }
      }());
    }
  }
}

TEST_F(DbusCall, TheBusArrivesOnTheCallersThreadOrItsErrorSaysWhy) {
  // Where nothing listens: the session bus is the private daemon, the system bus is nowhere.
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnquill-test-bus", TRUE);
  run_main(main, [&]() -> asio::awaitable<void> {
    auto session = co_await glib_bridge::get_bus(Gio::DBus::BusType::SESSION);
    EXPECT_EQ(here(), gtk_thread);
    CO_ASSERT(session.has_value());
    // Takes the connection as a parameter so that one coroutine can question both buses. An error
    // text is returned in place of the id, which makes it visible in a failed comparison.
    auto id = [](const Glib::RefPtr<Gio::DBus::Connection>& c) -> asio::awaitable<std::string> {
      auto reply = co_await glib_bridge::call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "GetId", Glib::VariantContainerBase(), 10s);
      if (!reply) co_return reply.error();
      co_return Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(reply->get_child(0)).get().raw();
    };
    // Equal ids show that the session lookup reached the private daemon, although the two
    // connections were opened separately.
    EXPECT_EQ(co_await id(*session), co_await id(connection));

    auto system = co_await glib_bridge::get_bus(Gio::DBus::BusType::SYSTEM);
    EXPECT_EQ(here(), gtk_thread);
    CO_ASSERT(!system.has_value());
    EXPECT_NE(system.error().find("No such file or directory"), std::string::npos) << system.error();
  }());
}

// The interface and method names here must match the lookup, the registration and the call below,
// or the call would get an error reply instead of staying open.
constexpr const char* kSilentXml = R"(<node>
  <interface name="org.example.Silent"><method name="Wait"/></interface>
</node>)";

TEST_F(DbusCall, AbortingTheWaitCancelsTheCall) {
  // A peer on the same bus that never answers.
  Glib::RefPtr<Gio::DBus::MethodInvocation> held;
  // Storing the invocation without answering keeps the call pending. GLib delivers it through the
  // main context, so held is written on the test's thread while run_main iterates.
  Gio::DBus::InterfaceVTable vtable([&](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&,
                                        const Glib::ustring&, const Glib::ustring&, const Glib::ustring&,
                                        const Glib::VariantContainerBase&,
                                        const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation) { held = invocation; });
  auto info = Gio::DBus::NodeInfo::create_for_xml(kSilentXml)->lookup_interface("org.example.Silent");
  // The vtable is used for as long as the object is registered, so the registration is removed by
  // this id before the locals go out of scope.
  const auto id = connection->register_object("/silent", info, vtable);

  auto ended = std::make_shared<bool>(false);
  auto waiter = [&]() -> asio::awaitable<void> {
    // Shows that the abort really tore down the waiting frame, not merely that wait() returned.
    struct Guard {
      std::shared_ptr<bool> ended;
      ~Guard() { *ended = true; }
    } guard{ended};
    // Far longer than the test's own limit: only the cancellation ends this wait in time.
    co_await glib_bridge::call(connection, connection->get_unique_name(), "/silent", "org.example.Silent", "Wait",
                               Glib::VariantContainerBase(), 3600s);
    ADD_FAILURE() << "the call ended without being cancelled";
  };
  run_main(main, [&]() -> asio::awaitable<void> {
    // The loop below holds the abort back until the peer has received the call, so a call in
    // flight is cancelled and not one that was still to be sent.
    auto task = base::Task<void>::spawn(main.get_executor(), waiter());
    while (!held) co_await asio::post(main.get_executor(), asio::use_awaitable);
    task.abort();
    EXPECT_EQ(co_await task.wait(), std::nullopt);
    EXPECT_TRUE(*ended);
  }());
  // Answers the held invocation after its caller has gone, so that it is completed before the
  // object is unregistered.
  held->return_value(Glib::VariantContainerBase());
  connection->unregister_object(id);
}

}  // namespace
