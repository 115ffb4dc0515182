#pragma once
// The camera preview: what the loopback camera device delivers, read as any other program
// would read it, drawn by our own paintable.
#include "mirror/error.hpp"

#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>

#include <string>

namespace mirror::preview {

inline constexpr const char* kDeviceSource = "v4l2src name=src";

struct Hooks {
  // The pipeline's first element, named "src"; tests use a source that runs here.
  std::string source = kDeviceSource;
};

// Opens and presents the preview of `device`; GTK main thread. A device that cannot be
// started gives an error and no window; one that fails later shows its error in the window.
mirror::Result<Gtk::ApplicationWindow*> open(const Glib::RefPtr<Gtk::Application>& app, const std::string& device,
                                             const std::string& title, const Hooks& hooks = {});

}  // namespace mirror::preview
