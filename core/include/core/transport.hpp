#pragma once
// Which adb transport a phone is reached on: the serial asked for may be an adb serial or the
// phone's hardware serial.
#include "adb_client/client.hpp"
#include "base/module_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace core::transport {

namespace asio = boost::asio;

struct ErrorKinds {
  struct NotOnline {
    std::string serial;
  };
  struct Adb {
    adb_client::AdbError error;
  };
  using Variant = std::variant<NotOnline, Adb>;
};

class Error : public base::ModuleErrorBase<ErrorKinds> {
public:
  using ModuleErrorBase::ModuleErrorBase;

  std::string display() const;
  std::vector<std::string> causes() const;
};

// The adb serial to use: the one asked for when an online device has it, else the online
// device reporting it as its hardware serial, USB transports first.
asio::awaitable<base::Result<std::string, Error>> find_device(const adb_client::AdbClient& adb,
                                                              std::string_view serial);

// The marketing name when the phone sets one, else the model name.
asio::awaitable<std::optional<std::string>> model(const adb_client::AdbClient& adb, std::string_view serial);

// The first non-empty trimmed line of the model command's output.
std::optional<std::string> first_nonempty_line(std::string_view output);

}  // namespace core::transport
