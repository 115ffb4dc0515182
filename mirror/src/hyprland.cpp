/*
 * Registers window rules with the Hyprland compositor by running hyprctl, at most once per
 * process. The Lua rules are tried first through eval; when hyprctl does not answer ok, the two
 * windowrulev2 keywords are sent instead.
 */
#include "mirror/hyprland.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "mirror/run_limited.hpp"

#include <glib.h>

#include <cstdlib>
#include <mutex>

namespace mirror::hyprland {

namespace {
auto& log = base::log::target("mirror::hyprland");
}  // namespace

const std::string_view kLuaRules = R"rule(
hl.window_rule({ match = { class = "^(space\\.orvel\\.TarnQuill.*)$" }, float = true })
hl.window_rule({ match = { class = "^(space\\.orvel\\.TarnQuill.*)$", title = "negative:^TarnQuill — (настройки|settings)" }, keep_aspect_ratio = true })
)rule";
const std::string_view kFloatRule = R"rule(float,class:^(space\.orvel\.TarnQuill.*)$,title:^(TarnQuill — .*)$)rule";
const std::string_view kKeepAspectRule =
    R"rule(keepaspectratio,class:^(space\.orvel\.TarnQuill.*)$,title:^(TarnQuill — .*)$)rule";

bool hyprctl(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{"hyprctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunOutcome run = run_limited(argv, limit);
  if (!run.started) {
    TQ_DEBUG(log, fmt::format("hyprctl: {}", run.start_error));
    return false;
  }
  gchar* valid = g_utf8_make_valid(run.out.data(), static_cast<gssize>(run.out.size()));
  // The exit status alone does not decide: an error text printed with status 0 also counts as a
  // failure and sends register_rules to its fallback.
  const bool ok = run.status == 0 && base::trim(valid) == "ok";
  g_free(valid);
  return ok;
}

void register_rules() {
  // The variable is absent outside a Hyprland session, and then no process is started.
  if (std::getenv("HYPRLAND_INSTANCE_SIGNATURE") == nullptr) return;
  if (hyprctl({"eval", std::string(kLuaRules)})) {
    TQ_DEBUG(log, "hyprland: window rule registered (lua)");
    return;
  }
  hyprctl({"keyword", "windowrulev2", std::string(kFloatRule)});
  hyprctl({"keyword", "windowrulev2", std::string(kKeepAspectRule)});
  TQ_DEBUG(log, "hyprland: window rule registered (windowrulev2)");
}

void ensure_rules() {
  static std::once_flag once;
  // Callers arriving during the first run wait for it to finish; later ones return at once,
  // whatever its result was.
  std::call_once(once, register_rules);
}

}  // namespace mirror::hyprland
