#pragma once
// The tray on the session bus: a StatusNotifierItem at "/StatusNotifierItem" with the icon and
// the tooltip, and its menu at "/MenuBar" (com.canonical.dbusmenu), both described by tray.xml.
// GTK thread only. No call is ever answered with a D-Bus error.
#include "daemon/tray/menu.hpp"

#include <giomm/dbusconnection.h>
#include <giomm/dbusinterfacevtable.h>
#include <glibmm/variant.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarnquill::tray {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr std::uint32_t kPixmapSizes[] = {22, 32, 48, 64};

// tray.xml's text.
extern const char* const kIntrospection;

// RGBA pixels as the A, R, G, B bytes StatusNotifierItem pixmaps carry.
std::vector<std::uint8_t> rgba_to_argb(std::span<const std::uint8_t> rgba);
// "a(iiay)": the icon at each size, in order.
Glib::VariantBase icon_pixmaps(std::span<const std::uint32_t> sizes);
// "a{sv}" of one item.
Glib::VariantBase item_properties(const MenuItem& item);

class Tray {
public:
  using CommandCallback = std::function<void(TrayCommand)>;

  // Exports both objects on `bus` and registers the item with the StatusNotifierWatcher each
  // time one appears on the bus. Throws Glib::Error when the objects cannot be exported.
  Tray(Glib::RefPtr<Gio::DBus::Connection> bus, std::vector<PhoneRow> rows, CommandCallback on_command);
  // Unexports the objects and stops watching for the watcher.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Shows the new rows; nothing happens (no signal, same revision) when they equal the shown ones.
  void set_phones(std::vector<PhoneRow> rows);

  struct State;

private:
  Glib::RefPtr<Gio::DBus::Connection> bus_;
  std::shared_ptr<State> state_;
  // GDBus calls into these while the objects are exported.
  std::unique_ptr<Gio::DBus::InterfaceVTable> item_vtable_;
  std::unique_ptr<Gio::DBus::InterfaceVTable> menu_vtable_;
  std::vector<guint> registrations_;
  guint watch_ = 0;
};

}  // namespace tarnquill::tray
