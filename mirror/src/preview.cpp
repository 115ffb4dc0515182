/*
 * Shows a live camera picture in a GTK window fed by a GStreamer pipeline. open builds the
 * pipeline from the hooks' source text, ties its appsink to a NewestFrame and hands both to the
 * window, which draws that object's paintable. start sets the bus watch and then starts playback;
 * closing or destroying the window removes the watch, stops the pipeline and then the frames.
 * Failures up to the start go back to the caller, while a later bus error replaces the picture
 * with its text.
 */
#include "mirror/preview.hpp"
#include "mirror/launch.hpp"

#include "base/log.hpp"
#include "mirror/gst.hpp"
#include "mirror/hyprland.hpp"
#include "mirror/newest_frame.hpp"
#include "mirror/window.hpp"

#include <fmt/format.h>
#include <gdkmm/paintable.h>
#include <gst/app/gstappsink.h>
#include <gtkmm/label.h>
#include <gtkmm/picture.h>

#include <memory>

namespace mirror::preview {

namespace {

auto& log = base::log::target("mirror::preview");

constexpr const char* kSinkCaps = "video/x-raw,format=(string){ BGRA, RGBA }";
constexpr int kWidth = 640;
constexpr int kHeight = 360;

// Shared by the window and its bus watch. The destructor clears the pointer, so a handler that
// still holds the link finds null and not a destroyed window.
struct WindowLink {
  Gtk::ApplicationWindow* window = nullptr;
};

class PreviewWindow : public Gtk::ApplicationWindow {
public:
  PreviewWindow(const Glib::RefPtr<Gtk::Application>& app, mirror::gst::Ptr<GstElement> pipeline,
                std::shared_ptr<mirror::window::NewestFrame> frames, const std::string& title)
      : Gtk::ApplicationWindow(app),
        pipeline_(std::move(pipeline)),
        frames_(std::move(frames)),
        link_(std::make_shared<WindowLink>(WindowLink{this})) {
    // The true makes wrap take a reference of its own, leaving the one behind frames_ untouched.
    picture_.set_paintable(Glib::wrap(GDK_PAINTABLE(frames_->paintable()), true));
    picture_.set_can_shrink(true);
    set_title(title);
    set_icon_name(mirror::window::kIconName);
    set_default_size(kWidth, kHeight);
    set_child(picture_);
  }

  ~PreviewWindow() override {
    link_->window = nullptr;
    shut_down();
  }

  mirror::Result<void> start() {
    mirror::gst::Ptr<GstBus> bus(gst_element_get_bus(pipeline_.get()));
    // Set before playback begins, so that errors raised while the device opens are reported too.
    const guint watch = gst_bus_add_watch_full(bus.get(), G_PRIORITY_DEFAULT, &PreviewWindow::on_bus_message,
                                               new std::shared_ptr<WindowLink>(link_), [](gpointer data) {
                                                 delete static_cast<std::shared_ptr<WindowLink>*>(data);
                                               });
    // A bus accepts a single watch. bus_watched_ is still false here, so shut_down will not remove
    // a watch this window did not add.
    if (watch == 0) return base::unexpected(mirror::Error::pipeline("Bus already has a watch"));
    bus_watched_ = true;
    if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      shut_down();
      return base::unexpected(mirror::Error::pipeline("Element failed to change its state"));
    }
    return {};
  }

private:
  bool on_close_request() override {
    shut_down();
    // False lets GTK go on and close the window.
    return false;
  }

  // Runs on close and again from the destructor, so it must bear repetition: the flag keeps the
  // watch from being removed twice, and a pipeline already in the NULL state stays there.
  void shut_down() {
    if (bus_watched_) {
      mirror::gst::Ptr<GstBus> bus(gst_element_get_bus(pipeline_.get()));
      gst_bus_remove_watch(bus.get());
      bus_watched_ = false;
    }
    // Going to NULL ends the streaming threads, so the sink delivers no new sample once the frames
    // are stopped.
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    frames_->stop();
  }

