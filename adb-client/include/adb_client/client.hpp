#pragma once
// The handle through which everything reaches the local adb server. Each operation opens
// its own connection to the server; the handle holds no connection and is copied freely.
#include "adb_client/devices.hpp"
#include "adb_client/error.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace adb_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

template <class T>
using AdbResult = base::Result<T, AdbError>;

// The receiving end of a device-tracking stream: complete device lists in the order the
// server sent them. It owns the tracking task: dropping it ends the task.
class DeviceListReceiver {
public:
  // Lists wait here until read; the tracking task stops reading the server meanwhile.
  static constexpr std::size_t kCapacity = 8;

  explicit DeviceListReceiver(base::Receiver<std::vector<AdbDevice>> lists) : lists_(std::move(lists)) {}

  // The next list, or nothing once tracking has ended and every queued list was read.
  asio::awaitable<std::optional<std::vector<AdbDevice>>> receive() { return lists_.recv(); }

private:
  base::Receiver<std::vector<AdbDevice>> lists_;
};

// The time limit of a shell command.
inline constexpr std::chrono::seconds kShellLimit{30};

// How one shell command runs. Every log line and error text made from the command shows each
// secret word as "***"; the command itself reaches the phone unchanged.
struct ShellOptions {
  std::chrono::steady_clock::duration limit = kShellLimit;
  std::vector<std::string> secret_words;
};

// `text` with each occurrence of a non-empty word replaced by "***".
std::string mask_words(std::string_view text, const std::vector<std::string>& words);

class AdbClient {
public:
  // Program "adb", server 127.0.0.1:5037.
  AdbClient();
  explicit AdbClient(tcp::endpoint server);

  const std::string& program() const { return program_; }
  const tcp::endpoint& server() const { return server_; }

  // One connection attempt, no retry.
  asio::awaitable<AdbResult<tcp::socket>> connect() const;
  // How long "adb start-server" may take before it is killed.
  static constexpr std::chrono::seconds kServerStartLimit{20};

  // Starts "adb -P PORT start-server" when nothing answers on the server address.
  asio::awaitable<AdbResult<void>> ensure_server(
      std::chrono::steady_clock::duration start_limit = kServerStartLimit) const;
  // The open connection after the server answered OKAY to `request`.
  asio::awaitable<AdbResult<tcp::socket>> request(std::string_view request) const;
  // The length-prefixed reply that follows OKAY.
  asio::awaitable<AdbResult<std::string>> query(std::string_view request) const;

  asio::awaitable<AdbResult<std::vector<AdbDevice>>> devices() const;
  // Runs a task on the calling coroutine's executor that feeds the receiver, which owns it.
  asio::awaitable<AdbResult<DeviceListReceiver>> track_devices() const;
  asio::awaitable<AdbResult<std::vector<MdnsService>>> mdns_services() const;
  asio::awaitable<AdbResult<ConnectOutcome>> connect_device(std::string_view target) const;
  asio::awaitable<AdbResult<void>> disconnect_device(std::string_view target) const;
  // The server's "Successfully paired ..." reply.
  asio::awaitable<AdbResult<std::string>> pair(std::string_view target, std::string_view code) const;

  // The command's whole output, collected within a fixed limit of 30 seconds.
  asio::awaitable<AdbResult<std::string>> shell(std::string_view serial, std::string_view command) const;
  asio::awaitable<AdbResult<std::string>> shell(std::string_view serial, std::string_view command,
                                                const ShellOptions& options) const;
  // The connection, positioned at the command's raw output; the server closes it when the
  // command ends.
  asio::awaitable<AdbResult<tcp::socket>> shell_stream(std::string_view serial, std::string_view command) const;
  // The phone's hardware serial, trimmed and never empty.
  asio::awaitable<AdbResult<std::string>> serialno(std::string_view serial) const;
  asio::awaitable<AdbResult<void>> push(std::string_view serial, std::string_view remote_path,
                                        std::span<const std::uint8_t> contents, std::uint32_t mode) const;
  // The local TCP port the server chose for a forward to `remote`.
  asio::awaitable<AdbResult<std::uint16_t>> forward(std::string_view serial, std::string_view remote) const;
  // Removing a forward that is already gone succeeds.
  asio::awaitable<AdbResult<void>> kill_forward(std::string_view serial, std::string_view local) const;

private:
  std::string program_ = "adb";
  tcp::endpoint server_;
};

}  // namespace adb_client
