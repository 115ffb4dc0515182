#pragma once
// Wireless-debugging pairing through the local adb server, by code or by QR code.
#include "adb_client/client.hpp"
#include "adb_client/error.hpp"
#include "base/module_error.hpp"
#include "base/result.hpp"
#include "discovery/mdns.hpp"
#include "discovery/qr.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace discovery::pairing {

namespace asio = boost::asio;

struct PairOutcome {
  std::string reply;
  std::optional<std::string> serial;
  std::string target;  // the pairing endpoint the request went to, host:port
};

struct PairingErrorKinds {
  struct Timeout {};
  struct BadCode {};
  struct MdnsClosed {};
  struct Adb {
    adb_client::AdbError error;
  };
  using Variant = std::variant<Timeout, BadCode, MdnsClosed, Adb>;
};

class PairingError : public base::ModuleErrorBase<PairingErrorKinds> {
public:
  using ModuleErrorBase::ModuleErrorBase;

  std::string display() const;
  std::vector<std::string> causes() const;
};

template <class T>
using PairingResult = base::Result<T, PairingError>;

// Six ASCII digits.
bool is_valid_code(std::string_view code);

// The serial inside the reply's "[guid=...]".
std::optional<std::string> serial_from_pair_reply(std::string_view reply);

// Judges the adb server's reply to a pairing request.
adb_client::AdbResult<PairOutcome> pair_outcome(std::string reply);

asio::awaitable<adb_client::AdbResult<PairOutcome>> pair(const adb_client::AdbClient& adb, std::string target,
                                                        std::string code);

// The first resolved pairing service with exactly this instance name.
asio::awaitable<PairingResult<discovery::mdns::MdnsEvent::Resolved>> wait_for_qr_service(discovery::mdns::EventReceiver& events,
                                                                             std::string_view service_name);

// The first resolved pairing service, whatever its name.
asio::awaitable<PairingResult<discovery::mdns::MdnsEvent::Resolved>> wait_for_pairing_service(discovery::mdns::EventReceiver& events);

asio::awaitable<PairingResult<PairOutcome>> pair_qr(const adb_client::AdbClient& adb, discovery::mdns::EventReceiver& events,
                                                    const QrCredentials& credentials,
                                                    std::chrono::steady_clock::duration limit);

asio::awaitable<PairingResult<PairOutcome>> pair_with_code(const adb_client::AdbClient& adb,
                                                           discovery::mdns::EventReceiver& events, std::string code,
                                                           std::optional<std::string> target,
                                                           std::chrono::steady_clock::duration limit);

}  // namespace discovery::pairing
