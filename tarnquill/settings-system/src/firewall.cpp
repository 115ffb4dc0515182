/*
 * Finds out whether a TCP port is open in the local firewall, and opens it through an elevated
 * shell script. The probes go through run_process, which turns a failed start or a timeout into an
 * error string; run_command drops that text, so a missing tool and a hung one look the same to a
 * probe. firewall_status asks firewalld first and looks at ufw only when firewalld does not answer
 * as running. open_firewall_port reaches run_elevated only after open_port_script has accepted the
 * name and the port and found the tool.
 */
#include "settings/firewall.hpp"

#include "base/process.hpp"
#include "config/i18n.hpp"
#include "settings/elevated.hpp"

#include <glib.h>

#include <cstdlib>

#include <fmt/format.h>

namespace tarnquill::settings {

namespace {

using config::i18n::tr;

constexpr std::uint16_t kDefaultLinkPort = 27190;

// Passing the length makes an embedded NUL count as an invalid byte, which is replaced like broken
// UTF-8 instead of ending the text early.
std::string valid_text(const std::string& bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text(valid);
  g_free(valid);
  return text;
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  // The tail is cut first, so `first` still points at the same character. The search cannot miss
  // here, because a non-blank character was found above.
  text.erase(text.find_last_not_of(" \t\r\n\f\v") + 1);
  return text.substr(first);
}

// Compares the whole trimmed output, so "not running" does not pass for "running". The exit status
// is not consulted, and a tool that failed to start or timed out counts as a no.
bool answers(const std::string& program, const std::vector<std::string>& args, std::string_view expected,
             std::chrono::milliseconds limit) {
  auto out = run_command(program, args, limit);
  return out && out->output == expected;
}

// A failed start worded as GLib's spawn words it, in its translation.
std::string start_error_text(const std::string& program, std::error_code error) {
  gchar* text = g_strdup_printf(g_dgettext("glib20", "Failed to execute child process “%s” (%s)"), program.c_str(),
                                g_strerror(error.value()));
  std::string message(text);
  g_free(text);
  return message;
}

}  // namespace

std::chrono::milliseconds default_probe_limit() {
#ifdef TQ_TEST_HOOKS
  if (const char* value = std::getenv("TQ_TEST_PROBE_LIMIT_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(value, &end, 10);
    // The whole value must be a positive number: "250" gives 250 ms, while "5s", "0" and an empty
    // value fall through to kProbeLimit.
    if (*value && !*end && ms > 0) return std::chrono::milliseconds(ms);
  }
#endif
  return kProbeLimit;
}

// A non-zero exit is still a value, with `success` false; the error side is kept for a program
// that did not start or ran past `limit`.
base::Result<CommandOutput, std::string> run_process(const std::string& program, const std::vector<std::string>& args,
                                                     std::optional<std::chrono::milliseconds> limit) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // Only a limited run needs its own group; pkexec keeps the terminal a text agent may ask on.
  auto ran = base::process::run(argv, {.limit = limit, .own_group = limit.has_value()});
  if (!ran) return base::unexpected(start_error_text(program, ran.error()));
  if (ran->timed_out) return base::unexpected(std::string("timed out"));
  CommandOutput result;
  result.exit_status = ran->status;
  result.success = result.exit_status == 0;
  // Trimming lets callers compare a tool's "yes\n" with "yes". The error text below keeps its line
  // breaks.
  result.output = trimmed(valid_text(ran->out));
  result.error = valid_text(ran->err);
  return result;
}

std::optional<CommandOutput> run_command(const std::string& program, const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
  auto ran = run_process(program, args, limit);
  if (!ran) return std::nullopt;
  return std::move(*ran);
}

// `limit` holds for each tool run, not for the whole call: with firewalld running and the default
// port not listed, three runs follow one another.
FirewallStatus firewall_status(std::uint16_t port, std::chrono::milliseconds limit) {
  if (answers("firewall-cmd", {"--state"}, "running", limit)) {
    bool open = answers("firewall-cmd", {"--query-port", fmt::format("{}/tcp", port)}, "yes", limit);
    // The firewalld service of our name covers only the default port.
    if (!open && port == kDefaultLinkPort) {
      open = answers("firewall-cmd", {"--query-service", "tarnquill"}, "yes", limit);
    }
    return {open ? FirewallStatus::Kind::Open : FirewallStatus::Kind::Closed, "firewalld"};
  }
  auto ufw = run_command("systemctl", {"is-active", "--quiet", "ufw"}, limit);
  // ufw's rules are not readable without administrator rights.
  if (ufw && ufw->success) return {FirewallStatus::Kind::Unknown, "ufw"};
  return {};
}

// The script is shell text, so the tool's path is quoted, while the port is a formatted number
// such as 28000/tcp. For firewalld, `set -e` stops the script when the runtime rule fails, before
// the permanent one is written.
base::Result<std::string, std::string> open_port_script(const std::string& name, std::uint16_t port,
                                                        const std::vector<std::filesystem::path>& tool_dirs) {
  if (name != "ufw" && name != "firewalld") return base::unexpected(std::string(tr("неизвестный брандмауэр")));
  if (port == 0) return base::unexpected(fmt::format("port {}", port));
  const std::string tool = name == "ufw" ? "ufw" : "firewall-cmd";
  const auto path = system_tool(tool, tool_dirs);
  if (!path) return base::unexpected(config::i18n::trf("не найдена программа: {}", tool));
  const std::string spec = fmt::format("{}/tcp", port);
  if (name == "ufw") return fmt::format("{} allow {}", shell_quoted(*path), spec);
  // Runtime first, then the permanent set: a reload would drop runtime rules other programs added.
  return fmt::format("set -e\n{0} --add-port={1}\n{0} --permanent --add-port={1}", shell_quoted(*path), spec);
}

base::Result<void, std::string> open_firewall_port(const std::string& name, std::uint16_t port,
                                                   const std::vector<std::filesystem::path>& tool_dirs) {
  auto script = open_port_script(name, port, tool_dirs);
  if (!script) return base::unexpected(std::move(script).error());
  return open_port_result(run_elevated(*script));
}

}  // namespace tarnquill::settings
