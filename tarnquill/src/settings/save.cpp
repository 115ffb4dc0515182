/*
 * Writes one settings change through config::edit and then replaces the whole in-memory copy with
 * the result. The change is applied to that copy directly only when the edit fails.
 */
#include "settings/save.hpp"

#include "base/log.hpp"

namespace tarnquill::settings {

void save_change(config::Config& in_memory, const std::function<void(config::Config&)>& change) {
  auto edited = config::edit(change);
  if (!edited) {
    change(in_memory);
    std::string text = edited.error().display();
    for (const auto& cause : edited.error().causes()) text += ": " + cause;
    TQ_WARN(base::log::target("tarnquill::settings"), "saving config: " + text);
    return;
  }
  in_memory = std::move(*edited);
}

}  // namespace tarnquill::settings
