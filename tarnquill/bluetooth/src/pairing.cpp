/*
 * Runs a pairing attempt as coroutines on the GTK thread: start reaches the system bus, sets up
 * the adapter, exports an agent object and registers it with BlueZ, then open starts the time
 * limit. From there BlueZ drives the attempt through agent calls and property signals, and a
 * Paired signal for the confirmed device leads through trust to success. A result is reported
 * through finish alone, which clears the events, marks the attempt as ended by doing so, and has
 * release undo the setup. A coroutine can wake after that, so it has to check ended() before it
 * goes on.
 */
#include "bluetooth/pairing.hpp"

#include "base/log.hpp"
#include "config/i18n.hpp"
#include "glib_bridge/dbus.hpp"
#include "glib_bridge/executor.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <giomm/dbusconnection.h>
#include <giomm/dbusintrospection.h>
#include <giomm/dbusmethodinvocation.h>
#include <giomm/dbuswatchname.h>
#include <glibmm/main.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

namespace tarnquill::bluetooth {

namespace {

namespace asio = boost::asio;
using config::i18n::tr;
using config::i18n::trf;
using base::log::kv;

base::log::Target& logger() { return base::log::target("tarnquill::bluetooth"); }

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kAgentManager = "org.bluez.AgentManager1";
// BlueZ's agent interface has exactly one way to refuse.
constexpr const char* kRejected = "org.bluez.Error.Rejected";
// In seconds, and as long as the default Options::limit.
constexpr std::uint32_t kDiscoverableTimeout = 180;

// GDBus checks incoming calls against these signatures and refuses a call with other argument
// types itself, so handle_agent_call can read the arguments by position.
constexpr const char* kAgentXml = R"(<node>
  <interface name="org.bluez.Agent1">
    <method name="Release"/>
    <method name="RequestPinCode"><arg type="o" direction="in"/><arg type="s" direction="out"/></method>
    <method name="DisplayPinCode"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="RequestPasskey"><arg type="o" direction="in"/><arg type="u" direction="out"/></method>
    <method name="DisplayPasskey">
      <arg type="o" direction="in"/><arg type="u" direction="in"/><arg type="q" direction="in"/>
    </method>
    <method name="RequestConfirmation"><arg type="o" direction="in"/><arg type="u" direction="in"/></method>
    <method name="RequestAuthorization"><arg type="o" direction="in"/></method>
    <method name="AuthorizeService"><arg type="o" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Cancel"/>
  </interface>
</node>)";

// g_variant_new returns a floating reference. Sinking it makes it an owned one, and false tells
// the wrapper to take that one over instead of adding another.
Glib::VariantContainerBase tuple(GVariant* floating) {
  return Glib::VariantContainerBase(g_variant_ref_sink(floating), false);
}

// The parameters of a Properties.Set.
Glib::VariantContainerBase property_value(const char* interface, const char* property, GVariant* value) {
  // The v in the format consumes a floating value, so callers pass a fresh one and must not
  // release it.
  return tuple(g_variant_new("(ssv)", interface, property, value));
}

// A call to BlueZ whose reply nobody waits for. Sent at once, also after the loop ended, so that
// a flush of the bus gets it out.
void send(const Glib::RefPtr<Gio::DBus::Connection>& bus, const std::string& path, const char* interface,
          const char* method, const Glib::VariantContainerBase& parameters, std::chrono::milliseconds timeout) {
  // The lambda holds bus so that the connection lives until the reply. call_finish throws on an
  // error reply, and the catch keeps that from leaving the callback.
  bus->call(
      path, interface, method, parameters,
      [bus](Glib::RefPtr<Gio::AsyncResult>& async) {
        try {
          bus->call_finish(async);
        } catch (const Glib::Error&) {
        }
      },
      kBluez, static_cast<int>(timeout.count()));
}

// The string inside a "(v)" reply, when it holds one.
std::optional<std::string> reply_string(const Glib::VariantContainerBase& reply) {
  // Both getters return a new reference, so both are released below. The string is copied into
  // text first, as it points into inner.
  GVariant* outer = g_variant_get_child_value(const_cast<GVariant*>(reply.gobj()), 0);
  GVariant* inner = g_variant_get_variant(outer);
  std::optional<std::string> text;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(outer);
  return text;
}

// Uniform over 0..999999, from the secure source.
std::uint32_t draw_six_digits() {
  // 2^32 is 4294967296, which is 967296 above this multiple, so a plain modulo would favour the
  // results below 967296. Draws from the limit upwards are thrown away, about one in 4440, and the
  // loop draws again.
  constexpr std::uint32_t kBelow = 4294000000U;  // the largest multiple of 10^6 that fits
  for (;;) {
    std::uint32_t value = 0;
    // Without a working secure source there is nothing safe to fall back to.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) std::abort();
    if (value < kBelow) return value % 1000000U;
  }
}

// The adapter as it was before the attempt changed it, so that release can put it back. An empty
// optional means the reply did not hold that property.
struct Adapter {
  std::string path;
  std::optional<std::string> alias;
  std::optional<bool> pairable;
  std::optional<bool> discoverable;
};

// The first adapter in reply order of a GetManagedObjects reply.
std::optional<Adapter> first_adapter(const Glib::VariantContainerBase& reply) {
  GVariant* objects = g_variant_get_child_value(const_cast<GVariant*>(reply.gobj()), 0);
  std::optional<Adapter> found;
  GVariantIter it;
  g_variant_iter_init(&it, objects);
  const char* path = nullptr;
  GVariant* interfaces = nullptr;
  // The & borrows path from the reply, while the @ hands over a reference to interfaces that the
  // loop must release. Testing found first ends the loop before another reference is taken.
  while (!found && g_variant_iter_next(&it, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    if (GVariant* props = g_variant_lookup_value(interfaces, kAdapter, G_VARIANT_TYPE("a{sv}"))) {
      Adapter a{path, {}, {}, {}};
      const char* alias = nullptr;
      gboolean flag = FALSE;
      // A property that is missing or of another type leaves its optional empty. alias points into
      // props, so it is copied before props is released.
      if (g_variant_lookup(props, "Alias", "&s", &alias)) a.alias = alias;
      if (g_variant_lookup(props, "Pairable", "b", &flag)) a.pairable = flag;
      if (g_variant_lookup(props, "Discoverable", "b", &flag)) a.discoverable = flag;
      g_variant_unref(props);
      found = std::move(a);
    }
    g_variant_unref(interfaces);
  }
  g_variant_unref(objects);
  return found;
}

// Also reads plain strings, such as the code of DisplayPinCode: g_variant_get_string accepts both
// types.
std::string object_path_arg(const Glib::VariantContainerBase& parameters, gsize index) {
  GVariant* child = g_variant_get_child_value(const_cast<GVariant*>(parameters.gobj()), index);
  std::string text = g_variant_get_string(child, nullptr);
  g_variant_unref(child);
  return text;
}

std::uint32_t uint_arg(const Glib::VariantContainerBase& parameters, gsize index) {
  GVariant* child = g_variant_get_child_value(const_cast<GVariant*>(parameters.gobj()), index);
  const std::uint32_t value = g_variant_get_uint32(child);
  g_variant_unref(child);
  return value;
}

}  // namespace

// 42 becomes "000042". The width is a minimum, so a value above 999999 would keep all its digits.
std::string six_digits(std::uint32_t value) { return fmt::format("{:06}", value); }

// The state of one attempt. Its owner (the PairingSession) and the coroutines waiting for BlueZ
// hold it; the agent object, the signal subscription and the timer reach it only weakly.
class Attempt : public std::enable_shared_from_this<Attempt> {
public:
  // Both codes are drawn once per attempt, so BlueZ gets the same one if it asks again.
  Attempt(Events events, Options options)
      : events_(std::move(events)), options_(options), pin_(six_digits(draw_six_digits())),
        passkey_(draw_six_digits()) {}

