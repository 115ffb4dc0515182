/*
 * Opens one window that shows a phone's video and turns pointer, wheel, key and header button
 * events into control messages for the phone. run_app() runs the GTK loop and calls open(), which
 * creates the pipeline and the window and then calls start() on it. start() leaves the window
 * hidden; it appears once the video reports a size or a timer runs out. Pipeline errors and the
 * end of the video task reach the window through a shared WindowLink, report the error if there is
 * one and close the window. Closing stops the task, the bus watch and the pipeline, and run_app()
 * then returns the recorded error.
 */
#include "mirror/window.hpp"

#include "base/log.hpp"
#include "config/i18n.hpp"
#include "mirror/hyprland.hpp"
#include "mirror/input.hpp"
#include "mirror/video_pipeline.hpp"
#include "mirror/video_task.hpp"

#include <fmt/format.h>
#include <gdkmm/display.h>
#include <gdkmm/monitor.h>
#include <gdkmm/paintable.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/eventcontrollermotion.h>
#include <gtkmm/eventcontrollerscroll.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/picture.h>
#include <glibmm/main.h>

#include <memory>
#include <optional>

namespace mirror::window {

namespace {

auto& log = base::log::target("mirror::window");

class MirrorWindow;

// What outlives the window for the callbacks that hold it weakly: the bus watch and the
// video task's watcher. GTK main thread only.
struct WindowLink {
  // Set by the window's constructor and cleared by its destructor, so a callback must test it
  // before use.
  MirrorWindow* window = nullptr;
  // Kept here rather than in the window so that an error can still be reported once the window is
  // gone.
  mirror::OnMirrorError on_error;
};

constexpr const char* kStyleClass = "tq-mirror";

// The default size leaves exactly kHeaderAllowance pixels above the picture, so the header
// bar is held at that height whatever the theme's button metrics, and the frame that GTK draws
// round windows without a compositor (padding and border on every side) is left off: it would
// take room from the picture and letterbox the video.
void add_style(const Glib::RefPtr<Gdk::Display>& display) {
  static bool added = false;
  if (added) return;
  added = true;
  // A button is 6 + 1 + 4 + 24 + 4 + 1 + 6 pixels tall: margin, border, padding, content.
  static_assert(kHeaderAllowance == 46);
  auto css = Gtk::CssProvider::create();
  // Doubled braces come out of fmt as single CSS braces. The 46px and the button metrics are
  // literals, so they have to change together with the assertion above.
  css->load_from_data(fmt::format(
      "window.{0}.solid-csd {{ padding: 0; border-width: 0; box-shadow: none; }}"
      "window.{0}.solid-csd headerbar {{ margin: 0; }}"
      "headerbar.{0} {{ min-height: 46px; padding-top: 0; padding-bottom: 0; }}"
      "headerbar.{0} button {{ min-height: 24px; margin-top: 6px; margin-bottom: 6px; border-top-width: 1px; "
      "border-bottom-width: 1px; padding-top: 4px; padding-bottom: 4px; }}",
      kStyleClass));
  gtk_style_context_add_provider_for_display(display->gobj(), GTK_STYLE_PROVIDER(css->gobj()),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Looks up every keyval the physical key can produce and picks the Latin letter among them, so
// shortcuts work in other layouts: a key that types a Cyrillic letter still yields "c" if a Latin
// layout has it there. Returns 0 when the display has no mapping for the key.
unsigned latin_keyval_of(const Gtk::Widget& widget, guint keycode) {
  GdkKeymapKey* keys = nullptr;
  guint* keyvals = nullptr;
  int n = 0;
  if (!gdk_display_map_keycode(const_cast<GdkDisplay*>(widget.get_display()->gobj()), keycode, &keys, &keyvals, &n)) {
    return 0;
  }
  const unsigned latin = latin_letter_keyval({keyvals, static_cast<std::size_t>(n)});
  // GDK hands both arrays to the caller, so they are freed here once the letter is chosen.
  g_free(keys);
  g_free(keyvals);
  return latin;
}

class MirrorWindow : public Gtk::ApplicationWindow {
public:
  // The paintable is read from pipeline_, which works because pipeline_ is declared, and so
  // initialised, before paintable_. The `true` in the wrap takes a reference of its own.
  MirrorWindow(const Glib::RefPtr<Gtk::Application>& app, std::unique_ptr<VideoPipeline> pipeline,
               mirror::ControlSender control, const mirror::MirrorOptions& options, mirror::OnMirrorError on_error)
      : Gtk::ApplicationWindow(app),
        pipeline_(std::move(pipeline)),
        paintable_(Glib::wrap(pipeline_->paintable(), true)),
        control_(std::move(control)),
        link_(std::make_shared<WindowLink>(WindowLink{this, std::move(on_error)})) {
    picture_.set_paintable(paintable_);
    picture_.set_can_shrink(true);
    picture_.set_hexpand(true);
    picture_.set_vexpand(true);
    set_title(options.title);
    set_icon_name(kIconName);
    set_default_size(kInitialSize.width, kInitialSize.height);
    set_child(picture_);
    pipeline_->set_scale_factor(picture_.get_scale_factor());
    picture_.property_scale_factor().signal_changed().connect(
        [this] { pipeline_->set_scale_factor(picture_.get_scale_factor()); });
    add_css_class(kStyleClass);
    add_style(get_display());
    build_header_bar();
    attach_input();
  }

  // The link is cleared first, so a late callback finds no window. After a normal close
  // shut_down() has already run once; the empty task_ and the cleared flag then skip their steps.
  ~MirrorWindow() override {
    link_->window = nullptr;
    shut_down();
  }

  // Bus watch, playing state and the video task; on failure nothing is left running.
  mirror::Result<void> start(boost::asio::any_io_executor runtime, const mirror::MirrorOptions& options) {
    mirror::gst::Ptr<GstBus> bus(gst_element_get_bus(pipeline_->pipeline()));
    // The watch owns a heap copy of the shared link, which the last argument deletes when the
    // watch is removed. It therefore never holds a bare pointer to the window.
    const guint watch = gst_bus_add_watch_full(bus.get(), G_PRIORITY_DEFAULT, &MirrorWindow::on_bus_message,
                                               new std::shared_ptr<WindowLink>(link_), [](gpointer data) {
                                                 delete static_cast<std::shared_ptr<WindowLink>*>(data);
                                               });
    if (watch == 0) return base::unexpected(mirror::Error::pipeline("Bus already has a watch"));
    bus_watched_ = true;
    // Playing comes before the task is spawned, so a failure here has only the watch to undo.
    if (auto played = pipeline_->play(); !played) {
      remove_bus_watch();
      return played;
    }
    // The task gets its own reference to the source element, and its watcher captures the link
    // instead of `this`, because either may outlast the window.
    task_ = mirror::video::VideoTask::spawn(runtime, mirror::gst::Ptr<GstElement>(GST_ELEMENT(gst_object_ref(pipeline_->source()))),
                                    options.request(), options.video_port,
                                    [link = link_](std::optional<mirror::Result<void>> outcome) {
                                      watch_video_task(*link, std::move(outcome));
                                    });
    // Slots made with mem_fun on a GTK object are disconnected when it is destroyed, so neither
    // this one nor the timer can call a dead window.
    paintable_->signal_invalidate_size().connect(sigc::mem_fun(*this, &MirrorWindow::on_invalidate_size));
    Glib::signal_timeout().connect_once(sigc::mem_fun(*this, &MirrorWindow::on_show_timer), kShowWithoutFrameMs);
    return {};
  }

private:
  void build_header_bar() {
    auto* header = Gtk::make_managed<Gtk::HeaderBar>();
    header->add_css_class(kStyleClass);
    auto button = [](const char* icon, std::string_view tooltip) {
      auto* b = Gtk::make_managed<Gtk::Button>();
      b->set_icon_name(icon);
      b->set_tooltip_text(std::string(tooltip));
      // Keys typed after a click belong to the phone, not to the button.
      b->set_focus_on_click(false);
      b->set_focusable(false);
      return b;
    };
    // The click handler outlives this function, so it copies the keycode; `button` and `header`
    // are used only while the bar is being built.
    auto nav = [this, &button, header](const char* icon, std::string_view tooltip, int keycode) {
      auto* b = button(icon, tooltip);
      b->signal_clicked().connect([this, keycode] { send(key_tap(keycode)); });
      header->pack_start(*b);
    };
    nav("go-previous-symbolic", config::i18n::tr("Назад"), kKeycodeBack);
    nav("go-home-symbolic", config::i18n::tr("Домой"), kKeycodeHome);
    nav("view-grid-symbolic", config::i18n::tr("Недавние"), kKeycodeRecents);
    auto* rotate = button("object-rotate-right-symbolic", config::i18n::tr("Повернуть экран телефона (портрет / альбом)"));
    rotate->signal_clicked().connect([this] { send(rotate_message()); });
    header->pack_start(*rotate);
    auto* power = button("system-shutdown-symbolic", config::i18n::tr("Экран вкл/выкл"));
    power->signal_clicked().connect([this] { send(key_tap(kKeycodePower)); });
    header->pack_end(*power);
    set_titlebar(*header);
  }

  void attach_input() {
    auto drag = Gtk::GestureDrag::create();
    drag->set_button(GDK_BUTTON_PRIMARY);
    drag->signal_drag_begin().connect([this](double x, double y) {
      // An empty result means the press starts no touch: the focus stays where it was and nothing
      // is sent.
      auto down = drag_.begin({x, y}, view());
      if (!down) return;
      picture_.grab_focus();
      send(std::move(down));
    });
    // GTK reports update and end as offsets from where the drag began, not as positions; only
    // begin() gets a point.
    drag->signal_drag_update().connect([this](double dx, double dy) { send(drag_.update({dx, dy}, view())); });
    drag->signal_drag_end().connect([this](double dx, double dy) { send(drag_.end({dx, dy}, view())); });
    picture_.add_controller(drag);

    auto click = Gtk::GestureClick::create();
    // Button 0 makes the gesture listen to all buttons, so the handler asks which one was pressed.
    // It captures a raw pointer, since a counted one would make the gesture keep itself alive.
    click->set_button(0);
    click->signal_pressed().connect(
        [this, gesture = click.get()](int, double, double) { send(button_pressed(gesture->get_current_button())); });
    picture_.add_controller(click);

    auto motion = Gtk::EventControllerMotion::create();
    // Scroll events bring only deltas, so the last pointer position is remembered for the scroll
    // message.
    motion->signal_motion().connect([this](double x, double y) { pointer_ = {x, y}; });
    picture_.add_controller(motion);

    auto scroll = Gtk::EventControllerScroll::create();
    scroll->set_flags(Gtk::EventControllerScroll::Flags::BOTH_AXES);
    scroll->signal_scroll().connect(
        [this](double dx, double dy) {
          send(scroll_message(pointer_, dx, dy, view()));
          return true;
        },
        false);
    picture_.add_controller(scroll);
    picture_.set_focusable(true);

    // Capture phase: every key reaches the phone before any widget of the window sees it.
    auto keys = Gtk::EventControllerKey::create();
    keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    keys->signal_key_pressed().connect(
        [this](guint keyval, guint keycode, Gdk::ModifierType state) {
          const auto mods = static_cast<unsigned>(state);
          // The Latin letter is looked up only while Control is held; otherwise 0 is passed and
          // the keyval stands alone.
          const unsigned latin = (mods & GDK_CONTROL_MASK) ? latin_keyval_of(*this, keycode) : 0;
          auto outcome = key_pressed(keyval, mods, latin);
          send(std::move(outcome.messages));
          // A key that is not handled goes on to the window's widgets as usual.
          return outcome.handled;
        },
        false);
    keys->signal_key_released().connect([this](guint keyval, guint, Gdk::ModifierType state) {
      send(key_released(keyval, static_cast<unsigned>(state)));
    });
    add_controller(keys);
  }

  // Pairs the picture's widget size with the video's own size. It is built afresh for each event,
  // so a resize or a phone rotation in the middle of a drag is taken into account.
  View view() const {
    return View{picture_.get_width(), picture_.get_height(), paintable_->get_intrinsic_width(),
                paintable_->get_intrinsic_height()};
  }

  // An empty optional sends nothing, so callers can pass on a mapping's result unchecked.
  void send(std::optional<Envelope> message) {
    if (message) control_(std::move(*message));
  }
  void send(std::vector<Envelope> messages) {
    for (auto& m : messages) control_(std::move(m));
  }

  // Runs whenever the video's size changes, including the first time, when it also shows the
  // window already sized to fit. Without a suggested size the current default stays.
  void on_invalidate_size() {
    const Size video{paintable_->get_intrinsic_width(), paintable_->get_intrinsic_height()};
    if (auto size = default_size(video, monitor_size(*this))) set_default_size(size->width, size->height);
    if (!get_visible()) present();
  }

  // Shows the window even if no video size has arrived in time; does nothing if it is already
  // visible.
  void on_show_timer() {
    if (!get_visible()) present();
  }

  bool on_close_request() override {
    shut_down();
    // False lets GTK go on and destroy the window.
    return false;
  }

  // Called on close and again from the destructor. The task is aborted and the watch removed
  // before the pipeline stops, so that neither is left working on a stopped one.
  void shut_down() {
    if (task_) task_->abort();
    task_.reset();
    remove_bus_watch();
    pipeline_->stop();
  }

  void remove_bus_watch() {
    if (!bus_watched_) return;
    mirror::gst::Ptr<GstBus> bus(gst_element_get_bus(pipeline_->pipeline()));
    gst_bus_remove_watch(bus.get());
    bus_watched_ = false;
  }

  // An empty outcome is ignored, an error is reported and closes the window, and a success just
  // closes it. Reporting comes first because closing the last window ends the application, after
  // which run_app() reads the recorded error.
  static void watch_video_task(WindowLink& link, std::optional<mirror::Result<void>> outcome) {
    if (!outcome) return;
    if (!*outcome) {
      const mirror::Error& error = outcome->error();
      TQ_WARN(log, fmt::format("video stopped: {}", error.display()));
      (*link.on_error)(error);
    }
    if (link.window) link.window->close();
  }

  static gboolean on_bus_message(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return G_SOURCE_CONTINUE;
    // A copy of its own keeps the link alive to the end of this call, although closing the window
    // below removes the watch and with it the watch's copy.
    const std::shared_ptr<WindowLink> link = *static_cast<std::shared_ptr<WindowLink>*>(data);
    GError* raw = nullptr;
    gchar* debug = nullptr;
    // Both results belong to the caller: the error is released by its smart pointer, the debug
    // text by hand after logging.
    gst_message_parse_error(message, &raw, &debug);
    mirror::gst::ErrorPtr error(raw);
    const std::string text = error ? error->message : "";
    TQ_ERROR(log, "video pipeline error", base::log::kv("error", text), base::log::kv("debug", debug ? debug : ""));
    g_free(debug);
    (*link->on_error)(mirror::Error::pipeline(text));
    if (link->window) link->window->close();
    return G_SOURCE_CONTINUE;
  }

  std::unique_ptr<VideoPipeline> pipeline_;
  Glib::RefPtr<Gdk::Paintable> paintable_;
  Gtk::Picture picture_;
  mirror::ControlSender control_;
  std::shared_ptr<WindowLink> link_;
  // Empty until start() succeeds and again after shut_down().
  std::optional<mirror::video::VideoTask> task_;
  bool bus_watched_ = false;
  DragTouch drag_;
  // In the picture's coordinates, as the motion controller is attached to it.
  Point pointer_;
};

}  // namespace

// Unlike gtk_init(), this returns false instead of ending the process when no display can be
// opened.
bool display_available() { return gtk_init_check(); }

// Takes the first monitor in the display's list, which need not be the one showing the window, in
// application pixels. An empty list gives a null object, and the fallback size is returned.
Size monitor_size(const Gtk::Widget& widget) {
  auto monitors = const_cast<Gtk::Widget&>(widget).get_display()->get_monitors();
  if (auto monitor = std::dynamic_pointer_cast<Gdk::Monitor>(monitors->get_object(0))) {
    Gdk::Rectangle geometry;
    monitor->get_geometry(geometry);
    return {geometry.get_width(), geometry.get_height()};
  }
  return {kFallbackMonitorWidth, kFallbackMonitorHeight};
}

mirror::Result<Gtk::ApplicationWindow*> open(const Glib::RefPtr<Gtk::Application>& app,
                                             boost::asio::any_io_executor runtime, mirror::ControlSender control,
                                             const mirror::MirrorOptions& options, mirror::OnMirrorError on_error) {
  auto pipeline = VideoPipeline::create();
  if (!pipeline) return base::unexpected(pipeline.error());
  // Managed: deleted when GTK destroys the window after it closes.
  auto* window = Gtk::make_managed<MirrorWindow>(app, std::move(*pipeline), std::move(control), options,
                                                 std::move(on_error));
  if (auto started = window->start(std::move(runtime), options); !started) {
    // No window has been shown yet, so it is destroyed directly instead of going through a close
    // request.
    window->destroy();
    return base::unexpected(started.error());
  }
  mirror::hyprland::ensure_rules();
  return window;
}

mirror::Result<void> run_app(boost::asio::any_io_executor runtime, mirror::ControlSender control,
                             mirror::MirrorOptions options) {
  if (auto checked = check_elements(); !checked) return checked;
  // Non-unique: a second mirror process must open its own phone, not hand its activation
  // to the first one.
  auto app = Gtk::Application::create(kMirrorAppId, Gio::Application::Flags::NON_UNIQUE);
  // Shared by both error paths: failing to open, and an error during the mirroring. A later error
  // replaces an earlier one, and a plain close leaves it empty, which counts as success.
  auto recorded = std::make_shared<std::optional<mirror::Error>>();
  auto record_error = std::make_shared<std::function<void(mirror::Error)>>(
      [recorded](mirror::Error error) { *recorded = std::move(error); });
  // Capturing locals by reference works because run() below blocks in this same frame until the
  // application ends.
  app->signal_activate().connect([&] {
    auto opened = open(app, runtime, control, options, record_error);
    if (!opened) {
      *recorded = opened.error();
      app->quit();
    }
  });
  app->run(0, nullptr);
  if (*recorded) return base::unexpected(**recorded);
  return {};
}

}  // namespace mirror::window
