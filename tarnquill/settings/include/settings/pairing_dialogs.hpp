#pragma once
// The add-phone dialogs' pieces that tests and tools reach beyond window.hpp.
#include "discovery/qr.hpp"
#include "settings/window.hpp"

#include <gdkmm/texture.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace tarnquill::settings {

// How long a link code is shown before "Новый код" is offered; the link server's own window.
inline constexpr std::chrono::milliseconds LINK_CODE_LIFETIME{std::chrono::seconds(300)};

// The link dialog with the code's lifetime as a parameter, short in tests.
void open_link_pairing_dialog(Gtk::Window& parent, Host host, std::function<void()> refresh,
                              std::chrono::milliseconds code_lifetime);

// The QR code's pixels: a quiet zone of 4 modules on every side, `scale` pixels per module,
// R8G8B8A8 unpremultiplied, rows packed, dark black and light white, all opaque.
std::vector<std::uint8_t> qr_pixels(const discovery::pairing::QrModules& grid, int scale);
// The same pixels as a GDK memory texture, (width + 8) × scale pixels on a side.
Glib::RefPtr<Gdk::Texture> qr_texture(const discovery::pairing::QrModules& grid, int scale);

}  // namespace tarnquill::settings
