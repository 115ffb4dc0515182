/*
 * Opens a mirror window for a phone, or brings the one already open for that key to the front.
 * MirrorWindows::open looks the key up in windows_, asks the stored WindowRef to present itself
 * and builds a new window only when that fails. The map holds weak references, so a window closed
 * elsewhere leaves a stale entry that the next open for the same key replaces.
 */
#include "daemon/app/mirror_windows.hpp"

#include "mirror/window.hpp"

#include "base/log.hpp"

#include <algorithm>
#include <functional>

namespace tarnquill::daemon {

namespace {

auto& log = base::log::target("tarnquill::daemon");

}  // namespace

MirrorWindows::MirrorWindows(boost::asio::any_io_executor runtime, Glib::RefPtr<Gtk::Application> app,
                             std::shared_ptr<const config::Config> config, bool available)
    : runtime_(std::move(runtime)), app_(std::move(app)), config_(std::move(config)), available_(available) {}

void MirrorWindows::open(const RegistryHit& hit) {
  const std::string& key = hit.key;
  if (auto it = windows_.find(key); it != windows_.end()) {
    if (it->second->present(app_)) return;
    windows_.erase(it);
  }
  if (!available_) {
    TQ_WARN(log, "mirror: GStreamer plugins missing, see the warning at startup");
    return;
  }
  mirror::MirrorOptions options;
  options.title = "TarnQuill \u2014 " + hit.entry.model;
  const auto& video = config_->video;
  options.max_size = video.max_size;
  options.bit_rate = video.bit_rate;
  options.max_fps = video.max_fps;
  options.video_port = hit.entry.ports.video;
  // The sender is copied into the lambda, since hit is only borrowed for this call and the window
  // outlives it.
  mirror::ControlSender control = [sender = hit.entry.control](proto::Envelope e) { sender.send(std::move(e)); };
  auto on_closed = std::make_shared<std::function<void(mirror::Error)>>(on_mirror_closed);
  auto opened = mirror::window::open(app_, runtime_, std::move(control), options, std::move(on_closed));
  if (!opened) {
    TQ_WARN(log, "mirror: " + opened.error().display());
    return;
  }
  windows_[key] = std::make_unique<WindowRef>(**opened);
}

bool MirrorWindows::WindowRef::present(const Glib::RefPtr<Gtk::Application>& app) {
  // g_weak_ref_get returns a new strong reference or null, so the object cannot be finalized
  // before the g_object_unref below.
  auto* object = static_cast<GtkWindow*>(g_weak_ref_get(&ref_));
  if (!object) return false;
  // A destroyed window may live on a little while something holds it: it is no longer the app's.
  const auto windows = app->get_windows();
  auto* window = Glib::wrap(object);
  const bool shown = std::find(windows.begin(), windows.end(), window) != windows.end();
  if (shown) window->present();
  g_object_unref(object);
  return shown;
}

void on_mirror_closed(mirror::Error error) { TQ_WARN(log, "mirror window closed: " + error.display()); }

}  // namespace tarnquill::daemon
