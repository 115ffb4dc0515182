/*
 * Builds two `am broadcast` commands, runs them through the adb shell and reads the answer from
 * the reply's data field. A failed shell call is returned as an error, while a reply that can't be
 * used is an ordinary negative result.
 */
#include "core/companion_pairing.hpp"

#include "core/companion.hpp"

#include <fmt/format.h>

namespace core::companion {

std::string identity_command() { return fmt::format("am broadcast -f 0x20 -n {} -a {}", PAIR_RECEIVER, IDENTITY_ACTION); }

// Each value from `e` goes through `shell_quote`, since the phone's shell splits this line into
// words; a name with a space would otherwise break into two arguments.
std::string pair_command(const PairExtras& e) {
  return fmt::format("am broadcast -f 0x20 -n {} -a {} --es pc_id {} --es pc_name {} --es fp {} --es addrs {} "
                     "--es secret {} --es serial {}",
                     PAIR_RECEIVER, PAIR_ACTION, shell_quote(e.pc_id), shell_quote(e.pc_name), shell_quote(e.fp),
                     shell_quote(e.addrs), shell_quote(e.secret), shell_quote(e.serial));
}

asio::awaitable<adb_client::AdbResult<std::optional<PhoneIdentity>>> identity(const adb_client::AdbClient& adb,
                                                                              std::string_view serial,
                                                                              std::chrono::steady_clock::duration limit) {
  auto reply = co_await adb.shell(serial, identity_command(), adb_client::ShellOptions{limit, {}});
  if (!reply) co_return base::unexpected(std::move(reply).error());
  const auto data = parse_broadcast_data(*reply);
  // No data field means no identity, not an error; data without a bar ends the same way through
  // `parse_identity`.
  if (!data) co_return std::nullopt;
  co_return parse_identity(*data);
}

asio::awaitable<adb_client::AdbResult<bool>> pair_over_adb(const adb_client::AdbClient& adb, std::string_view serial,
                                                           const PairExtras& extras,
                                                           std::chrono::steady_clock::duration limit) {
  adb_client::ShellOptions options{limit, {}};
  if (!extras.secret.empty()) options.secret_words.push_back(extras.secret);
  auto reply = co_await adb.shell(serial, pair_command(extras), options);
  if (!reply) co_return base::unexpected(std::move(reply).error());
  // Compares an optional with a string, so a reply without data is unequal and gives false. Only
  // the exact data "ok" counts as paired.
  co_return parse_broadcast_data(*reply) == "ok";
}

}  // namespace core::companion
