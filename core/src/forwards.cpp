#include "forwards.hpp"

#include <fmt/format.h>

namespace core::detail {

asio::awaitable<void> remove_forwards(const adb_client::AdbClient& adb, std::string_view serial,
                                      std::span<const std::uint16_t> ports, const base::log::Target& log) {
  for (const std::uint16_t port : ports) {
    auto removed = co_await adb.kill_forward(serial, fmt::format("tcp:{}", port));
    if (!removed) {
      TQ_DEBUG(log, "removing forward", base::log::kv("port", port),
               base::log::kv("error", removed.error().display()));
    }
  }
}

}  // namespace core::detail
