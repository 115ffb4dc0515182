/*
 * Passes a phone's serial to a daemon that is already on the session bus, by calling Activate on
 * its org.gtk.Actions interface for the action "mirror". The bus is first asked whether the
 * daemon's name has an owner; without one nothing is sent and the result is false. True means that
 * the call returned, and a Glib::Error thrown on the way comes back as a DBus error value.
 */
#include "daemon/activate.hpp"

#include <giomm/dbusconnection.h>
#include <giomm/init.h>
#include <glibmm/variant.h>

namespace tarnquill::daemon {

namespace {

Glib::VariantContainerBase activate_parameters(const std::string& serial) {
  GVariantBuilder args;
  // The action's parameter travels as a one-element array of variants: serial "abc" gives
  // ('mirror', [<'abc'>], {}).
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v", g_variant_new_string(serial.c_str()));
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE("a{sv}"));
  GVariant* params = g_variant_new("(sava{sv})", "mirror", &args, &platform_data);
  // Sunk here so that the call does not consume the reference the wrapper owns.
  return Glib::VariantContainerBase(g_variant_ref_sink(params), false);
}

}  // namespace

mirror::Result<bool> activate_running_instance(const std::string& serial) {
  Gio::init();
  try {
    auto bus = Gio::DBus::Connection::get_sync(Gio::DBus::BusType::SESSION);
    const auto owner = bus->call_sync(
        "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        Glib::VariantContainerBase::create_tuple(Glib::Variant<Glib::ustring>::create(kDaemonBusName)), nullptr,
        "org.freedesktop.DBus");
    GVariant* reply = const_cast<GVariant*>(owner.gobj());
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) return false;
    gboolean has_owner = FALSE;
    g_variant_get(reply, "(b)", &has_owner);
    // A call to a name without an owner would fail or make the bus start a service of that name;
    // returning here avoids both.
    if (!has_owner) return false;
    bus->call_sync(kDaemonObjectPath, "org.gtk.Actions", "Activate", activate_parameters(serial), nullptr,
                   kDaemonBusName);
    return true;
  } catch (const Glib::Error& e) {
    return base::unexpected(mirror::Error(mirror::Error::DBus{e.what()}));
  }
}

}  // namespace tarnquill::daemon
