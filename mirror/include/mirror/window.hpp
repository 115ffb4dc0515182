#pragma once
// The mirror window: the phone's screen decoded into a picture, a header bar with the
// phone's navigation buttons, and every input sent back on the session's control queue.
#include "mirror/control.hpp"
#include "mirror/error.hpp"
#include "mirror/layout.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <gtkmm/widget.h>

#include <span>
#include <string>

namespace mirror::window {

inline constexpr const char* kMirrorAppId = "space.orvel.TarnQuill.Mirror";
inline constexpr const char* kIconName = "space.orvel.TarnQuill";
inline constexpr Size kInitialSize{420, 880};
inline constexpr unsigned kShowWithoutFrameMs = 3000;

// Initialises GStreamer and checks every element a mirror window and the sound bridges need,
// an H.264 decoder included; the first missing one is the error.
mirror::Result<void> check_elements();
// The same check over the factory names given.
mirror::Result<void> check_factories(std::span<const std::string> names);

// Whether GTK can open its display (WAYLAND_DISPLAY or DISPLAY), initialising it on this thread,
// which becomes the GTK main thread.
bool display_available();

// The first monitor of the widget's display in logical pixels, or 1920 x 1080.
Size monitor_size(const Gtk::Widget& widget);

// Opens one window, hidden: it presents itself with the first frame, or after three seconds.
// GTK main thread only. The video task runs on `runtime`; input goes through `control`.
mirror::Result<Gtk::ApplicationWindow*> open(const Glib::RefPtr<Gtk::Application>& app,
                                             boost::asio::any_io_executor runtime, mirror::ControlSender control,
                                             const mirror::MirrorOptions& options, mirror::OnMirrorError on_error);

// Runs one mirror window as its own application on the calling thread until its last window
// closes; the last error a window reported is the result.
mirror::Result<void> run_app(boost::asio::any_io_executor runtime, mirror::ControlSender control,
                             mirror::MirrorOptions options);

}  // namespace mirror::window
