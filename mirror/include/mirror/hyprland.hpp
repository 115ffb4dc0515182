#pragma once
// Window rules for the Hyprland compositor: the program's windows float, and the mirror and
// preview windows keep their content's aspect ratio. Registered once per process through
// hyprctl; nothing happens outside Hyprland.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace mirror::hyprland {

// The Lua rules, in one "eval" call.
extern const std::string_view kLuaRules;
// The windowrulev2 values used when the compositor refuses the Lua text.
extern const std::string_view kFloatRule;
extern const std::string_view kKeepAspectRule;

// Registers the rules the first time it is called in the process; GTK main thread.
void ensure_rules();
// The registration itself: "eval" first, the two windowrulev2 keywords when refused.
void register_rules();
// Runs hyprctl with `args` (no shell, killed after `limit`); true when it printed "ok".
bool hyprctl(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace mirror::hyprland
