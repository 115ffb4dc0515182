/*
 * Maps a notification's actions to string keys and back, names icons by a hash of their bytes, and
 * holds a bounded set of records. The keys written by actions are read by parse_action_key, except
 * "inline-reply". In KnownNotifications a key is in records_, places_ and order_ or in none of
 * them, with the longest untouched key at the front of order_.
 */
#include "daemon/core/notification_plan.hpp"

#include "config/i18n.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <stdexcept>

namespace tarnquill::daemon::notification_plan {

namespace {

// A decimal 32-bit integer with an optional sign and nothing after it.
std::optional<std::int32_t> parse_index(std::string_view text) {
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  // from_chars accepts a minus but no plus, so the plus is cut first; without this test "+-5"
  // would read as -5.
  if (text.empty() || (plus && text.starts_with('-'))) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// flat alternates key and label, and the number in a key is the action's position in n. With
// inline_reply on, a plain action and then two reply actions give "a0", "inline-reply" and "r2",
// and out.inline_reply is 1.
Actions actions(const proto::v1::Notification& n, bool inline_reply) {
  Actions out;
  out.flat = {"default", std::string(config::i18n::tr("Открыть"))};
  for (int i = 0; i < n.actions_size(); ++i) {
    const auto& action = n.actions(i);
    std::string id;
    if (action.accepts_reply() && inline_reply && !out.inline_reply) {
      id = "inline-reply";
      out.inline_reply = i;
    } else {
      id = fmt::format("{}{}", action.accepts_reply() ? 'r' : 'a', i);
    }
    out.flat.push_back(std::move(id));
    out.flat.push_back(action.title());
  }
  return out;
}

// "r2" gives Reply and 2; an unknown key or a bad number gives a default Invoked. The index is not
// checked against a notification here and can be negative.
Invoked parse_action_key(std::string_view key) {
  if (key == "default") return {Invoked::Kind::Default, -1};
  if (key.starts_with('a') || key.starts_with('r')) {
    const auto index = parse_index(key.substr(1));
    if (!index) return {};
    return {key.front() == 'a' ? Invoked::Kind::Action : Invoked::Kind::Reply, *index};
  }
  return {};
}

std::uint64_t siphash13(const std::array<std::uint8_t, 16>& key, std::span<const std::uint8_t> bytes) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr), EVP_MAC_free);
  if (!mac) throw std::runtime_error("SipHash unavailable");
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  unsigned size = 8, c_rounds = 1, d_rounds = 3;
  // The params point at the three variables above, which must live until EVP_MAC_init has read
  // them.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, 8> out{};
  std::size_t written = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) != 1 || written != out.size()) {
    throw std::runtime_error("SipHash failed");
  }
  std::uint64_t value = 0;
  // out[0] is the lowest byte on any host: 01 02 and six zeros give 0x201.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[static_cast<std::size_t>(i)];
  return value;
}

std::string icon_file_name(std::string_view png) {
  std::vector<std::uint8_t> input(8 + png.size());
  std::uint64_t length = png.size();
  for (std::size_t i = 0; i < 8; ++i) input[i] = static_cast<std::uint8_t>(length >> (8 * i));
  std::copy(png.begin(), png.end(), input.begin() + 8);
  return fmt::format("{:016x}.png", siphash13({}, input));
}

bool recent(std::uint64_t posted_at_ms, std::uint64_t now_ms) {
  // A post time ahead of now turns negative in the cast and counts as recent: 2000 against 1000
  // gives -1000.
  const auto age = static_cast<std::int64_t>(now_ms - posted_at_ms);
  return age < 300'000;
}

void drop_oversized_icon(proto::v1::Notification& n) {
  // Swapped out, not cleared: clearing keeps the string's buffer.
  if (n.icon_png().size() > kIconLimit) std::string().swap(*n.mutable_icon_png());
}

const proto::v1::Notification* KnownNotifications::find(const std::string& key) const {
  const auto it = records_.find(key);
  return it == records_.end() ? nullptr : &it->second;
}

// Returns the key dropped to make room, if any. With a limit of 2, putting A, B, A, C drops B,
// because the second A moved to the end.
std::optional<std::string> KnownNotifications::put(proto::v1::Notification n) {
  std::string key = n.key();
  if (auto place = places_.find(key); place != places_.end()) {
    // splice moves the node itself, so the iterator kept in places_ stays valid.
    order_.splice(order_.end(), order_, place->second);
    records_[key] = std::move(n);
    return std::nullopt;
  }
  std::optional<std::string> forgotten;
  if (records_.size() >= limit_ && !order_.empty()) {
    // A copy, since erase destroys the list node that holds the key.
    forgotten = order_.front();
    erase(*forgotten);
  }
  records_.emplace(key, std::move(n));
  places_.emplace(key, order_.insert(order_.end(), key));
  return forgotten;
}

void KnownNotifications::erase(const std::string& key) {
  const auto place = places_.find(key);
  if (place == places_.end()) return;
  order_.erase(place->second);
  places_.erase(place);
  records_.erase(key);
}

}  // namespace tarnquill::daemon::notification_plan
