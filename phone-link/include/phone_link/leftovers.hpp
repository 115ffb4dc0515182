#pragma once
// What a killed program leaves of the link's files: part files of transfers under way and the
// temporary files of identity writes. Removed at the next start, before anything of the link runs.
#include <filesystem>
#include <string_view>
#include <vector>

namespace phone_link {

// Deletes the temporary files of the identity writes ("link-id", "link-cert.der",
// "link-key.der") left in the settings directory `dir`. The paths deleted.
std::vector<std::filesystem::path> remove_identity_leftovers(const std::filesystem::path& dir);

}  // namespace phone_link

namespace phone_link::files {

// Whether `file_name` is the name receive_task gives a part file: "." + a name that
// safe_file_name can give + "." + a 64-bit number in decimal (the transfer id, or a random
// one when that name was taken) + ".part".
bool is_part_file_name(std::string_view file_name);

// Deletes the part files of transfers left in `dir` (regular files named as above, nothing
// else). The paths deleted.
std::vector<std::filesystem::path> remove_part_leftovers(const std::filesystem::path& dir);

}  // namespace phone_link::files
