#include "daemon/core/phone_session.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/companion_pairing.hpp"

#include <fmt/format.h>

namespace tarnquill::daemon {

namespace {

auto& log = base::log::target("tarnquill_link");

std::string hex(const phone_link::Bytes& bytes) {
  std::string out;
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

asio::awaitable<void> pair_companion(std::shared_ptr<phone_link::LinkServer> link, adb_client::AdbClient adb,
                                     std::string transport_serial, std::string configured_serial,
                                     std::chrono::milliseconds shell_limit) {
  const auto field = [&] { return base::log::kv("serial", base::cut_for_log(configured_serial)); };
  auto identity = co_await core::companion::identity(adb, transport_serial, shell_limit);
  if (!identity) {
    TQ_DEBUG(log, fmt::format("companion identity: {}", identity.error().display()), field());
    co_return;
  }
  if (!*identity) {
    TQ_DEBUG(log, "companion has no link support yet", field());
    co_return;
  }
  auto& phone = **identity;
  // The link refuses the Hello of an id it would not pair by code either.
  if (!phone_link::valid_phone_id(phone.id)) {
    TQ_WARN(log, "companion's link id is not usable", base::log::kv("id", base::cut_for_log(phone.id)), field());
    co_return;
  }
  // Paired already, maybe by code: the adb serial is bound to it, so it shows as one phone.
  if (link->is_paired(phone.id)) {
    if (link->bind_serial(phone.id, configured_serial)) TQ_INFO(log, "link phone bound to its adb serial", field());
    co_return;
  }

  // Stored only once the companion took the token: after a failure or a refusal the next
  // session start tries again.
  auto direct = link->prepare_direct(phone.id, phone.name, configured_serial);
  const core::companion::PairExtras extras{link->id(),  link->pc_name(),     link->fingerprint(),
                                           joined(link->addresses()), hex(direct.token), configured_serial};
  auto accepted = co_await core::companion::pair_over_adb(adb, transport_serial, extras, shell_limit);
  if (!accepted) {
    TQ_WARN(log, fmt::format("adb pairing: {}", accepted.error().display()), field());
  } else if (*accepted) {
    link->commit_direct(std::move(direct.phone));
    TQ_INFO(log, "companion paired over adb", field());
  } else {
    TQ_WARN(log, "companion refused the adb pairing", field());
  }
}

}  // namespace tarnquill::daemon
