/*
 * Switches the audio and webcam bridges of phones on and off, with one map for each kind, keyed by
 * serial. A toggle first stops a running bridge; only if there was none does it look the phone up
 * in the registry and start a new one. A bridge can also end by itself, so a timer compares the
 * running serials with those last shown and marks the tray dirty on a difference. The timer runs
 * only while there is something to watch.
 */
#include "daemon/app/media_bridges.hpp"

#include "config/i18n.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <giomm/notification.h>
#include <glibmm/main.h>

#include <cstdlib>

namespace tarnquill::daemon {

namespace {

using config::i18n::tr;

auto& log = base::log::target("tarnquill::daemon");

// Stops and drops the serial's bridge; true when it was still running (the toggle turned it off).
template <class Bridges>
bool stop_bridge(Bridges& bridges, const std::string& serial) {
  // The bridge leaves the map even if its task has already ended. False thus covers both no bridge
  // and one that ended by itself, and in either case the toggle goes on to start a new one.
  auto node = bridges.extract(serial);
  if (!node) return false;
  // Has to be asked before stop, which may itself finish the bridge.
  const bool running = !node.mapped().is_finished();
  node.mapped().stop();
  return running;
}

// The serials whose bridge task still runs.
template <class Bridges>
std::set<std::string> running_serials(const Bridges& bridges) {
  std::set<std::string> serials;
  for (const auto& [serial, bridge] : bridges) {
    if (!bridge.is_finished()) serials.insert(serial);
  }
  return serials;
}

// Where loopback devices are looked for, and what the camera writes to. A test build may point
// both elsewhere: no loopback device can be loaded under test.
std::filesystem::path loopback_root() {
#ifdef TQ_TEST_HOOKS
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
  // An empty body is left unset, so the notice shows its title alone.
  if (!body.empty()) notification->set_body(body);
  notification->set_default_action("app.settings");
  app.send_notification("webcam", notification);
}

}  // namespace

mirror::webcam::WebcamOptions webcam_options(const config::WebcamConfig& webcam, std::string device,
                                             std::string owner) {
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
  // Turns degrees into quarter turns from 0 to 3: 270 gives 3, 360 gives 0, and 100 is rounded
  // down to 1.
  options.rotation = (webcam.rotation / 90) % 4;
  options.owner = std::move(owner);
  return options;
}

MediaBridges::MediaBridges(boost::asio::any_io_executor runtime, Glib::RefPtr<Gtk::Application> app,
                           std::shared_ptr<const Registry> registry, std::shared_ptr<const config::Config> config,
                           base::Sender<TrayDirty> tray_dirty, bool available)
    : runtime_(std::move(runtime)),
      app_(std::move(app)),
      registry_(std::move(registry)),
      config_(std::move(config)),
      tray_dirty_(std::move(tray_dirty)),
      available_(available) {}

// The timer holds only a weak pointer and would end at its next tick anyway; disconnecting ends it
// at once.
MediaBridges::~MediaBridges() { watch_.disconnect(); }

template <class Bridges>
std::optional<RegistryHit> MediaBridges::begin_toggle(Bridges& bridges, const std::string& serial,
                                                      std::string_view what) {
  // Stopping comes before the lookup, so a bridge can be switched off even when its phone has left
  // the registry or the plugins are missing.
  if (stop_bridge(bridges, serial)) {
    tray_dirty_.try_send(TrayDirty{});
    return std::nullopt;
  }
  auto hit = registry_->lookup(serial);
  // An unknown phone gives an empty result without this warning, which is only about the plugins.
  if (hit && !available_) {
    TQ_WARN(log, std::string(what) + ": GStreamer plugins missing, see the warning at startup");
    return std::nullopt;
  }
  return hit;
}

// Stores a bridge that started, or logs why it did not. The tray is told either way, as
// begin_toggle may have dropped an ended bridge from the map just before.
template <class Bridges, class Started>
void MediaBridges::keep(Bridges& bridges, const std::string& serial, std::string_view what, Started started) {
  if (started) {
    bridges.insert_or_assign(serial, std::move(*started));
    watch();
  } else {
    TQ_WARN(log, std::string(what) + ": " + started.error().display());
  }
  tray_dirty_.try_send(TrayDirty{});
}

void MediaBridges::toggle_audio(const std::string& serial) {
  auto hit = begin_toggle(audio_, serial, "audio");
  if (!hit) return;
  keep(audio_, serial, "audio", mirror::audio::start(runtime_, hit->entry.ports.audio));
}

void MediaBridges::toggle_webcam(const std::string& serial) {
  auto hit = begin_toggle(webcams_, serial, "webcam");
  if (!hit) return;
  // Searched at each toggle, so a device that appears while the daemon runs is found without a
  // restart.
  auto device = mirror::webcam::find_loopback_device(loopback_root());
  if (!device) {
    post_webcam_notice(*app_, std::string(tr("Веб-камера не настроена")),
                       std::string(tr("Нужен модуль v4l2loopback — настройте его в «Настройки» → «Веб-камера».")));
    return;
  }
  const auto options = webcam_options(config_->webcam, *device, hit->entry.model);
  auto started =
      mirror::webcam::start(runtime_, hit->entry.ports.camera, hit->entry.ports.mic, options, webcam_hooks());
  if (started) {
    TQ_INFO(log, "webcam on", base::log::kv("serial", base::cut_for_log(serial)), base::log::kv("device", *device));
  } else if (const auto* busy = started.error().get<mirror::Error::DeviceBusy>()) {
    // Every loopback device is held by another phone's bridge: that one keeps running.
    post_webcam_notice(*app_, mirror::webcam::busy_text(busy->owner), {});
    return;
  }
  keep(webcams_, serial, "webcam", std::move(started));
}

std::set<std::string> MediaBridges::running_audio() const { return running_serials(audio_); }

std::set<std::string> MediaBridges::running_webcams() const { return running_serials(webcams_); }

void MediaBridges::stop() {
  // The timer goes first, so that no check runs against the emptied maps and reports a change.
  watch_.disconnect();
  audio_.clear();
  webcams_.clear();
}

void MediaBridges::watch() {
  // One timer serves both maps. While it runs, the shown sets stay as they are, so a bridge
  // started meanwhile shows up as a difference at the next check.
  if (watch_.connected()) return;
  // What the tray was just told; a bridge that ends before the first look is a change too.
  shown_audio_ = running_audio();
  shown_webcams_ = running_webcams();
  watch_ = Glib::signal_timeout().connect_seconds(
      [weak = weak_from_this()] {
        // Returning false ends the timer, both when the object is gone and when check has nothing
        // left to watch.
        auto self = weak.lock();
        return self && self->check();
      },
      1);
}

bool MediaBridges::check() {
  auto audio = running_audio();
  auto webcams = running_webcams();
  // If audio runs for serial A alone and its task ends, the shown set is {A} and the new one is
  // empty: the tray is told within about a second, the return value is false and the timer stops.
  if (audio != shown_audio_ || webcams != shown_webcams_) {
    shown_audio_ = std::move(audio);
    shown_webcams_ = std::move(webcams);
    tray_dirty_.try_send(TrayDirty{});
  }
  // Nothing left running: the watch ends until the next bridge starts.
  return !shown_audio_.empty() || !shown_webcams_.empty();
}

}  // namespace tarnquill::daemon
