#pragma once
// The administrator actions of the settings window: a fixed shell script run as root through
// pkexec, and how its end is shown. Root runs "/bin/sh" and tools found in the system
// directories only, never through the user's PATH.
#include "settings/firewall.hpp"

#include "base/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnquill::settings {

// Where the pages look on this system. Tests point them at stand-ins before building a page.
struct SystemPaths {
  std::filesystem::path video4linux = "/sys/class/video4linux";
  std::vector<std::filesystem::path> tool_dirs{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  std::chrono::milliseconds probe_limit = default_probe_limit();
};
SystemPaths& system_paths();

// The first executable file named `name` in `dirs`.
std::optional<std::string> system_tool(std::string_view name, const std::vector<std::filesystem::path>& dirs);
// One word for sh, whatever the text holds.
std::string shell_quoted(std::string_view text);

// pkexec "/bin/sh" "-c" script, waiting as long as the password dialog takes.
base::Result<CommandOutput, std::string> run_elevated(const std::string& script);

// The program a shell's "not found" line names ("sh: 2: x: not found", "sh: line 1: x: command
// not found"); a shell exits 127 then, as pkexec does when it is refused.
std::optional<std::string> missing_program(std::string_view error);

// The script that loads the loopback module and only then writes the boot-time files.
base::Result<std::string, std::string> webcam_setup_script(const std::vector<std::filesystem::path>& tool_dirs);
// How the set-up ended, as the page shows it.
base::Result<void, std::string> webcam_setup_result(const base::Result<CommandOutput, std::string>& ran);
// Blocks until the elevated shell ends: worker threads only.
base::Result<void, std::string> setup_webcam_module(const std::vector<std::filesystem::path>& tool_dirs);

// How opening the firewall port ended.
base::Result<void, std::string> open_port_result(const base::Result<CommandOutput, std::string>& ran);

}  // namespace tarnquill::settings
