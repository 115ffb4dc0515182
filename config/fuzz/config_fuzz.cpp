// libFuzzer target: the settings file. Whatever reads as settings is written out, and what we
// write reads back as the same settings and writes the same text again.
#include "config/config.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto read = config::Config::from_toml(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  const std::string once = read->serialize();
  auto again = config::Config::from_toml(once);
  if (!again || *again != *read) std::abort();
  if (again->serialize() != once) std::abort();
  return 0;
}
