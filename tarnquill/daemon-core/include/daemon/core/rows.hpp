#pragma once
// The phone rows that the tray and the settings window show, built from the settings, the
// running sessions, the reconnect statuses and the link-connected phones.
#include "config/config.hpp"
#include "daemon/core/deps.hpp"
#include "discovery/supervisor.hpp"
#include "phone_link/server.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill::daemon {

struct PhoneRow {
  std::string serial;
  std::string name;
  std::optional<std::string> status;
  bool reachable = false;
  bool full = false;
  bool link = false;
  bool audio = false;
  bool webcam = false;
  bool operator==(const PhoneRow&) const = default;
};

// What the rows need of a link-connected phone.
struct LinkPhoneView {
  std::string key;  // its adb serial when configured, else "link:" and the id
  std::string name;
  std::optional<std::string> serial;
  bool matches(std::string_view s) const { return key == s || (serial && *serial == s); }
};

// The full-mode progress line for a phone without a running session (already translated).
std::string status_line(const discovery::supervisor::ReconnectStatus* status);

// A row's mode as the tray's menu and the diagnostics page name it (already translated).
std::string mode_of(const PhoneRow& row);
// One line per row for the diagnostics page: its name and mode, with a hint for an offline phone.
std::vector<std::string> mode_label(const std::vector<PhoneRow>& rows);

// One row per configured phone, then one per link phone that matches none, sorted by name
// (bytes, stable). `audio` and `webcam` hold the serials whose bridge task still runs.
std::vector<PhoneRow> collect_rows(const config::Config& config, const Registry& registry,
                                   const discovery::supervisor::StatusMap& statuses,
                                   const std::vector<LinkPhoneView>& link_phones, const std::set<std::string>& audio,
                                   const std::set<std::string>& webcam);

// One check per paired record in list order, stale offline duplicates pruned.
std::vector<phone_link::LinkPhoneCheck> collect_link_phone_checks(const config::Config& config,
                                                                  const std::set<std::string>& online_ids,
                                                                  const phone_link::LinkServer& link);

}  // namespace tarnquill::daemon
