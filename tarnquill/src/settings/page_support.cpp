#include "settings/page_support.hpp"

#include "base/log.hpp"

namespace tarnquill::settings {

void edit_settings(const Host& host, const std::function<void(config::Config&)>& change) {
  static auto& log = base::log::target("tarnquill::settings");
  auto shared = host->config();
  // Under the file's lock, so another process's change meanwhile is kept; our copy is then
  // what the file holds.
  auto edited = config::edit(change);
  if (!edited) {
    change(*shared);
    std::string text = edited.error().display();
    for (const auto& cause : edited.error().causes()) text += ": " + cause;
    TQ_WARN(log, "saving config: " + text);
    return;
  }
  *shared = std::move(*edited);
}

}  // namespace tarnquill::settings
