#pragma once
// The phone's sound on the computer and its camera as the webcam: at most one bridge of each per
// phone, toggled from the tray. GTK thread only; the bridges run on the runtime.
#include "config/config.hpp"
#include "daemon/core/deps.hpp"
#include "mirror/audio.hpp"
#include "mirror/webcam.hpp"

#include "base/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <gtkmm/application.h>
#include <sigc++/connection.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarnquill::daemon {

// The bridge's options for the settings' webcam section on `device`, for the phone `owner`.
mirror::webcam::WebcamOptions webcam_options(const config::WebcamConfig& webcam, std::string device,
                                             std::string owner);

class MediaBridges : public std::enable_shared_from_this<MediaBridges> {
public:
  // `config` is the daemon's settings, read for the webcam's options; without `available`
  // (GStreamer plugins missing) no bridge starts.
  MediaBridges(boost::asio::any_io_executor runtime, Glib::RefPtr<Gtk::Application> app,
               std::shared_ptr<const Registry> registry, std::shared_ptr<const config::Config> config,
               base::Sender<TrayDirty> tray_dirty, bool available);
  MediaBridges(const MediaBridges&) = delete;
  MediaBridges& operator=(const MediaBridges&) = delete;
  ~MediaBridges();

  // Starts the phone's bridge, or stops it while it runs.
  void toggle_audio(const std::string& serial);
  void toggle_webcam(const std::string& serial);
  // The serials whose bridge still runs.
  std::set<std::string> running_audio() const;
  std::set<std::string> running_webcams() const;
  // On the way out: every bridge stops.
  void stop();

private:
  // A toggle's common start: stops the serial's running bridge, or gives the phone to start one
  // for (none when it is unknown or GStreamer's plugins are missing).
  template <class Bridges>
  std::optional<RegistryHit> begin_toggle(Bridges& bridges, const std::string& serial, std::string_view what);
  // Keeps a bridge that started, or says why it did not; either way the tray is told.
  template <class Bridges, class Started>
  void keep(Bridges& bridges, const std::string& serial, std::string_view what, Started started);
  // A bridge that ends by itself turns its tray item off: while one runs, the bridges are looked
  // at every second and the tray is told when the running set changed.
  void watch();
  bool check();

  boost::asio::any_io_executor runtime_;
  Glib::RefPtr<Gtk::Application> app_;
  std::shared_ptr<const Registry> registry_;
  std::shared_ptr<const config::Config> config_;
  base::Sender<TrayDirty> tray_dirty_;
  bool available_;
  std::map<std::string, mirror::audio::AudioPlayback> audio_;
  std::map<std::string, mirror::webcam::Webcam> webcams_;
  sigc::connection watch_;
  std::set<std::string> shown_audio_;
  std::set<std::string> shown_webcams_;
};

}  // namespace tarnquill::daemon
