/*
 * Defines the error value of the adb operations: one of four kinds held in a variant, three of
 * them built through short factories, and rendered by display() and causes(). Failed and Protocol
 * store the bare message, because display() puts the prefix in front; a caller that added its own
 * would show it twice.
 */
#pragma once
#include "base/module_error.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <variant>
#include <vector>

namespace adb_client {

struct AdbErrorKinds {
  struct ServerUnavailable {
    boost::asio::ip::tcp::endpoint addr;
    // Shown by causes() alone; display() names just the address.
    boost::system::error_code source;
  };
  struct Failed {
    std::string text;
  };
  struct Protocol {
    std::string text;
  };
  struct Io {
    boost::system::error_code error;
  };
  using Variant = std::variant<ServerUnavailable, Failed, Protocol, Io>;
};

// The error of every adb operation.
class AdbError : public base::ModuleErrorBase<AdbErrorKinds> {
public:
  using ModuleErrorBase::ModuleErrorBase;
  static AdbError failed(std::string text) { return AdbError(Failed{std::move(text)}); }
  static AdbError protocol(std::string text) { return AdbError(Protocol{std::move(text)}); }
  static AdbError io(boost::system::error_code ec) { return AdbError(Io{ec}); }

  std::string display() const;
  std::vector<std::string> causes() const;
};

// host:port, an IPv6 host in square brackets.
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace adb_client
