// Pairing by code and over adb, and the small helpers around the pairing window.
#include "base/text.hpp"
#include "config/i18n.hpp"
#include "shared.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace phone_link {

namespace {

constexpr std::size_t kTokenLength = 32;
constexpr std::size_t kMaxPhoneId = 64;

// Compares the whole of both texts whatever the first difference, so timing tells nothing.
bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // OR never clears a bit, so one differing pair keeps diff nonzero to the end. The length check
  // above keeps the index valid for both texts.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The result is a view into the caller's text and must not outlive it. Text of whitespace alone
// gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace

LinkPhone LinkPhone::from_config(const config::LinkPaired& record) {
  return {record.id, record.name, record.secret_sha256, record.serial};
}

config::LinkPaired LinkPhone::to_config() const { return {id, name, secret_sha256, serial}; }

// The remainder lies in 0 to 999999 and is padded to six digits: a draw of 1000042 gives "000042".
std::string format_pairing_code(std::uint32_t draw) { return fmt::format("{:06}", draw % 1'000'000); }

std::string new_pairing_code() {
  const Bytes raw = random_bytes(4);
  std::uint32_t draw = 0;
  // Copies exactly the four bytes drawn. Byte order doesn't matter, as the value is random either
  // way.
  std::memcpy(&draw, raw.data(), sizeof draw);
  return format_pairing_code(draw);
}

std::vector<std::string> format_addresses(const std::vector<std::uint32_t>& ipv4, std::uint16_t port) {
  std::vector<std::string> out;
  for (const std::uint32_t a : ipv4) {
    if ((a >> 24) == 127 || (a >> 16) == 0xA9FE) continue;  // loopback, 169.254/16
    out.push_back(fmt::format("{}.{}.{}.{}:{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, port));
  }
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> local_addresses(std::uint16_t port) {
  std::vector<std::uint32_t> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be tested before the family
    // is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    // The socket address is in network order; ntohl turns it into the host order format_addresses
    // shifts apart.
    found.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return format_addresses(found, port);
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" turns
// into %C3%A9 and a space into %20.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // isalnum needs an unsigned value, as a negative char is undefined there. The 0x80 limit keeps
    // a locale from letting non-ASCII letters through unescaped.
    if (std::isalnum(b) != 0 && b < 0x80) {
      out.push_back(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

// The values stand after the '#', in the fragment, which browsers don't send to the server, so the
// code doesn't reach the site in the page request. The address list is joined first and encoded
// whole, so its commas appear as %2C and its colons as %3A. site_root is inserted as given.
std::string pairing_url(std::string_view id, std::string_view name, std::string_view fingerprint,
                        std::string_view code, const std::vector<std::string>& addresses,
                        std::string_view site_root) {
  std::string joined;
  for (const auto& a : addresses) {
    if (!joined.empty()) joined += ',';
    joined += a;
  }
  return fmt::format("{}/pair#v=1&id={}&n={}&fp={}&c={}&a={}", site_root, percent_encode(id), percent_encode(name),
                     percent_encode(fingerprint), percent_encode(code), percent_encode(joined));
}

// The limit counts bytes, not characters.
bool valid_phone_id(std::string_view id) { return !id.empty() && id.size() <= kMaxPhoneId; }

// An empty stored hash matches no token. The comparison is exact, so the stored hash must have the
// letter case sha256_hex produces.
bool token_matches(std::string_view stored_sha256, std::string_view token) {
  if (stored_sha256.empty()) return false;
  return same_bytes(stored_sha256, sha256_hex(token));
}

// Drops an offline row without a status when an online row has the same name. Rows are matched by
// name, not id; an offline row that has a status stays. The names are collected first because
// erase_if shifts the rows while it works.
std::vector<LinkPhoneCheck> prune_phone_checks(std::vector<LinkPhoneCheck> rows) {
  std::vector<std::string> online;
  for (const auto& row : rows) {
    if (row.online) online.push_back(row.name);
  }
  std::erase_if(rows, [&](const LinkPhoneCheck& row) {
    return !row.online && !row.status && std::find(online.begin(), online.end(), row.name) != online.end();
  });
  return rows;
}

namespace detail {

// Returns true if the id was already paired. The phone is also an output: it may receive the
// earlier serial, so callers should announce it after this call, not before.
bool Shared::store_paired(LinkPhone& phone) {
  std::lock_guard lock(paired_mutex);
  auto it = paired.find(phone.id);
  if (it == paired.end()) {
    paired.emplace(phone.id, phone);
    return false;
  }
  // A pairing by code binds no serial: the one an earlier pairing over adb bound stays with the
  // same phone, which would otherwise show as two rows.
  if (!phone.serial) phone.serial = it->second.serial;
  it->second = phone;
  return true;
}

// Returns true only when the serial changed; an unknown id or the same serial sends no event. The
// record is copied under the lock and the event sent after its release, so a receiver that takes
// paired_mutex doesn't wait on this call.
bool Shared::bind_serial(std::string_view id, const std::string& serial) {
  std::optional<LinkPhone> bound;
  {
    std::lock_guard lock(paired_mutex);
    auto it = paired.find(std::string(id));
    if (it == paired.end() || it->second.serial == serial) return false;
    it->second.serial = serial;
    bound = it->second;
  }
  send_event(LinkEvent{LinkEvent::Paired{std::move(*bound)}});
  return true;
}

namespace {

void warn_if_paired_again(bool again, const LinkPhone& phone) {
  if (again) {
    TQ_WARN(log(), "link: phone paired again, its old token stops working",
            base::log::kv("id", base::cut_for_log(phone.id)), base::log::kv("name", base::cut_for_log(phone.name)));
  }
}

// Unpaired devices can trigger this line at will, so it is throttled, and the device name they
// supply is cut before logging.
proto::v1::PairResult refusal(Shared& shared, const proto::v1::PairRequest& request, std::string_view text,
                              std::string_view peer) {
  TQ_LOG_THROTTLED(*shared.stranger_lines, log(), base::log::Level::Info,
                   fmt::format("link pairing refused: {}", text),
                   base::log::kv("device", base::cut_for_log(request.device_name())), base::log::kv("peer", peer));
  proto::v1::PairResult result;
  result.set_ok(false);
  result.set_error(std::string(text));
  return result;
}

}  // namespace

// Copies the record under the lock and hashes the token after releasing it. An unknown id and a
// wrong token give the same empty result.
std::optional<LinkPhone> authenticate(Shared& shared, const proto::v1::Hello& hello) {
  std::optional<LinkPhone> entry;
  {
    std::lock_guard lock(shared.paired_mutex);
    auto it = shared.paired.find(hello.device_id());
    if (it != shared.paired.end()) entry = it->second;
  }
  if (!entry || !token_matches(entry->secret_sha256, hello.auth_secret())) return std::nullopt;
  return entry;
}

// Checks run in order under pairing_mutex: window open, not expired, peer not locked out, code
// right, id valid. An empty refused afterwards means success. Logging, events and storing the
// phone wait until the lock is released.
proto::v1::PairResult handle_pair_request(Shared& shared, const proto::v1::PairRequest& request,
                                          std::string_view peer) {
  using config::i18n::tr;
  bool closed_now = false;
  std::string_view refused;
  {
    std::lock_guard lock(shared.pairing_mutex);
    auto& window = shared.pairing;
    // Dereferences window, so it may be called only after the test for an open window.
    const auto locked_out = [&] {
      const auto it = window->wrong_by_peer.find(peer);
      return it != window->wrong_by_peer.end() && it->second >= shared.limits.max_wrong_codes_per_peer;
    };
    if (!window) {
      refused = tr("на ПК не открыто окно «Добавить телефон»");
    } else if (std::chrono::steady_clock::now() >= window->expires) {
      refused = tr("код устарел — откройте «Добавить телефон» на ПК заново");
    } else if (locked_out()) {
      refused = tr("слишком много неверных кодов — откройте «Добавить телефон» на ПК заново");
    } else if (!same_bytes(trim(request.code()), window->code)) {
      refused = tr("неверный код");
      // Guessing a code must not get many tries: a few per address, and a few more in all
      // before the window closes for everyone.
      ++window->wrong_by_peer[std::string(peer)];
      // The peer's count is raised first because reset destroys the map holding it. With a limit
      // of 5, the fifth wrong code from all peers together closes the window.
      if (++window->wrong_codes >= shared.limits.max_wrong_codes) {
        window.reset();
        closed_now = true;
      }
    } else if (!valid_phone_id(request.device_id())) {
      // The code was right here, so nothing is counted as a wrong try and the window stays open
      // for another request.
      refused = tr("неверный id телефона");
    } else {
      // Closing the window under the same lock makes a code good for one pairing: a second request
      // with it finds no window.
      window.reset();
    }
  }
  if (!refused.empty()) {
    auto result = refusal(shared, request, refused, peer);
    if (closed_now) shared.send_event(LinkEvent{LinkEvent::PairingClosed{}});
    return result;
  }

  // The raw token leaves in this reply alone; the stored record holds its hash, so a lost token
  // can't be recovered and the phone must pair again.
  const Bytes token = random_bytes(kTokenLength);
  // The serial a phone claims is not trusted: only a pairing over adb binds one.
  LinkPhone phone{request.device_id(), request.device_name().empty() ? "Android" : request.device_name(),
                  sha256_hex(std::span<const std::uint8_t>(token)), std::nullopt};
  TQ_INFO(log(), "link: phone paired", base::log::kv("id", phone.id), base::log::kv("name", base::cut_for_log(phone.name)));
  // Must come before the event, since store_paired may add the earlier serial to phone.
  warn_if_paired_again(shared.store_paired(phone), phone);
  shared.send_event(LinkEvent{LinkEvent::Paired{phone}});

  proto::v1::PairResult result;
  result.set_ok(true);
  result.set_pc_id(shared.id);
  result.set_pc_name(shared.pc_name);
  result.set_secret(std::string(token.begin(), token.end()));
  return result;
}

// Stores and announces nothing. The token is refused by authenticate until commit_direct has
// stored the phone made with it.
DirectPairing prepare_direct(std::string id, std::string name, std::optional<std::string> serial) {
  Bytes token = random_bytes(kTokenLength);
  LinkPhone phone{std::move(id), std::move(name), sha256_hex(std::span<const std::uint8_t>(token)),
                  std::move(serial)};
  return {std::move(token), std::move(phone)};
}

// The phone is stored before it is moved into the event, so the event carries any serial
// store_paired kept.
void commit_direct(Shared& shared, LinkPhone phone) {
  warn_if_paired_again(shared.store_paired(phone), phone);
  shared.send_event(LinkEvent{LinkEvent::Paired{std::move(phone)}});
}

}  // namespace detail

}  // namespace phone_link
