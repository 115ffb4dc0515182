/*
 * Answers the tray host's calls and property reads from one shared State and signals the host when
 * it changes. set_phones replaces the rows, rebuilds the items and ids, raises the revision and
 * emits the signals; the host can then fetch the layout and tooltip, which are built from the
 * state on request. A menu click comes back through Event, is looked up by id and posted to the
 * main context, while Activate runs its command within the call. Registration with the watcher
 * starts only after both objects are exported, because a host may read them as soon as it learns
 * of the item.
 */
#include "daemon/tray/tray.hpp"

#include "daemon/tray/icon.hpp"

#include "base/log.hpp"
#include "base/version.hpp"
#include "glib_bridge/executor.hpp"

#include <boost/asio/post.hpp>

#include <fmt/format.h>
#include <giomm/dbusintrospection.h>
#include <giomm/dbusmethodinvocation.h>

#include <algorithm>

namespace tarnquill::tray {

namespace {

auto& log = base::log::target("tarnquill::tray");

constexpr const char* kAppId = "space.orvel.TarnQuill";

// Takes the (possibly floating) reference of a freshly built value.
Glib::VariantBase own(GVariant* value) { return Glib::VariantBase(g_variant_ref_sink(value), false); }
// Replies and signal bodies have to be tuples, hence the container type; the reference is sunk and
// handed over as in own.
Glib::VariantContainerBase own_tuple(GVariant* value) {
  return Glib::VariantContainerBase(g_variant_ref_sink(value), false);
}

GVariant* pixmaps_value(std::span<const std::uint32_t> sizes) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto size : sizes) {
    const auto argb = rgba_to_argb(icon::render(size));
    // The array copies the bytes, so argb may go at the end of the pass, and the builder takes
    // over the floating value. Size 22 makes 22 × 22 × 4 = 1936 bytes.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(size), static_cast<gint32>(size), bytes);
  }
  return g_variant_builder_end(&builder);
}

// Shared by the layout, the group answer and item_properties, so an item reads the same in each.
// The result is floating: the caller sinks it or passes it to a builder.
GVariant* properties_value(const MenuItem& item) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // A separator carries its type alone; a label or a checkmark would mean nothing on it.
  if (item.separator) {
    g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("separator"));
    return g_variant_builder_end(&builder);
  }
  g_variant_builder_add(&builder, "{sv}", "label", g_variant_new_string(item.label.c_str()));
  g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
  // Off and None differ for the host: Off sends a checkmark with state 0, None sends no toggle
  // keys at all.
  if (item.toggle != Toggle::None) {
    g_variant_builder_add(&builder, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
    g_variant_builder_add(&builder, "{sv}", "toggle-state", g_variant_new_int32(item.toggle == Toggle::On ? 1 : 0));
  }
  return g_variant_builder_end(&builder);
}

}  // namespace

// The vtable callbacks share ownership of this, while the name watch and pending registrations
// hold weak pointers, so a late answer from the bus cannot keep a destroyed tray's state alive.
// The id of items[i] is ids[i], and only rebuild may change either list.
struct Tray::State {
  std::vector<PhoneRow> rows;
  std::vector<MenuItem> items;
  std::vector<std::int32_t> ids;  // one per item
  MenuIds id_table;
  std::uint32_t revision = 1;
  CommandCallback on_command;
  // Whether the watch has told yet if a watcher owns its name: only that first answer can
  // warn of a missing watcher, the one a user sees at start.
  bool watcher_known = false;
  // Runs a clicked item's command after the D-Bus handler; what is still queued goes with the tray.
  glib_bridge::MainContext main;

  // The ids are refilled from the new items in the same order, which keeps the two lists aligned.
  // id_table is not cleared, or a click sent for the old menu could hit a different item. Pointers
  // obtained from find are invalid after this.
  void rebuild(std::vector<PhoneRow> new_rows) {
    rows = std::move(new_rows);
    items = menu_model(rows);
    ids.clear();
    for (const auto& item : items) ids.push_back(id_table.id_for(item));
  }

