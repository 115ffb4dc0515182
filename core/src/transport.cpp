/*
 * Finds the adb transport for a wanted serial and reads a device's model name. find_device
 * compares transport serials first and then asks the online devices for their hardware serial, so
 * a phone is also found under another transport name. Error holds either a device that is not
 * online or an adb failure, and both of its texts come from visiting that variant.
 */
#include "core/transport.hpp"

#include "base/log.hpp"
#include "base/overload.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace core::transport {

namespace {

auto& log = base::log::target("tarnquill_core::transport");

}  // namespace

std::string Error::display() const {
  return std::visit(base::Overload{
                        [](const NotOnline& e) {
                          return fmt::format("{} is not online; plug it in via USB or run `tarnquill connect`",
                                             e.serial);
                        },
                        [](const Adb& e) { return e.error.display(); },
                    },
                    variant());
}

std::vector<std::string> Error::causes() const {
  return std::visit(base::Overload{
                        [](const NotOnline&) { return std::vector<std::string>{}; },
                        [](const Adb& e) { return e.error.causes(); },
                    },
                    variant());
}

asio::awaitable<base::Result<std::string, Error>> find_device(const adb_client::AdbClient& adb,
                                                              std::string_view serial) {
  auto listed = co_await adb.devices();
  if (!listed) co_return base::unexpected(Error(Error::Adb{std::move(listed).error()}));
  std::vector<adb_client::AdbDevice> online;
  for (auto& device : *listed) {
    if (device.is_online()) online.push_back(std::move(device));
  }
  // An exact transport match needs no further adb calls and wins over a match by hardware serial.
  for (const auto& device : online) {
    if (device.serial == serial) co_return std::string(serial);
  }
  // These point into online, which must not change from here on.
  std::vector<const adb_client::AdbDevice*> candidates;
  for (const auto& device : online) {
    auto hardware = co_await adb.serialno(device.serial);
    if (!hardware) {
      TQ_DEBUG(log, "ro.serialno lookup failed", base::log::kv("transport", base::cut_for_log(device.serial)),
               base::log::kv("error", hardware.error().display()));
      // One device that does not answer is passed over, so another can still match.
      continue;
    }
    if (*hardware == serial) candidates.push_back(&device);
  }
  if (candidates.empty()) co_return base::unexpected(Error(Error::NotOnline{std::string(serial)}));
  // One phone can be listed over USB and over the network. USB moves to the front and the order is
  // otherwise kept: [net1, usb, net2] gives usb.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [](const auto* d) { return d->transport() == adb_client::Transport::Usb; });
  co_return candidates.front()->serial;
}

std::optional<std::string> first_nonempty_line(std::string_view output) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim(line);
    if (!line.empty()) return std::string(line);
    // Without this, npos + 1 wraps to 0, nothing is removed and the loop never ends.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> model(const adb_client::AdbClient& adb, std::string_view serial) {
  // The market name is asked first and so preferred. A phone without it prints a blank line, which
  // first_nonempty_line skips to reach the model.
  auto output = co_await adb.shell(serial, "getprop ro.product.marketname; getprop ro.product.model");
  if (!output) co_return std::nullopt;
  co_return first_nonempty_line(*output);
}

}  // namespace core::transport
