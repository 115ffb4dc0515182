#pragma once
// What a killed daemon leaves behind: part files of transfers under way in the download
// directory, temporary files of settings and identity writes. Removed at the next start.
#include <filesystem>

namespace tarnquill::daemon {

// Where files from link phones land: the user's download directory.
std::filesystem::path download_dir();

// Deletes exactly those leftovers (nothing of the user's that looks like them), each logged.
// Runs before the link starts receiving or writes its identity.
void remove_leftovers();

}  // namespace tarnquill::daemon
