#include "settings/firewall.hpp"

#include <glib.h>

#include <fmt/format.h>

namespace tarnquill::settings {

namespace {

constexpr std::uint16_t kDefaultLinkPort = 27190;

std::string trimmed_text(const char* bytes) {
  if (!bytes) return {};
  gchar* valid = g_utf8_make_valid(bytes, -1);
  std::string text(g_strstrip(valid));
  g_free(valid);
  return text;
}

bool answers(const std::string& program, const std::vector<std::string>& args, std::string_view expected) {
  auto out = run_command(program, args);
  return out && out->output == expected;
}

}  // namespace

std::optional<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args) {
  std::vector<gchar*> argv;
  argv.push_back(const_cast<gchar*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status,
                    nullptr)) {
    return std::nullopt;
  }
  CommandOutput result{g_spawn_check_wait_status(status, nullptr) == TRUE, trimmed_text(out)};
  g_free(out);
  g_free(err);
  return result;
}

FirewallStatus firewall_status(std::uint16_t port) {
  if (answers("firewall-cmd", {"--state"}, "running")) {
    bool open = answers("firewall-cmd", {"--query-port", fmt::format("{}/tcp", port)}, "yes");
    // The firewalld service of our name covers only the default port.
    if (!open && port == kDefaultLinkPort) open = answers("firewall-cmd", {"--query-service", "tarnquill"}, "yes");
    return {open ? FirewallStatus::Kind::Open : FirewallStatus::Kind::Closed, "firewalld"};
  }
  auto ufw = run_command("systemctl", {"is-active", "--quiet", "ufw"});
  // ufw's rules are not readable without administrator rights.
  if (ufw && ufw->success) return {FirewallStatus::Kind::Unknown, "ufw"};
  return {};
}

}  // namespace tarnquill::settings
