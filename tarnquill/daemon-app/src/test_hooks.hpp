#pragma once
// What a test build reads from its environment to shorten or stretch the daemon's times.
#ifdef TQ_TEST_HOOKS
#include <cstdlib>
#include <optional>

namespace tarnquill::daemon {

// The variable's value when it is a whole number above 0.
inline std::optional<long> env_number(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  if (*end || n <= 0) return std::nullopt;
  return n;
}

}  // namespace tarnquill::daemon
#endif