  // Null for an id the current menu lacks, such as that of a phone that has just left, and for 0,
  // the root.
  const MenuItem* find(std::int32_t id) const {
    const auto it = std::find(ids.begin(), ids.end(), id);
    return it == ids.end() ? nullptr : &items[static_cast<std::size_t>(it - ids.begin())];
  }
};

namespace {

using State = Tray::State;
using Invocation = Glib::RefPtr<Gio::DBus::MethodInvocation>;

// The menu is one level deep: each child is its id, its properties and an empty child list, boxed
// in a variant because dbusmenu types the children as av.
GVariant* layout_children(const State& state) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  for (std::size_t i = 0; i < state.items.size(); ++i) {
    GVariant* child = g_variant_new("(i@a{sv}@av)", state.ids[i], properties_value(state.items[i]),
                                    g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
    g_variant_builder_add(&children, "v", child);
  }
  return g_variant_builder_end(&children);
}

GVariant* group_properties(const State& state, GVariant* ids) {
  GVariantBuilder pairs;
  g_variant_builder_init(&pairs, G_VARIANT_TYPE("a(ia{sv})"));
  // The fixed-array read below is valid only for this exact type; for another type the answer is
  // an empty list.
  if (g_variant_is_of_type(ids, G_VARIANT_TYPE("ai"))) {
    gsize count = 0;
    const auto* wanted = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    for (gsize i = 0; i < count; ++i) {
      // An id that has left the menu is skipped, so the answer may hold fewer entries than were
      // asked for.
      if (const auto* item = state.find(wanted[i])) {
        g_variant_builder_add(&pairs, "(i@a{sv})", wanted[i], properties_value(*item));
      }
    }
  }
  return g_variant_builder_end(&pairs);
}

// Activate shows the screen only when exactly one phone is in full mode, since a click on the icon
// names no phone. Other methods have no effect but still get the empty reply, so the host is not
// left waiting.
void handle_item_call(const std::shared_ptr<State>& state, const Glib::ustring& method, const Invocation& invocation) {
  std::optional<TrayCommand> command;
  if (method == "Activate") {
    std::size_t full = 0;
    for (const auto& row : state->rows) {
      if (row.full) {
        ++full;
        command = TrayCommand{TrayCommand::Kind::ShowScreen, row.serial};
      }
    }
    // With two full phones the loop has kept the last one's command and counted 2, so it is
    // dropped here instead of letting row order choose.
    if (full != 1) command.reset();
  }
  // The callback may redraw the tray: it gets a copy, nothing of the state is held meanwhile.
  if (command) {
    auto callback = state->on_command;
    callback(std::move(*command));
  }
  invocation->return_value(Glib::VariantContainerBase());
}

void handle_menu_call(const std::shared_ptr<State>& state, const Glib::ustring& method,
                      const Glib::VariantContainerBase& parameters, const Invocation& invocation) {
  // GLib's getters take a non-const pointer; the arguments are only read here.
  GVariant* args = const_cast<GVariant*>(parameters.gobj());
  // The parent, depth and property names in the request are not looked at: the whole menu is sent
  // from root 0. The revision lets the host match this layout with a LayoutUpdated signal.
  if (method == "GetLayout") {
    GVariantBuilder root_props;
    g_variant_builder_init(&root_props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&root_props, "{sv}", "children-display", g_variant_new_string("submenu"));
    invocation->return_value(own_tuple(g_variant_new("(u(i@a{sv}@av))", state->revision, 0,
                                                     g_variant_builder_end(&root_props), layout_children(*state))));
  } else if (method == "GetGroupProperties") {
    GVariant* ids = args && g_variant_n_children(args) > 0 ? g_variant_get_child_value(args, 0) : nullptr;
    GVariant* pairs = group_properties(*state, ids ? ids : g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0));
    if (ids) g_variant_unref(ids);
    invocation->return_value(own_tuple(g_variant_new_tuple(&pairs, 1)));
  } else if (method == "GetProperty") {
    invocation->return_value(own_tuple(g_variant_new("(v)", g_variant_new_variant(g_variant_new_string("")))));
  } else if (method == "Event") {
    // 0 is the root and no item has it, so an event with too few arguments or a wrongly typed id
    // finds nothing to run.
    std::int32_t id = 0;
    std::string name;
    if (args && g_variant_n_children(args) >= 2) {
      GVariant* first = g_variant_get_child_value(args, 0);
      GVariant* second = g_variant_get_child_value(args, 1);
      if (g_variant_is_of_type(first, G_VARIANT_TYPE_INT32)) id = g_variant_get_int32(first);
      if (g_variant_is_of_type(second, G_VARIANT_TYPE_STRING)) name = g_variant_get_string(second, nullptr);
      // Each child value came with its own reference; the name was copied into a string above, so
      // both can be released.
      g_variant_unref(first);
      g_variant_unref(second);
    }
    std::optional<TrayCommand> command;
    if (name == "clicked") {
      // The command is copied out of the item at once. Headings, the separator and the notice have
      // none, so a click on them ends here.
      if (const auto* item = state->find(id)) command = item->command;
    }
    invocation->return_value(Glib::VariantContainerBase());
    // Never inside the handler: the command may open windows or quit.
    if (command) {
      // The callback and command are captured by value, so a set_phones that runs before this does
      // can replace the items without changing what was clicked.
      boost::asio::post(state->main.get_executor(),
                        [callback = state->on_command, command = *command] { callback(command); });
    }
  } else if (method == "EventGroup") {
    invocation->return_value(own_tuple(g_variant_new("(@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0))));
  } else if (method == "AboutToShow") {
    // False tells the host that it need not fetch the layout again before showing the menu;
    // changes are announced by LayoutUpdated instead.
    invocation->return_value(own_tuple(g_variant_new("(b)", FALSE)));
  } else if (method == "AboutToShowGroup") {
    invocation->return_value(own_tuple(g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                     g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0))));
  } else {
    invocation->return_value(Glib::VariantContainerBase());
  }
}

// Values are built anew on each read, so a read after set_phones sees the new rows. A name not
// handled here gets an empty string instead of an error.
Glib::VariantBase item_property(const State& state, const Glib::ustring& name) {
  if (name == "Category") return own(g_variant_new_string("Communications"));
  if (name == "Id") return own(g_variant_new_string("tarnquill"));
  if (name == "Title") return own(g_variant_new_string("TarnQuill"));
  if (name == "Status") return own(g_variant_new_string("Active"));
  if (name == "IconName") return own(g_variant_new_string(kAppId));
  // All four sizes are drawn for each read, 31632 bytes of pixels in total.
  if (name == "IconPixmap") return icon_pixmaps(kPixmapSizes);
  if (name == "ToolTip") {
    const std::string title = "TarnQuill " + std::string(base::app_version);
    const std::string body = tooltip_text(state.rows);
    // The host gets the application id as the icon name and an empty pixmap list, then the title
    // and the body.
    return own(g_variant_new("(s@a(iiay)ss)", kAppId, g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                             title.c_str(), body.c_str()));
  }
  // False says that the item is more than a menu, so the host may send Activate for a click on the
  // icon.
  if (name == "ItemIsMenu") return own(g_variant_new_boolean(FALSE));
  if (name == "Menu") return own(g_variant_new_object_path(kMenuPath));
  return own(g_variant_new_string(""));
}

Glib::VariantBase menu_property(const Glib::ustring& name) {
  if (name == "Version") return own(g_variant_new_uint32(3));
  if (name == "TextDirection") return own(g_variant_new_string("ltr"));
  if (name == "Status") return own(g_variant_new_string("normal"));
  // Any other name gets an empty list of strings.
  return own(g_variant_new_strv(nullptr, 0));
}

// The empty destination list makes the signal a broadcast. A failure is logged and goes no
// further, so set_phones can send its second signal even if the first one failed.
void emit_signal(const Glib::RefPtr<Gio::DBus::Connection>& bus, const char* path, const char* interface,
                 const char* signal, const Glib::VariantContainerBase& parameters = {}) {
  try {
    bus->emit_signal(path, interface, signal, {}, parameters);
  } catch (const Glib::Error& e) {
    TQ_DEBUG(log, std::string("tray ") + signal + ": " + e.what());
  }
}

// One registration with one watcher, tried again while that watcher has its name but not yet its object.
struct Registration {
  // Weak, so that a registration waiting for its retry does not prolong the life of the state.
  std::weak_ptr<Tray::State> state;
  Glib::RefPtr<Gio::DBus::Connection> connection;
  // The unique bus name of this owner, not the well-known one: if another watcher takes over,
  // retries do not go to it, and its own appearance starts a new registration.
  std::string watcher;
  // Counts the calls that failed because the watcher was not ready.
  int attempt = 0;
};

// At most 25 calls with 24 waits of 200 ms between them, so a watcher has about 4.8 seconds, plus
// the time of the calls, to export its object.
constexpr int kRegisterAttempts = 25;
constexpr guint kRegisterRetryMs = 200;

void register_item(std::unique_ptr<Registration> registration);

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the ownership that register_item released, so each path that does not schedule a
  // retry frees the registration on return.
  std::unique_ptr<Registration> registration(static_cast<Registration*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) g_variant_unref(reply);
  if (!error) return;
  // A watcher that has just taken its name may not have exported its object yet.
  const bool early = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
  // The counter moves only for a not-ready error. The 24th such failure still schedules a retry;
  // the 25th makes the count 25 and falls through to the warning.
  if (early && ++registration->attempt < kRegisterAttempts && !registration->state.expired()) {
    TQ_DEBUG(log, std::string("StatusNotifierWatcher not ready: ") + error->message);
    g_error_free(error);
    // The timer owns the registration from here. Its callback takes it back and removes the
    // source, so it runs once and the pointer is not used twice.
    g_timeout_add(kRegisterRetryMs, [](gpointer p) -> gboolean {
      register_item(std::unique_ptr<Registration>(static_cast<Registration*>(p)));
      return G_SOURCE_REMOVE;
    }, registration.release());
    return;
  }
  TQ_WARN(log, std::string("no tray (StatusNotifierWatcher): ") + error->message);
  g_error_free(error);
}