  // The device may fail while playing (busy, no usable format): the window then tells why
  // and stays open.
  static gboolean on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return G_SOURCE_CONTINUE;
    const std::shared_ptr<WindowLink> link = *static_cast<std::shared_ptr<WindowLink>*>(data);
    GError* raw = nullptr;
    gst_message_parse_error(message, &raw, nullptr);
    mirror::gst::ErrorPtr error(raw);
    const std::string text = error ? error->message : "";
    TQ_WARN(log, "webcam preview", base::log::kv("error", text));
    if (link->window) {
      auto* label = Gtk::make_managed<Gtk::Label>(text);
      label->set_wrap(true);
      label->set_margin_start(24);
      label->set_margin_end(24);
      // Takes the place of the picture; a further error replaces the label in turn, since the
      // watch stays installed.
      link->window->set_child(*label);
    }
    return G_SOURCE_CONTINUE;
  }

  mirror::gst::Ptr<GstElement> pipeline_;
  std::shared_ptr<mirror::window::NewestFrame> frames_;
  std::shared_ptr<WindowLink> link_;
  Gtk::Picture picture_;
  bool bus_watched_ = false;
};

}  // namespace

mirror::Result<Gtk::ApplicationWindow*> open(const Glib::RefPtr<Gtk::Application>& app, const std::string& device,
                                             const std::string& title, const Hooks& hooks) {
  gst_init(nullptr, nullptr);
  // Asked beforehand so that a missing camera plugin is reported as MissingElement, whose text
  // names the packages to install, and not as a general parse error.
  if (GstElementFactory* factory = gst_element_factory_find("v4l2src")) {
    gst_object_unref(factory);
  } else {
    return base::unexpected(mirror::Error(mirror::Error::MissingElement{"v4l2src"}));
  }
  // With sync=false frames are shown as they arrive, without waiting for the clock, and
  // enable-last-sample=false keeps the sink from holding on to the last buffer.
  const std::string launch =
      fmt::format("{} ! videoconvert ! appsink name=sink sync=false enable-last-sample=false", hooks.source);
  auto launched = launch_pipeline(launch);
  if (!launched) return base::unexpected(std::move(launched).error());
  mirror::gst::Ptr<GstElement> pipeline = std::move(*launched);
  GstElement* element = pipeline.get();
  mirror::gst::Ptr<GstElement> src(gst_bin_get_by_name(GST_BIN(element), "src"));
  // The source text may use an element without a device property; setting an unknown property
  // would make GObject print a warning.
  if (src && g_object_class_find_property(G_OBJECT_GET_CLASS(src.get()), "device"))
    g_object_set(src.get(), "device", device.c_str(), nullptr);
  mirror::gst::Ptr<GstElement> sink(gst_bin_get_by_name(GST_BIN(element), "sink"));
  if (!sink || !GST_IS_APP_SINK(sink.get())) return base::unexpected(mirror::Error::pipeline("no sink"));
  mirror::gst::CapsPtr caps(gst_caps_from_string(kSinkCaps));
  gst_app_sink_set_caps(GST_APP_SINK(sink.get()), caps.get());
  auto frames = mirror::window::NewestFrame::create();
  frames->attach(GST_APP_SINK(sink.get()));

  auto* window = Gtk::make_managed<PreviewWindow>(app, std::move(pipeline), std::move(frames), title);
  // Done before present, so that the rules are in place when the compositor first sees the window.
  mirror::hyprland::ensure_rules();
  if (auto started = window->start(); !started) {
    // GTK itself keeps a toplevel window alive, so dropping the pointer would not be enough to get
    // rid of it.
    window->destroy();
    return base::unexpected(started.error());
  }
  window->present();
  // The window is managed: the caller gets a pointer that is valid until the window is destroyed,
  // and must not delete it.
  return window;
}

}  // namespace mirror::preview
