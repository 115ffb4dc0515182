#pragma once
// The mirror windows of the running sessions, one per phone: a second request presents the open
// window instead of making another. GTK thread only.
#include "config/config.hpp"
#include "daemon/core/deps.hpp"
#include "mirror/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <map>
#include <memory>
#include <string>

namespace tarnquill::daemon {

class MirrorWindows {
public:
  // `config` is the daemon's settings, read for the video options; without `available`
  // (GStreamer plugins missing) no window opens.
  MirrorWindows(boost::asio::any_io_executor runtime, Glib::RefPtr<Gtk::Application> app,
                std::shared_ptr<const config::Config> config, bool available);

  // Opens or presents the window of the session found.
  void open(const RegistryHit& hit);

private:
  // A weak reference to each phone's window: a closed window is freed, and another phone's
  // window may be made at its address later.
  class WindowRef {
  public:
    explicit WindowRef(Gtk::Window& window) { g_weak_ref_init(&ref_, window.gobj()); }
    ~WindowRef() { g_weak_ref_clear(&ref_); }
    WindowRef(const WindowRef&) = delete;
    WindowRef& operator=(const WindowRef&) = delete;
    // Presents the window while it lives and is shown; false once it was closed.
    bool present(const Glib::RefPtr<Gtk::Application>& app);

  private:
    GWeakRef ref_;
  };

  boost::asio::any_io_executor runtime_;
  Glib::RefPtr<Gtk::Application> app_;
  std::shared_ptr<const config::Config> config_;
  bool available_;
  std::map<std::string, std::unique_ptr<WindowRef>> windows_;
};

// A mirror window's later failure.
void on_mirror_closed(mirror::Error error);

}  // namespace tarnquill::daemon
