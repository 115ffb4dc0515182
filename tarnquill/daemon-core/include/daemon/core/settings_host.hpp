#pragma once
// What the settings window may ask of the running daemon. The window holds the host by shared
// reference and never reaches into the daemon's own state. GTK thread only.
#include "config/config.hpp"
#include "daemon/core/rows.hpp"
#include "discovery/qr.hpp"
#include "phone_link/server.hpp"

#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnquill::daemon {

// An app that has sent notifications: its package (the key of the muted set) and its name.
struct NotifyingApp {
  std::string package;
  std::string name;
  bool operator==(const NotifyingApp&) const = default;
};

// What the updates page shows.
struct UpdateStatus {
  std::optional<std::string> pending_version;
  std::optional<std::string> status;
  bool busy = false;
  bool can_install = false;
};

// The serial of the paired phone, or the error's text.
using PairingCallback = std::function<void(base::Result<std::string, std::string>)>;
// Success, or the error's text.
using UpdateCallback = std::function<void(base::Result<void, std::string>)>;

// The settings window's open link pairing: told the name of a newly paired phone, and that
// the pairing window closed after too many wrong codes.
struct LinkPairingListener {
  std::function<void(const std::string& name)> paired;
  std::function<void()> closed;
};

class SettingsHost {
public:
  virtual ~SettingsHost() = default;

  virtual std::vector<PhoneRow> phones() = 0;
  virtual void forget_phone(const std::string& serial) = 0;
  virtual void pair_adb_qr(discovery::pairing::QrCredentials credentials, PairingCallback done) = 0;
  virtual void pair_adb_code(std::string code, std::optional<std::string> addr, PairingCallback done) = 0;
  virtual std::vector<NotifyingApp> notification_apps() = 0;
  // The daemon's own settings, read by the window; changed only through edit_config.
  virtual std::shared_ptr<config::Config> config() = 0;
  // Makes `change` in the daemon's settings at once and writes it to the file soon after,
  // without waiting on another process; false when it changes nothing.
  virtual bool edit_config(config::Store::Change change) = 0;
  virtual void open_phone_bluetooth(const std::string& serial) = 0;
  virtual std::optional<phone_link::LinkPairingOffer> start_link_pairing(LinkPairingListener listener) = 0;
  virtual void cancel_link_pairing() = 0;
  virtual void set_full_mode(const std::string& serial, bool on) = 0;
  virtual void restart_on_phone(const std::string& serial) = 0;
  virtual std::optional<std::uint16_t> link_port() = 0;
  virtual std::vector<phone_link::LinkPhoneCheck> link_phone_checks() = 0;
  virtual bool find_phone(const std::string& serial, bool ring) = 0;
  virtual void toggle_webcam(const std::string& serial) = 0;
  virtual UpdateStatus update_status() = 0;
  virtual void check_updates_now(UpdateCallback done) = 0;
  virtual void install_update(UpdateCallback done) = 0;
};

}  // namespace tarnquill::daemon
