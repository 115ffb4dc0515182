#pragma once
// The daemon's wireless-debugging pairing task, asked for by the settings window.
#include "adb_client/client.hpp"
#include "base/channel.hpp"
#include "discovery/qr.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace tarnquill::daemon {

namespace asio = boost::asio;

struct PairingJob {
  struct Qr {
    discovery::pairing::QrCredentials credentials;
  };
  struct Code {
    std::string code;
    std::optional<std::string> addr;  // "host:port" as typed
  };
  std::variant<Qr, Code> kind;
};

// The paired phone's serial, or the error and its causes joined by ": ".
struct PairingResult {
  std::variant<std::string, std::string> value;  // index 0: serial, index 1: error text
  static PairingResult serial(std::string s) { return {std::variant<std::string, std::string>(std::in_place_index<0>, std::move(s))}; }
  static PairingResult error(std::string e) { return {std::variant<std::string, std::string>(std::in_place_index<1>, std::move(e))}; }
  bool ok() const { return value.index() == 0; }
};

inline constexpr std::chrono::seconds PAIRING_WAIT{120};

// Runs one pairing with an mDNS browser of its own and sends exactly one result; dropped when
// nobody waits for it. `limit` bounds the wait for the phone's pairing service.
asio::awaitable<void> run_pairing(adb_client::AdbClient adb, PairingJob job, base::OneshotSender<PairingResult> reply,
                                  std::chrono::steady_clock::duration limit = PAIRING_WAIT);

}  // namespace tarnquill::daemon
