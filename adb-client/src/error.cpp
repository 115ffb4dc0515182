/*
 * Renders adb errors and endpoints as text for people: display() gives one line with a prefix for
 * the kind of error, causes() the system messages beneath it.
 */
#include "adb_client/error.hpp"
#include "base/overload.hpp"

#include <fmt/format.h>

namespace adb_client {

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep) {
  // Without the brackets the port would read as one more group of the address.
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
      variant());
}

// The generic lambda takes Failed and Protocol, which have no system error beneath them. It would
// also accept a newly added kind without a word, whereas display() has to be given a case for it.
std::vector<std::string> AdbError::causes() const {
  return std::visit(base::Overload{
                        [](const ServerUnavailable& e) { return std::vector<std::string>{e.source.message()}; },
                        [](const Io& e) { return std::vector<std::string>{e.error.message()}; },
                        [](const auto&) { return std::vector<std::string>{}; },
                    },
                    variant());
}

}  // namespace adb_client
