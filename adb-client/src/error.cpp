#include "adb_client/error.hpp"
#include "base/overload.hpp"

#include <fmt/format.h>

namespace adb_client {

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string AdbError::display() const {
  return std::visit(
      base::Overload{
          [](const ServerUnavailable& e) { return "adb server is not reachable at " + format_endpoint(e.addr); },
          [](const Failed& e) { return "adb: " + e.text; },
          [](const Protocol& e) { return "adb protocol: " + e.text; },
          [](const Io& e) { return "i/o: " + e.error.message(); },
      },
      v_);
}

std::vector<std::string> AdbError::causes() const {
  if (auto* e = get<ServerUnavailable>()) return {e->source.message()};
  if (auto* e = get<Io>()) return {e->error.message()};
  return {};
}

std::string AdbError::debug() const {
  return std::visit(
      base::Overload{
          [](const ServerUnavailable& e) {
            return fmt::format("ServerUnavailable {{ addr: {}, source: {} }}", format_endpoint(e.addr),
                               e.source.message());
          },
          [](const Failed& e) { return fmt::format("Failed({})", e.text); },
          [](const Protocol& e) { return fmt::format("Protocol({})", e.text); },
          [](const Io& e) { return fmt::format("Io({})", e.error.message()); },
      },
      v_);
}

}  // namespace adb_client
