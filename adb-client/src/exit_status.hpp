#pragma once
#include <string>

namespace adb_client {

// A wait status as "exit status: N" or "signal: N (SIGNAME)", with " (core dumped)"
// when a core was written.
std::string describe_wait_status(int status);

}  // namespace adb_client