void register_item(std::unique_ptr<Registration> registration) {
  // The tray is gone, or so is this watcher: a new one is registered with when it appears.
  if (registration->state.expired() || registration->connection->is_closed()) return;
  GDBusConnection* connection = registration->connection->gobj();
  const char* service = g_dbus_connection_get_unique_name(connection);
  // Read out before the call, because release() empties the pointer among the same arguments and
  // C++ does not fix the order in which they are evaluated.
  const std::string watcher = registration->watcher;
  g_dbus_connection_call(connection, watcher.c_str(), "/StatusNotifierWatcher", kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", service ? service : ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered, registration.release());
}

// A watcher appeared (at start, or a panel started or restarted later): it knows no item yet.
void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
  // Set even when the registration fails later, so a watcher that vanishes afterwards is not
  // reported as missing at start.
  if (auto state = static_cast<std::weak_ptr<Tray::State>*>(data)->lock()) state->watcher_known = true;
  TQ_DEBUG(log, "registering with the StatusNotifierWatcher", base::log::kv("watcher", std::string(owner)));
  // The connection is only borrowed from the callback, so the wrapper takes a reference of its own
  // for the pending call and its retries.
  register_item(std::make_unique<Registration>(
      Registration{*static_cast<std::weak_ptr<Tray::State>*>(data), Glib::wrap(connection, true), owner}));
}