  // After finish this is a second run of release, which then finds its ids and flags cleared.
  ~Attempt() { release(); }

  // Kept out of the constructor because shared_from_this needs an owning shared_ptr, which exists
  // only after make_shared has returned.
  void begin() { spawn(start(shared_from_this())); }

  void finish(PairingResult result) {
    if (ended()) return;
    // Taking done out and clearing events_ comes first, so code reached from release or from done
    // finds the attempt ended, and a nested finish returns at the check above.
    auto done = std::move(events_.done);
    events_ = {};
    release();
    if (done) done(result);
  }

  const Glib::RefPtr<Gio::DBus::Connection>& bus() const { return bus_; }

  void answer(bool accept) {
    if (!held_) return;
    // The question is let go before the reply and the callback, so an answer given from inside
    // question_closed finds nothing held. Accepting records the device, which later lets its
    // AuthorizeService calls and its Paired signal through. Rejecting leaves the attempt open, so
    // a device may ask again.
    auto held = std::move(*held_);
    held_.reset();
    if (accept) {
      confirmed_ = held.device;
      held.invocation->return_value(Glib::VariantContainerBase());
    } else {
      held.invocation->return_dbus_error(kRejected, "rejected by the user");
    }
    if (events_.question_closed) events_.question_closed();
  }

private:
  // A call from BlueZ that still waits for its reply. It must be answered once, by answer, by
  // BlueZ's Cancel or by release.
  struct Held {
    Glib::RefPtr<Gio::DBus::MethodInvocation> invocation;
    std::string device;
  };

