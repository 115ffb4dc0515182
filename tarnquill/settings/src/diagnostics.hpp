#pragma once
// The diagnostics page's checks: what the probes found, turned into rows with a mark, a title
// and a detail. The probes run on a worker thread; the rows are made on the GTK thread.
#include "daemon/core/rows.hpp"
#include "phone_link/server.hpp"
#include "settings/firewall.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnquill::settings {

enum class Check { Failed, Fine, Unknown };

struct CheckLine {
  Check state = Check::Unknown;
  std::string title;
  std::string detail;
  bool operator==(const CheckLine&) const = default;
};

// What the worker thread finds out; each probe killed past `limit` counts as not there.
struct Probes {
  std::optional<FirewallStatus> firewall;  // asked only while the link listens
  bool adb = false;
  std::optional<std::string> notifier;  // the notification server's name
};
Probes run_probes(std::optional<std::uint16_t> listening, std::chrono::milliseconds limit);

// The name of the session bus's notification server, asked with a 1 s limit.
std::optional<std::string> notification_server();

CheckLine link_check(std::uint16_t configured, std::optional<std::uint16_t> listening);
CheckLine firewall_check(const FirewallStatus& status, std::uint16_t port);
// Whether the firewall row offers "Открыть порт".
bool can_open_port(const FirewallStatus& status);
CheckLine adb_check(bool found);
CheckLine notifier_check(const std::optional<std::string>& name);
CheckLine phone_app_check(const phone_link::LinkPhoneCheck& check);
CheckLine phones_check(const std::vector<daemon::PhoneRow>& rows);

}  // namespace tarnquill::settings
