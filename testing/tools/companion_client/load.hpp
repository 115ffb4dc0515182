#pragma once
// load: many phones at once, each pairing first unless its state file is there.
#include "link.hpp"
#include "options.hpp"

namespace companion_client {

int mode_load(const Options& o, ssl::context& ctx);

}  // namespace companion_client
