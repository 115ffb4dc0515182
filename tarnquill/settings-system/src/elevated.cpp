/*
 * Builds the script for the webcam module, runs scripts as root and turns the outcome into the
 * text a page shows. setup_webcam_module is the whole path: webcam_setup_script finds the tool and
 * writes the script, run_elevated hands it to pkexec, and webcam_setup_result reads the exit
 * status and standard error. open_port_result does that last step for the firewall. The order of
 * the checks matters, as pkexec and the shell share exit status 127.
 */
#include "settings/elevated.hpp"

#include "config/i18n.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace tarnquill::settings {

namespace {

namespace fs = std::filesystem;
using config::i18n::tr;
using config::i18n::trf;

// Used twice in the script. On the modprobe line sh removes the double quotes and keeps the label
// as one argument; inside the single-quoted printf format they reach the file. So the text must
// hold no single quote, percent sign or backslash.
constexpr std::string_view kModuleOptions = "devices=1 exclusive_caps=1 card_label=\"TarnQuill Camera\"";

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n\f\v") + 1 - first));
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b", so back() is the last line written.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The shell's 127 for a missing command, which pkexec's own 127 (refused) never reads like.
std::optional<std::string> not_found_error(const CommandOutput& out) {
  // An empty status, left by a signal, also differs from 127 and returns here.
  if (out.exit_status != 127) return std::nullopt;
  if (auto program = missing_program(out.error)) return trf("не найдена программа: {}", *program);
  return std::nullopt;
}

}  // namespace

SystemPaths& system_paths() {
  static SystemPaths paths;
  return paths;
}

std::optional<std::string> system_tool(std::string_view name, const std::vector<fs::path>& dirs) {
  // A slash could lead out of `dirs`: joining a folder with an absolute path discards the folder.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const auto& dir : dirs) {
    const fs::path candidate = dir / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

base::Result<CommandOutput, std::string> run_elevated(const std::string& script) {
  return run_process("pkexec", {"/bin/sh", "-c", script}, std::nullopt);
}

std::optional<std::string> missing_program(std::string_view error) {
  for (auto line : lines_of(error)) {
    for (std::string_view tail : {std::string_view(": command not found"), std::string_view(": not found")}) {
      if (line.size() <= tail.size() || line.substr(line.size() - tail.size()) != tail) continue;
      std::string_view head = line.substr(0, line.size() - tail.size());
      // The name follows the last ": " before the tail: "sh: 2: x: not found" leaves "sh: 2: x",
      // then "x".
      const auto colon = head.rfind(": ");
      std::string program = trimmed(colon == std::string_view::npos ? head : head.substr(colon + 2));
      if (!program.empty()) return program;
    }
  }
  return std::nullopt;
}

// `set -e` ends the script at the first failing command, so its exit status is the one reported. A
// missing modprobe is an error here, before any password dialog.
base::Result<std::string, std::string> webcam_setup_script(const std::vector<fs::path>& tool_dirs) {
  const auto modprobe = system_tool("modprobe", tool_dirs);
  if (!modprobe) return base::unexpected(trf("не найдена программа: {}", "modprobe"));
  // The module first: when it is missing, nothing is left behind to fail at every boot.
  return fmt::format(
      "set -e\n"
      "{0} v4l2loopback {1}\n"
      "printf 'v4l2loopback\\n' > /etc/modules-load.d/tarnquill-webcam.conf\n"
      "printf 'options v4l2loopback {1}\\n' > /etc/modprobe.d/tarnquill-webcam.conf",
      shell_quoted(*modprobe), kModuleOptions);
}

base::Result<void, std::string> webcam_setup_result(const base::Result<CommandOutput, std::string>& ran) {
  if (!ran) return base::unexpected(fmt::format("pkexec: {}", ran.error()));
  const CommandOutput& out = *ran;
  if (out.exit_status == 0) return {};
  // Must precede the 126 and 127 check, or a missing program would be shown as a cancelled dialog.
  if (auto missing = not_found_error(out)) return base::unexpected(std::move(*missing));
  // The password dialog dismissed, or the user not authorised.
  if (out.exit_status == 126 || out.exit_status == 127) return base::unexpected(std::string(tr("отменено")));
  // Matches modprobe's own message, such as "Module v4l2loopback not found in directory ...".
  if (out.error.find("not found") != std::string::npos) {
    return base::unexpected(std::string(
        tr("нет модуля v4l2loopback — установите пакет v4l2loopback-dkms (Arch) или akmod-v4l2loopback (Fedora, RPM Fusion) и повторите")));
  }
  const auto lines = lines_of(out.error);
  if (lines.empty() || lines.back().empty()) return base::unexpected(std::string(tr("ошибка")));
  return base::unexpected(std::string(lines.back()));
}

base::Result<void, std::string> setup_webcam_module(const std::vector<fs::path>& tool_dirs) {
  auto script = webcam_setup_script(tool_dirs);
  if (!script) return base::unexpected(std::move(script).error());
  return webcam_setup_result(run_elevated(*script));
}

base::Result<void, std::string> open_port_result(const base::Result<CommandOutput, std::string>& ran) {
  if (!ran) return base::unexpected(fmt::format("pkexec: {}", ran.error()));
  if (ran->exit_status == 0) return {};
  if (auto missing = not_found_error(*ran)) return base::unexpected(std::move(*missing));
  // Shows all of standard error, where the webcam result keeps just the last line.
  return base::unexpected(trimmed(ran->error));
}

}  // namespace tarnquill::settings
