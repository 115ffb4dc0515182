#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace core {

// The two files carried to the phone, read whole once per command run.
struct Artifacts {
  std::vector<std::uint8_t> server_jar;
  std::optional<std::vector<std::uint8_t>> companion_apk;
};

}  // namespace core