  // The done callback doubles as the state flag, so the owner has to supply one: without it, start
  // would stop as soon as it had the bus.
  bool ended() const { return !events_.done; }

  void fail_start(const std::string& text) { finish({PairingResult::Kind::StartFailed, text}); }

  // On the GTK thread. Never cancelled when the attempt ends: a reply still on its way must be
  // seen, to undo what it did.
  void spawn(asio::awaitable<void> body) {
    // Asio hands an exception that escapes the coroutine to this handler, and rethrowing passes it
    // on instead of dropping it.
    asio::co_spawn(main_.get_executor(), std::move(body), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }

  asio::awaitable<glib_bridge::CallResult> call(std::string path, const char* interface, const char* method,
                                                Glib::VariantContainerBase parameters) {
    return glib_bridge::call(bus_, kBluez, path, interface, method, parameters, options_.call_timeout);
  }

  // A call of the start; nothing when the attempt ended while it waited.
  asio::awaitable<std::optional<glib_bridge::CallResult>> call_while_open(std::string path, const char* interface,
                                                                          const char* method,
                                                                          Glib::VariantContainerBase parameters) {
    auto reply = co_await call(std::move(path), interface, method, std::move(parameters));
    if (ended()) co_return std::nullopt;
    co_return reply;
  }

  // The system bus, the adapter made pairable and discoverable, the agent exported and made
  // BlueZ's default: each step after the last, the first failure ending the attempt.
  static asio::awaitable<void> start(std::shared_ptr<Attempt> self) {
    auto bus = co_await glib_bridge::get_bus(Gio::DBus::BusType::SYSTEM);
    if (!bus) co_return self->fail_start(bus.error());
    self->bus_ = std::move(*bus);
    // Cancelled while waiting for the bus: nothing has been set up yet, so there is nothing to
    // undo.
    if (self->ended()) co_return;
    self->watch_bluez();

    auto objects = co_await self->call_while_open("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                                                  Glib::VariantContainerBase());
    if (!objects) co_return;
    if (!*objects) co_return self->fail_start(trf("BlueZ недоступен ({}) — служба bluetooth запущена?", objects->error()));
    auto adapter = first_adapter(**objects);
    if (!adapter) co_return self->fail_start(std::string(tr("на этом компьютере нет Bluetooth-адаптера")));
    self->adapter_ = std::move(*adapter);

    // The order counts: the adapter is powered first, and the timeout is in place before
    // Discoverable is switched on. release puts back Pairable and Discoverable, not the other two.
    static constexpr const char* names[] = {"Powered", "Pairable", "DiscoverableTimeout", "Discoverable"};
    for (int step = 0; step < 4; ++step) {
      GVariant* value = step == 2 ? g_variant_new_uint32(kDiscoverableTimeout) : g_variant_new_boolean(TRUE);
      // Marked before the call: one that times out may still have taken effect.
      if (step == 1) self->touched_pairable_ = true;
      if (step == 3) self->touched_discoverable_ = true;
      auto set = co_await self->call_while_open(self->adapter_.path, kProperties, "Set",
                                                property_value(kAdapter, names[step], value));
      if (!set) co_return;
      if (!*set) co_return self->fail_start(trf("Bluetooth: не удалось включить {}: {}", names[step], set->error()));
    }

    // The object has to exist before BlueZ is told its path. export_agent reports its own failure,
    // so there is nothing to add here.
    if (!self->export_agent()) co_return;
    // Uses call and not call_while_open, because the reply matters even after the attempt has
    // ended. DisplayYesNo tells BlueZ that this side can show a number and take a yes or no, as
    // numeric comparison needs.
    auto registered = co_await self->call("/org/bluez", kAgentManager, "RegisterAgent",
                                          tuple(g_variant_new("(os)", agent_path, "DisplayYesNo")));
    if (self->ended()) {
      // Cancelled while BlueZ was registering us: undo what it has just done.
      if (registered) {
        send(self->bus_, "/org/bluez", kAgentManager, "UnregisterAgent", tuple(g_variant_new("(o)", agent_path)),
             self->options_.call_timeout);
      }
      co_return;
    }
    if (!registered) co_return self->fail_start(trf("Bluetooth: агент сопряжения: {}", registered.error()));
    // From here on release has to unregister the agent. This is set before the next wait, as the
    // attempt can end during it.
    self->registered_ = true;
    // BlueZ sends the default agent the requests of pairings begun by the phone; an agent that is
    // merely registered serves those its own program starts.
    auto made_default = co_await self->call_while_open("/org/bluez", kAgentManager, "RequestDefaultAgent",
                                                       tuple(g_variant_new("(o)", agent_path)));
    if (!made_default) co_return;
    if (!*made_default) co_return self->fail_start(trf("Bluetooth: агент сопряжения: {}", made_default->error()));
    self->open();
  }

  // Any client the bus policy lets through can call the agent: only BlueZ's own connection is
  // answered. Its owner is known before BlueZ can call us, as the watch asks ahead of our first call.
  void watch_bluez() {
    std::weak_ptr<Attempt> weak = weak_from_this();
    // Follows BlueZ across a restart: a new owner replaces the old name, and while there is none
    // handle_agent_call refuses every caller.
    watch_ = Gio::DBus::watch_name(
        bus_, kBluez,
        [weak](const Glib::RefPtr<Gio::DBus::Connection>&, Glib::ustring, const Glib::ustring& owner) {
          if (auto self = weak.lock()) self->bluez_owner_ = owner.raw();
        },
        [weak](const Glib::RefPtr<Gio::DBus::Connection>&, Glib::ustring) {
          if (auto self = weak.lock()) self->bluez_owner_.clear();
        });
  }

  // False when the agent object cannot be exported; the attempt has then failed.
  bool export_agent() {
    std::weak_ptr<Attempt> weak = weak_from_this();
    vtable_ = std::make_unique<Gio::DBus::InterfaceVTable>(
        [weak](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
               const Glib::ustring&, const Glib::ustring& method, const Glib::VariantContainerBase& parameters,
               const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation) {
          TQ_INFO(logger(), "bluetooth agent", kv("method", method.raw()),
                  kv("sender", invocation->get_sender().raw()));
          if (auto self = weak.lock()) {
            self->handle_agent_call(method.raw(), parameters, invocation);
          } else {
            // The call still needs a reply, or its sender would wait until its own timeout.
            invocation->return_dbus_error(kRejected, "no pairing in progress");
          }
        });
    try {
      auto info = Gio::DBus::NodeInfo::create_for_xml(kAgentXml)->lookup_interface("org.bluez.Agent1");
      registration_ = bus_->register_object(agent_path, info, *vtable_);
    } catch (const Glib::Error& e) {
      fail_start(e.what());
      return false;
    }
    return true;
  }

  // The last step of start, reached once the agent is BlueZ's default. The time limit begins here,
  // so the setup calls do not count towards it.
  void open() {
    std::weak_ptr<Attempt> weak = weak_from_this();
    // No object path is given, so signals from all of BlueZ's objects arrive, and the handler
    // sorts them by interface and path.
    subscription_ = bus_->signal_subscribe(
        [weak](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring& path,
               const Glib::ustring&, const Glib::ustring&, const Glib::VariantContainerBase& parameters) {
          if (auto self = weak.lock()) self->on_device_properties_changed(path.raw(), parameters);
        },
        kBluez, kProperties, "PropertiesChanged");
    timer_ = Glib::signal_timeout().connect(
        [weak] {
          if (auto self = weak.lock()) self->pairing_timeout();
          // Returning false removes the source, so the timeout fires once.
          return false;
        },
        static_cast<unsigned>(options_.limit.count()));
    TQ_INFO(logger(), fmt::format("bluetooth: discoverable and pairable for {}s", kDiscoverableTimeout));
    const std::string name = adapter_.alias.value_or(g_get_host_name());
    if (events_.opened) events_.opened(name);
  }

  void pairing_timeout() {
    // Emptied before finish, so that release does not disconnect the source that is being
    // dispatched right now.
    timer_ = {};
    finish({PairingResult::Kind::Failed, std::string(tr("время вышло — телефон не подключился"))});
  }

  // The order of the checks matters: first the caller, then the calls that name no device, then
  // whether the device fits the attempt, and last the kind of request. Each path answers the
  // invocation once, except that a question is stored in held_ and answered later.
  void handle_agent_call(const std::string& method, const Glib::VariantContainerBase& parameters,
                     const Glib::RefPtr<Gio::DBus::MethodInvocation>& invocation) {
    const auto empty = Glib::VariantContainerBase();
    if (bluez_owner_.empty() || invocation->get_sender().raw() != bluez_owner_) {
      return invocation->return_dbus_error(kRejected, "only BlueZ may call the agent");
    }
    if (method == "Release" || method == "Cancel") {
      // Two calls are open here, so the held question gets its refusal first and Cancel its own
      // empty reply below. The attempt itself goes on, and the device may ask again.
      if (method == "Cancel" && held_) {
        held_->invocation->return_dbus_error(kRejected, "cancelled");
        held_.reset();
        if (events_.question_closed) events_.question_closed();
      }
      return invocation->return_value(empty);
    }
    // The remaining methods all carry the device's object path as their first argument, which is
    // why Release and Cancel are dealt with above.
    const std::string device = object_path_arg(parameters, 0);
    // Once one device has been given a code or an answer, the attempt belongs to it.
    const bool other = confirmed_ && *confirmed_ != device;
    if (method == "AuthorizeService") {
      // other is also false while no device is confirmed, so confirmed_ has to be tested as well.
      if (confirmed_ && !other) return invocation->return_value(empty);
      return invocation->return_dbus_error(kRejected, "not the device the user confirmed");
    }
    if (other) return invocation->return_dbus_error(kRejected, "another device is pairing");
    if (method == "RequestPinCode" || method == "RequestPasskey" || method == "DisplayPinCode" ||
        method == "DisplayPasskey") {
      // Giving out a code ties the attempt to this device without a question, and its Paired
      // signal will then count.
      confirmed_ = device;
      std::string shown;
      // The two Request methods answer with the attempt's own code, while the Display methods
      // bring one from BlueZ. A passkey travels as a number but is shown with its zeros: 42 is
      // sent, "000042" is shown.
      if (method == "RequestPinCode") {
        shown = pin_;
        invocation->return_value(tuple(g_variant_new("(s)", pin_.c_str())));
      } else if (method == "RequestPasskey") {
        shown = six_digits(passkey_);
        invocation->return_value(tuple(g_variant_new("(u)", passkey_)));
      } else {
        shown = method == "DisplayPinCode" ? object_path_arg(parameters, 1) : six_digits(uint_arg(parameters, 1));
        invocation->return_value(empty);
      }
      if (events_.code) events_.code(shown);
      return;
    }
    // RequestConfirmation and RequestAuthorization wait for the user.
    if (held_) return invocation->return_dbus_error(kRejected, "another question is open");
    std::optional<std::string> number;
    // RequestAuthorization brings no number, so its question is about the device alone.
    if (method == "RequestConfirmation") number = six_digits(uint_arg(parameters, 1));
    // Set before the coroutine starts, because ask compares its invocation with held_ after its
    // wait. Until this question is settled, further ones are refused above.
    held_ = Held{invocation, device};
    spawn(ask(shared_from_this(), invocation, device, std::move(number)));
  }

  // The held question goes to the user under the device's name.
  static asio::awaitable<void> ask(std::shared_ptr<Attempt> self, Glib::RefPtr<Gio::DBus::MethodInvocation> invocation,
                                   std::string device, std::optional<std::string> number) {
    auto alias = co_await self->call(device, kProperties, "Get", tuple(g_variant_new("(ss)", kDevice, "Alias")));
    // Only while that question is still the one held.
    if (self->ended() || !self->held_ || self->held_->invocation != invocation) co_return;
    // Falls back to the object path when the alias cannot be read, so the question is still asked.
    std::string name = device;
    if (alias) name = reply_string(*alias).value_or(device);
    if (self->events_.question) self->events_.question(Question{name, number});
  }

  void on_device_properties_changed(const std::string& path, const Glib::VariantContainerBase& parameters) {
    if (ended()) return;
    const char* interface = nullptr;
    GVariant* changed = nullptr;
    // interface is borrowed from parameters, changed is a reference to release, and the null
    // pointer skips the list of invalidated properties.
    g_variant_get(const_cast<GVariant*>(parameters.gobj()), "(&s@a{sv}@as)", &interface, &changed, nullptr);
    gboolean paired = FALSE;
    // A change without Paired, or with Paired false, as after an unpairing, does not count.
    const bool is_paired = std::string(interface) == kDevice && g_variant_lookup(changed, "Paired", "b", &paired) && paired;
    g_variant_unref(changed);
    if (!is_paired) return;
    // Another device may get paired while this attempt is open, and that must not end it as a
    // success.
    if (!confirmed_ || *confirmed_ != path) {
      TQ_INFO(logger(), "bluetooth: paired device ignored", kv("path", path));
      return;
    }
    spawn(trust(shared_from_this(), path));
  }

  // The paired device trusted, then the attempt done under the device's name.
  static asio::awaitable<void> trust(std::shared_ptr<Attempt> self, std::string path) {
    // The reply is not looked at: a device that could not be marked as trusted is still paired, so
    // the attempt goes on to its success.
    co_await self->call(path, kProperties, "Set", property_value(kDevice, "Trusted", g_variant_new_boolean(TRUE)));
    if (self->ended()) co_return;
    auto alias = co_await self->call(path, kProperties, "Get", tuple(g_variant_new("(ss)", kDevice, "Alias")));
    std::string name = path;
    if (alias) name = reply_string(*alias).value_or(path);
    TQ_INFO(logger(), "bluetooth: paired", kv("name", name));
    // No ended() check is needed after the second wait, as finish makes it itself.
    self->finish({PairingResult::Kind::Paired, name});
  }

  // Undoes whatever the attempt has set up so far; each step runs once.
  void release() {
    timer_.disconnect();
    if (held_) {
      held_->invocation->return_dbus_error(kRejected, "the pairing attempt ended");
      held_.reset();
    }
    // exchange zeroes the id while passing it on, which is what makes a second release skip this
    // step. The ids and flags below work the same way.
    if (watch_) Gio::DBus::unwatch_name(std::exchange(watch_, 0));
    if (!bus_) return;
    if (subscription_) bus_->signal_unsubscribe(std::exchange(subscription_, 0));
    // BlueZ is told to drop the agent before the object behind it is removed.
    if (registered_) {
      registered_ = false;
      send(bus_, "/org/bluez", kAgentManager, "UnregisterAgent", tuple(g_variant_new("(o)", agent_path)),
           options_.call_timeout);
    }
    if (registration_) bus_->unregister_object(std::exchange(registration_, 0));
    // An unknown former value is put back as off, whereas Pairable below is left alone when its
    // former value is unknown.
    if (std::exchange(touched_discoverable_, false)) {
      send(bus_, adapter_.path, kProperties, "Set",
           property_value(kAdapter, "Discoverable", g_variant_new_boolean(adapter_.discoverable.value_or(false))),
           options_.call_timeout);
    }
    if (std::exchange(touched_pairable_, false) && adapter_.pairable) {
      send(bus_, adapter_.path, kProperties, "Set",
           property_value(kAdapter, "Pairable", g_variant_new_boolean(*adapter_.pairable)), options_.call_timeout);
    }
  }

  Events events_;
  Options options_;
  std::string pin_;
  std::uint32_t passkey_;
  Glib::RefPtr<Gio::DBus::Connection> bus_;
  Adapter adapter_;
  bool touched_pairable_ = false;
  bool touched_discoverable_ = false;
  // Kept as a member because calls go through it for as long as the object is registered.
  std::unique_ptr<Gio::DBus::InterfaceVTable> vtable_;
  // Zero means not registered; the same holds for subscription_ and watch_.
  guint registration_ = 0;
  bool registered_ = false;
  guint subscription_ = 0;
  guint watch_ = 0;
  std::string bluez_owner_;  // unique name; empty while org.bluez has no owner
  sigc::connection timer_;
  std::optional<Held> held_;
  // The object path of the device the attempt belongs to, empty until a question is accepted or a
  // code is given out.
  std::optional<std::string> confirmed_;
  // The coroutines' executor on the GTK thread.
  glib_bridge::MainContext main_;
};

namespace {

// Every attempt started on this thread, so the process can end the open ones on its way out.
std::vector<std::weak_ptr<Attempt>>& started() {
  // One list per thread, so end_open_attempts must run on the thread that started the sessions;
  // elsewhere it would find an empty list.
  thread_local std::vector<std::weak_ptr<Attempt>> attempts;
  return attempts;
}

}  // namespace

std::unique_ptr<PairingSession> PairingSession::start(Events events, Options options) {
  auto attempt = std::make_shared<Attempt>(std::move(events), options);
  auto& all = started();
  // Drops the entries of attempts that are gone, so the list does not grow with each new one.
  std::erase_if(all, [](const std::weak_ptr<Attempt>& a) { return a.expired(); });
  all.push_back(attempt);
  attempt->begin();
  return std::unique_ptr<PairingSession>(new PairingSession(std::move(attempt)));
}

// For an attempt that has already ended this does nothing, so done is not run twice.
PairingSession::~PairingSession() { cancel(); }

void PairingSession::cancel() {
  // Held across the call: `done` may drop the last other reference.
  auto attempt = attempt_;
  attempt->finish({PairingResult::Kind::Failed, std::string(tr("отменено"))});
}

void end_open_attempts() {
  // The list is swapped out first, because a done callback may start a new session, and adding to
  // the vector during the loop would invalidate its iterators.
  auto all = std::exchange(started(), {});
  for (const auto& weak : all) {
    auto attempt = weak.lock();
    if (!attempt) continue;
    auto bus = attempt->bus();
    attempt->finish({PairingResult::Kind::Failed, std::string(tr("отменено"))});
    // The calls above are only queued: the process may end right after this.
    if (bus) {
      try {
        // Blocks until the queued messages are written out, but does not wait for BlueZ's replies.
        // A failure is logged and the loop goes on to the next attempt.
        bus->flush_sync();
      } catch (const Glib::Error& e) {
        TQ_WARN(logger(), "bluetooth: flushing the system bus failed", kv("error", e.what()));
      }
    }
  }
}

void PairingSession::accept() { attempt_->answer(true); }
void PairingSession::reject() { attempt_->answer(false); }

}  // namespace tarnquill::bluetooth
