// The tray's commands: the phone's screen, its sound on the computer, its camera as the
// webcam, sending it a file, ringing it, the settings window and quitting.
#include "daemon/app/daemon.hpp"
#include "daemon/app/tray_commands.hpp"

#include "config/i18n.hpp"
#include "mirror/audio.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <giomm/notification.h>
#include <glibmm/main.h>
#include <gtk/gtk.h>

#include <cstdlib>

namespace tarnquill::daemon {

namespace {

using config::i18n::tr;
using config::i18n::trf;

// Stops and drops the serial's bridge; true when it was still running (the toggle turned it off).
template <class Bridges>
bool stop_bridge(Bridges& bridges, const std::string& serial) {
  // extract() takes the entry out of the map whether or not its task still runs, and the node
  // destroys the bridge on return.
  auto node = bridges.extract(serial);
  if (!node) return false;
  // Read before stop(), which could itself end the task. A bridge that had already died by itself
  // gives false, so the same click goes on to start a new one instead of merely clearing the dead
  // entry.
  const bool running = !node.mapped().is_finished();
  node.mapped().stop();
  return running;
}

// The serials whose bridge task still runs.
template <class Bridges>
std::set<std::string> running_serials(const Bridges& bridges) {
  // Finished bridges stay in the map until the next toggle, so the map's keys alone would
  // overstate what is running.
  std::set<std::string> serials;
  for (const auto& [serial, bridge] : bridges) {
    if (!bridge.is_finished()) serials.insert(serial);
  }
  return serials;
}

auto& log = base::log::target("tarnquill::daemon");

// What one open chooser needs once the user answers; the phone's channels were copied before
// it was shown, so no daemon state is held while it is up.
struct ChooserContext {
  // Keeps the daemon alive while the chooser is open; the reference goes when the signal handler's
  // data is freed.
  std::shared_ptr<Daemon> daemon;
  std::string name;
  base::Sender<proto::Envelope> file_out;
  std::shared_ptr<phone_link::files::Confirmations> confirmations;
};

// Parameters are taken by value because the coroutine outlives the call that spawns it; references
// would dangle after the first suspension.
asio::awaitable<void> send_task(std::filesystem::path path, base::Sender<proto::Envelope> file_out,
                                std::shared_ptr<phone_link::files::Confirmations> confirmations,
                                asio::any_io_executor blocking, base::OneshotSender<SendOutcome> reply) {
  // The path is passed without a move because its file name is still needed for the reply.
  auto sent = co_await phone_link::files::send_file(path, std::move(file_out), std::move(confirmations), blocking);
  if (sent) {
    reply.send(SendOutcome(path.filename()));
  } else {
    // The error travels as display text, which file_sent_result shows unchanged as the
    // notification's body.
    reply.send(base::unexpected(sent.error().display()));
  }
}

// Where loopback devices are looked for, and what the camera writes to. A test build may point
// both elsewhere: no loopback device can be loaded under test.
std::filesystem::path loopback_root() {
#ifdef TQ_TEST_HOOKS
  // An empty variable counts as unset, so it cannot turn the search root into an empty path.
  if (const char* root = std::getenv("TQ_TEST_VIDEO4LINUX"); root && *root) return root;
#endif
  return mirror::webcam::kSysfsRoot;
}

mirror::webcam::Hooks webcam_hooks() {
  mirror::webcam::Hooks hooks;
#ifdef TQ_TEST_HOOKS
  // The loopback sink's caps; nobody reads it, so it keeps only the newest frame.
  if (const char* sink = std::getenv("TQ_TEST_WEBCAM_SINK"); sink && *sink)
    hooks.sink = "appsink name=sink sync=false max-buffers=1 drop=true caps=video/x-raw,format=YUY2";
#endif
  return hooks;
}

void post_webcam_notice(Gtk::Application& app, const std::string& title, const std::string& body) {
  auto notification = Gio::Notification::create(title);
  if (!body.empty()) notification->set_body(body);
  notification->set_default_action("app.settings");
  // All webcam notices share one id, so a newer one takes the place of the last.
  app.send_notification("webcam", notification);
}

}  // namespace

mirror::webcam::WebcamOptions webcam_options(const config::WebcamConfig& webcam, std::string device,
                                             std::string owner) {
  // Size and frame rate come from one mode value, so the request sent to the camera and the
  // output's own width, height and fps agree.
  const auto mode = webcam.mode();
  mirror::webcam::WebcamOptions options;
  options.device = std::move(device);
  options.request = {mode.width, mirror::webcam::kBitRate, mode.fps};
  options.width = mode.width;
  options.height = mode.height;
  options.fps = mode.fps;
  options.front = webcam.front;
  options.mic = webcam.mic;
  options.mirror = webcam.mirror;
  options.wide = webcam.wide;
  // Degrees become quarter turns from 0 to 3: 270 gives 3, 360 wraps to 0 and 450 gives 1. Integer
  // division drops the rest, so 100 counts as 90.
  options.rotation = (webcam.rotation / 90) % 4;
  options.owner = std::move(owner);
  return options;
}

asio::awaitable<void> tray_refresh_loop(base::Receiver<TrayDirty> dirty, std::shared_ptr<tray::Tray> tray,
                                        std::shared_ptr<Daemon> daemon) {
  while (auto message = co_await dirty.recv()) tray->set_phones(daemon->phones());
}

void Daemon::on_tray_command(TrayCommand command) {
  using Kind = TrayCommand::Kind;
  switch (command.kind) {
    case Kind::ShowScreen: open_mirror(command.serial); break;
    case Kind::ToggleAudio: toggle_audio(command.serial); break;
    case Kind::ToggleWebcam: toggle_webcam(command.serial); break;
    case Kind::SendFile: choose_file_to_send(command.serial); break;
    case Kind::FindPhone: find_phone(command.serial, true); break;
    case Kind::Settings: open_settings(); break;
    // Only asks the application to quit; no bridge is stopped here.
    case Kind::Quit: app_->quit(); break;
  }
}

void Daemon::toggle_audio(const std::string& serial) {
  // Switching off comes first and needs neither the registry nor the plugins, so a bridge can be
  // stopped even after its phone has left the registry.
  if (stop_bridge(audio_, serial)) {
    mark_tray_dirty();
    return;
  }
  auto hit = deps_.registry->lookup(serial);
  // The phone may have gone between the drawing of the menu and the click; nothing was started
  // then, so there is nothing to report.
  if (!hit) return;
  if (!mirror_available_) {
    TQ_WARN(log, "audio: GStreamer plugins missing, see the warning at startup");
    return;
  }
  auto started = mirror::audio::start(runtime_.executor(), hit->entry.ports.audio);
  if (started) {
    audio_.insert_or_assign(serial, std::move(*started));
    // Must follow the insertion: the watch takes its first snapshot from the map, and its timer
    // stops when it finds nothing running.
    watch_bridges();
  } else {
    TQ_WARN(log, "audio: " + started.error().display());
  }
  mark_tray_dirty();
}

void Daemon::toggle_webcam(const std::string& serial) {
  // Works as in toggle_audio: a running bridge is stopped and the call ends, while a finished one
  // is only removed and a new start follows.
  if (stop_bridge(webcams_, serial)) {
    mark_tray_dirty();
    return;
  }
  auto hit = deps_.registry->lookup(serial);
  if (!hit) return;
  if (!mirror_available_) {
    TQ_WARN(log, "webcam: GStreamer plugins missing, see the warning at startup");
    return;
  }
  // Looked up on each start, so a loopback module loaded while the daemon runs is found without a
  // restart.
  auto device = mirror::webcam::find_loopback_device(loopback_root());
  if (!device) {
    post_webcam_notice(*app_, std::string(tr("Веб-камера не настроена")),
                       std::string(tr("Нужен модуль v4l2loopback — настройте его в «Настройки» → «Веб-камера».")));
    return;
  }
  // Settings are read at this moment and copied into the options; a later change reaches the
  // bridge only at its next start. The phone's model goes in as the owner, the kind of name a busy
  // notice shows.
  const auto options = webcam_options(settings_->config()->webcam, *device, hit->entry.model);
  auto started =
      mirror::webcam::start(runtime_.executor(), hit->entry.ports.camera, hit->entry.ports.mic, options, webcam_hooks());
  if (started) {
    TQ_INFO(log, "webcam on", base::log::kv("serial", base::cut_for_log(serial)), base::log::kv("device", *device));
    webcams_.insert_or_assign(serial, std::move(*started));
    watch_bridges();
  } else if (const auto* busy = started.error().get<mirror::Error::DeviceBusy>()) {
    // Every loopback device is held by another phone's bridge: that one keeps running.
    post_webcam_notice(*app_, mirror::webcam::busy_text(busy->owner), {});
    return;
  } else {
    TQ_WARN(log, "webcam: " + started.error().display());
  }
  mark_tray_dirty();
}

void Daemon::watch_bridges() {
  // One timer serves both audio and webcam bridges. If it is already running, the shown sets must
  // stay as they are, since the next tick compares against them to notice the new bridge.
  if (bridge_watch_.connected()) return;
  // What the tray was just told; a bridge that ends before the first look is a change too.
  shown_audio_ = running_audio();
  shown_webcams_ = running_webcams();
  bridge_watch_ = Glib::signal_timeout().connect_seconds(
      [weak = weak_from_this()] {
        // A weak reference keeps the timer from holding the daemon alive. Returning false, when
        // the daemon is gone or nothing runs, removes the timer.
        auto self = weak.lock();
        return self && self->check_bridges();
      },
      1);
}

// Catches bridges that end without a click, which no other code here reports to the tray. With {A,
// B} shown and B finished, the sets differ, the tray is refreshed once and later ticks stay quiet;
// when A ends too, the tray is refreshed again and the timer stops.
bool Daemon::check_bridges() {
  auto audio = running_audio();
  auto webcams = running_webcams();
  if (audio != shown_audio_ || webcams != shown_webcams_) {
    shown_audio_ = std::move(audio);
    shown_webcams_ = std::move(webcams);
    mark_tray_dirty();
  }
  // Nothing left running: the watch ends until the next bridge starts.
  return !shown_audio_.empty() || !shown_webcams_.empty();
}

std::set<std::string> Daemon::running_audio() const { return running_serials(audio_); }

std::set<std::string> Daemon::running_webcams() const { return running_serials(webcams_); }

void Daemon::choose_file_to_send(const std::string& serial) {
  const auto* entry = find_link_phone(serial);
  if (!entry) return;
  // Copies what sending needs, because the phone may disconnect and its entry vanish while the
  // user is choosing. Ownership passes to the signal connection below, whose destroy function
  // deletes it.
  auto* context = new ChooserContext{shared_from_this(), entry->name, entry->file_out, entry->confirmations};
  const std::string title(tr("Отправить файл на телефон"));
  const std::string accept(tr("Отправить"));
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, accept.c_str(), nullptr);
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        on_send_file_response(dialog, response, data);
      }),
      context, [](gpointer data, GClosure*) { delete static_cast<ChooserContext*>(data); }, GConnectFlags(0));
  // Returns at once; the answer comes through the "response" signal, so the main loop is not
  // blocked.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void Daemon::on_send_file_response(GtkNativeDialog* dialog, int response, void* data) {
  auto* context = static_cast<ChooserContext*>(data);
  std::optional<std::filesystem::path> path;
  // Cancelling or closing the chooser leaves the path empty, which ends the method after the
  // cleanup.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
      // g_file_get_path gives null for a file with no local path, such as one on some remote
      // locations; such a choice is treated like a cancel.
      if (char* local = g_file_get_path(file)) {
        path = local;
        g_free(local);
      }
      g_object_unref(file);
    }
  }
  // Everything needed later is copied out before the dialog is destroyed, since context dangles
  // after that.
  std::shared_ptr<Daemon> self = context->daemon;
  std::string name = context->name;
  auto file_out = context->file_out;
  auto confirmations = context->confirmations;
  // Destroying the chooser frees the context with its signal handler.
  gtk_native_dialog_destroy(dialog);
  // gtk_native_dialog_destroy does not release the reference obtained when the chooser was
  // created, so it is dropped separately, on the cancel path too.
  g_object_unref(dialog);
  if (!path) return;
  // The two ends split the work: send_task runs on the runtime's executor and replies once, while
  // file_sent_result waits on the daemon's local side, where the notification is sent.
  auto [tx, rx] = base::oneshot<SendOutcome>(self->runtime_.executor());
  auto sending = base::Task<void>::spawn(self->runtime_.executor(),
                                         send_task(std::move(*path), std::move(file_out), std::move(confirmations),
                                                   self->runtime_.blocking_pool().get_executor(), std::move(tx)));
  self->spawn_local(file_sent_result(self->app_, std::move(sending), std::move(rx), std::move(name)));
}

// The sending parameter is never read; it holds the task's handle in the coroutine frame for as
// long as the reply is awaited.
asio::awaitable<void> Daemon::file_sent_result(Glib::RefPtr<Gtk::Application> app,
                                               [[maybe_unused]] base::Task<void> sending,
                                               base::OneshotReceiver<SendOutcome> reply, std::string name) {
  auto outcome = co_await reply.recv();
  // No reply means the sending end went away without a result, and then neither success nor
  // failure is claimed.
  if (!outcome) co_return;
  Glib::RefPtr<Gio::Notification> notification;
  if (outcome->has_value()) {
    // Sent only once the phone confirmed it has the whole file.
    notification = Gio::Notification::create(trf("Файл отправлен на «{}»", name));
    const std::string file = outcome->value().string();
    // A name that is not valid UTF-8 is left out, and the notification keeps just its title.
    if (g_utf8_validate(file.data(), static_cast<gssize>(file.size()), nullptr)) notification->set_body(file);
  } else {
    notification = Gio::Notification::create(std::string(tr("Файл не отправлен")));
    notification->set_body(outcome->error());
  }
  app->send_notification(notification);
}

}  // namespace tarnquill::daemon
