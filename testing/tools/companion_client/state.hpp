#pragma once
// What a phone knows: its own identity, and the computer it paired with.
#include "common.hpp"
#include "options.hpp"

#include <string>

namespace companion_client {

struct State {
  std::string device_id, device_name, serial, pc_id, pc_name, fingerprint, token;  // token as raw bytes

  static State load(const fs::path& path);

  // Written beside and renamed, so a killed run never leaves half a file.
  void save(const fs::path& path) const;
};

// The state file (when given and present) with the command line's values over it.
State resolve_state(const Options& o);

}  // namespace companion_client
