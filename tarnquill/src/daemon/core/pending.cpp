// Placeholders of the daemon core's tasks and rows so that this branch links; the real ones
// come with the core's own branch, and this file goes away with it.
#include "daemon/core/pairing_job.hpp"
#include "daemon/core/phone_session.hpp"
#include "daemon/core/rows.hpp"

namespace tarnquill::daemon {

// The co_return makes this a coroutine; with an empty body the function would return no awaitable
// at all. It ends on its first resume, so a caller that awaits it carries on at once.
asio::awaitable<void> phone_session(std::string, SessionDeps, SessionTimings) { co_return; }

asio::awaitable<void> clipboard_bridge(std::string, core::clipboard::ClipboardHub, base::Sender<proto::Envelope>,
                                       base::Receiver<phone_link::ClipboardUpdate>) {
  co_return;
}

asio::awaitable<void> enable_bluetooth_task(adb_client::AdbClient, std::string) { co_return; }

asio::awaitable<void> pair_companion(std::shared_ptr<phone_link::LinkServer>, adb_client::AdbClient, std::string,
                                     std::string) {
  co_return;
}

// Sends the error before it ends, so whoever holds the receiving end of the oneshot gets an
// outcome instead of waiting for one.
asio::awaitable<void> run_pairing(adb_client::AdbClient, PairingJob, base::OneshotSender<PairingResult> reply) {
  reply.send(PairingResult::error("pairing is not part of this build"));
  co_return;
}

// The pointer is not read, so null is accepted.
std::string status_line(const discovery::supervisor::ReconnectStatus*) { return {}; }

// Gives one row per configured device, in the order config.devices iterates; the registry, status
// map, links and sets do not affect it.
std::vector<PhoneRow> collect_rows(const config::Config& config, const Registry&, const discovery::supervisor::StatusMap&,
                                   const std::vector<LinkPhoneView>&, const std::set<std::string>&,
                                   const std::set<std::string>&) {
  std::vector<PhoneRow> rows;
  for (const auto& [serial, device] : config.devices) {
    PhoneRow row;
    row.serial = serial;
    // A device without a configured name shows its serial: serial "X1" with no name gives a row
    // named "X1".
    row.name = device.name.value_or(serial);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<phone_link::LinkPhoneCheck> collect_link_phone_checks(const config::Config&, const std::set<std::string>&,
                                                                  const phone_link::LinkServer&) {
  return {};
}

}  // namespace tarnquill::daemon