// No watcher at start: said once; the item is still registered with one that appears later.
void on_watcher_vanished(GDBusConnection*, const gchar* name, gpointer data) {
  auto state = static_cast<std::weak_ptr<Tray::State>*>(data)->lock();
  // GDBus also calls this at start when the name has no owner, which is the case to report; later
  // calls find the flag set and stay quiet.
  if (!state || state->watcher_known) return;
  state->watcher_known = true;
  TQ_WARN(log, fmt::format("no tray (StatusNotifierWatcher): the name {} has no owner", name));
}

}  // namespace

std::vector<std::uint8_t> rgba_to_argb(std::span<const std::uint8_t> rgba) {
  // Rounded down to whole pixels: 10 input bytes give 8, and the loop bound skips the same two.
  // The pixel 10, 20, 30, 255 becomes 255, 10, 20, 30.
  std::vector<std::uint8_t> out(rgba.size() / 4 * 4);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

Glib::VariantBase icon_pixmaps(std::span<const std::uint32_t> sizes) { return own(pixmaps_value(sizes)); }

Glib::VariantBase item_properties(const MenuItem& item) { return own(properties_value(item)); }

Tray::Tray(Glib::RefPtr<Gio::DBus::Connection> bus, std::vector<PhoneRow> rows, CommandCallback on_command)
    : bus_(std::move(bus)), state_(std::make_shared<State>()) {
  state_->on_command = std::move(on_command);
  // Filled before anything is exported, so the first call from a host finds the complete menu.
  state_->rebuild(std::move(rows));
  auto node = Gio::DBus::NodeInfo::create_for_xml(kIntrospection);

  // The callbacks capture the shared state and not this, so they do not depend on the Tray's
  // address. They run only while the objects are registered, which is why the vtables are members.
  item_vtable_ = std::make_unique<Gio::DBus::InterfaceVTable>(
      [state = state_](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
                       const Glib::ustring&, const Glib::ustring& method, const Glib::VariantContainerBase&,
                       const Invocation& invocation) { handle_item_call(state, method, invocation); },
      [state = state_](Glib::VariantBase& value, const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&,
                       const Glib::ustring&, const Glib::ustring&,
                       const Glib::ustring& name) { value = item_property(*state, name); });
  menu_vtable_ = std::make_unique<Gio::DBus::InterfaceVTable>(
      [state = state_](const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&, const Glib::ustring&,
                       const Glib::ustring&, const Glib::ustring& method, const Glib::VariantContainerBase& parameters,
                       const Invocation& invocation) { handle_menu_call(state, method, parameters, invocation); },
      [](Glib::VariantBase& value, const Glib::RefPtr<Gio::DBus::Connection>&, const Glib::ustring&,
         const Glib::ustring&, const Glib::ustring&, const Glib::ustring& name) { value = menu_property(name); });

  registrations_.push_back(bus_->register_object(kItemPath, node->lookup_interface(kItemInterface), *item_vtable_));
  try {
    registrations_.push_back(bus_->register_object(kMenuPath, node->lookup_interface(kMenuInterface), *menu_vtable_));
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the object already exported
    // has to be withdrawn here; otherwise the bus would keep calling a destroyed vtable.
    for (const auto id : registrations_) bus_->unregister_object(id);
    throw;
  }
  // Comes last, since its first callback can lead a host to the objects. The watch owns the heap
  // copy of the weak pointer and frees it through the last argument.
  watch_ = g_bus_watch_name_on_connection(
      bus_->gobj(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared, on_watcher_vanished,
      new std::weak_ptr<State>(state_), [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
}

// The watch ends first, so no new registration starts, and the objects are unexported before the
// member vtables they call are destroyed.
Tray::~Tray() {
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  for (const auto id : registrations_) bus_->unregister_object(id);
}

void Tray::set_phones(std::vector<PhoneRow> rows) {
  // Has to come before the rebuild, which would make the two equal; it spares the host a fresh
  // fetch when nothing has changed.
  if (rows == state_->rows) return;
  state_->rebuild(std::move(rows));
  // Raised before the signal, so that a GetLayout sent in answer reports the announced number. The
  // first change announces 2.
  ++state_->revision;
  const auto revision = state_->revision;
  // The 0 names the root as the changed parent, so the host refreshes the whole menu.
  emit_signal(bus_, kMenuPath, kMenuInterface, "LayoutUpdated",
              own_tuple(g_variant_new("(ui)", revision, 0)));
  // The signal carries no text; the host reads ToolTip again, which is built from the new rows.
  emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip");
}

}  // namespace tarnquill::tray
