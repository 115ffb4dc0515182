#pragma once

namespace tarnquill::main {

// Replaces the earlier product's autostart link by the user unit tarnquill.service.
// Reports only through the log.
void migrate_autostart();

}  // namespace tarnquill::main
