#pragma once
// Where the settings live. The environment is read anew at each call.
#include <filesystem>

namespace config {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config, else ".".
std::filesystem::path base_dir();
// <base>/tarnquill/config.toml
std::filesystem::path config_path();
// Moves <base>/fernvolta to <base>/tarnquill when nothing is at the latter; true when it moved.
bool migrate_legacy_dir();

}  // namespace config
