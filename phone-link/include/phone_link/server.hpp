#pragma once
// The link's TLS server: pairing by code or over adb, token authentication, and per phone a
// reader and a writer whose channels go to the daemon in a LinkEvent.
#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "base/version.hpp"
#include "config/config.hpp"
#include "phone_link/advertise.hpp"
#include "phone_link/error.hpp"
#include "phone_link/identity.hpp"
#include "proto/messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace phone_link {

namespace files {
class ReceiveSlots;
}

namespace asio = boost::asio;
using proto::Envelope;
using ClipboardUpdate = proto::v1::ClipboardUpdate;

// The phone's last self-check.
struct PhoneStatus {
  bool notification_access = false;
  bool post_notifications = false;
  bool battery_unrestricted = false;
  bool sms = false;
  bool operator==(const PhoneStatus&) const = default;
};

// A phone paired with the link; only the digest of its token is kept.
struct LinkPhone {
  std::string id;
  std::string name;
  std::string secret_sha256;
  // The adb serial, bound only by a pairing over adb.
  std::optional<std::string> serial;

  static LinkPhone from_config(const config::LinkPaired& record);
  config::LinkPaired to_config() const;
  bool operator==(const LinkPhone&) const = default;
};

// A pairing over adb made but not stored: the token goes to the companion, the phone is stored
// only once the companion has accepted it.
struct DirectPairing {
  Bytes token;
  LinkPhone phone;
};

struct LinkPairingOffer {
  std::string url;
  std::string code;
  std::chrono::steady_clock::time_point expires;
};

// One link-paired phone on the diagnostics page.
struct LinkPhoneCheck {
  std::string name;
  bool online = false;
  std::optional<PhoneStatus> status;
  bool operator==(const LinkPhoneCheck&) const = default;
};

// One message of a phone about its notifications.
using PhoneNotice =
    std::variant<proto::v1::Notification, proto::v1::NotificationRemoved, proto::v1::NotificationSnapshot>;

struct LinkEvent {
  // A pairing to store, replacing the entry with that id.
  struct Paired {
    LinkPhone phone;
  };
  // An authenticated phone and its connection's channels.
  struct Connected {
    std::string id;
    std::string name;
    std::optional<std::string> serial;          // from the paired table (bound over adb)
    std::optional<std::string> claimed_serial;  // what the phone's Hello said; never stored
    std::uint64_t generation = 0;               // unique per connection
    base::Sender<Envelope> outgoing;            // dropping every copy ends the connection
    base::Sender<Envelope> file_out;
    base::Receiver<ClipboardUpdate> clipboard_in;
    base::Receiver<PhoneNotice> notifications_in;
    base::Receiver<Envelope> files_in;
    std::shared_ptr<files::ReceiveSlots> receive_slots;  // caps on files received at once, shared by all
    base::OneshotReceiver<std::uint64_t> disconnected;   // the generation, when it ends
  };
  // Too many wrong codes in all closed the pairing window.
  struct PairingClosed {};

  std::variant<Paired, Connected, PairingClosed> kind;
};

// Time limits and caps, short in tests.
struct LinkLimits {
  std::chrono::milliseconds handshake{std::chrono::seconds(15)};
  std::chrono::milliseconds first_message{std::chrono::seconds(15)};
  std::chrono::milliseconds keepalive{std::chrono::seconds(30)};
  std::chrono::milliseconds accept_retry{std::chrono::seconds(1)};
  std::chrono::milliseconds pairing_window{std::chrono::seconds(300)};
  std::chrono::milliseconds tcp_user_timeout{std::chrono::seconds(60)};
  std::size_t max_unauthenticated = 64;
  std::size_t max_unauthenticated_per_peer = 8;
  // Files being received at once, each holding an open part file until its end.
  std::size_t max_receiving = 64;
  std::size_t max_receiving_per_connection = 8;
  std::uint32_t first_frame_limit = 64 * 1024;
  // Wrong pairing codes: this many from one address lock it out of the window, this many in all close it.
  unsigned max_wrong_codes_per_peer = 5;
  unsigned max_wrong_codes = 20;
  // Log lines about peers not yet authenticated: at most this many per period.
  unsigned stranger_log_lines = 5;
  std::chrono::milliseconds stranger_log_period{std::chrono::seconds(1)};
  std::string site_root{base::site_root};
};

namespace detail {
struct Shared;
}

class LinkServer {
public:
  // Serves TLS 1.3 on 0.0.0.0:`port` (0: a free port) and announces it over mDNS.
  static asio::awaitable<base::Result<LinkServer, LinkError>> start(asio::any_io_executor executor,
                                                                    LinkIdentity identity, std::uint16_t port,
                                                                    std::vector<LinkPhone> paired,
                                                                    LinkLimits limits = {});

  LinkServer(LinkServer&&) noexcept;
  LinkServer& operator=(LinkServer&&) noexcept;
  // Aborts the accept loop; running connections go on until they end.
  ~LinkServer();

  void abort();

  std::uint16_t port() const;
  const std::string& id() const;
  const std::string& pc_name() const;
  const std::string& fingerprint() const;
  // The events; the first call takes them, later calls get an empty receiver.
  base::Receiver<LinkEvent> take_events();

  // Callable from any thread.
  LinkPairingOffer start_pairing();
  void cancel_pairing();
  // `peer`: the address the request came from.
  proto::v1::PairResult handle_pair_request(const proto::v1::PairRequest& request, std::string_view peer);
  // A pairing over adb in two steps: a new token and the phone to store, stored by
  // `commit_direct` only after the companion took the token.
  DirectPairing prepare_direct(std::string id, std::string name, std::optional<std::string> serial) const;
  void commit_direct(LinkPhone phone);
  // The adb serial of a phone paired by code and later met over adb (same id): bound without a
  // new token, and told as a new Paired event; false when it was bound already or not paired.
  bool bind_serial(std::string_view id, const std::string& serial);
  bool is_paired(std::string_view id) const;
  std::vector<std::string> addresses() const;
  std::optional<PhoneStatus> phone_status(std::string_view id) const;
  // Drops the pairing and ends the phone's live connection; false when it was not paired.
  bool forget(std::string_view id);

private:
  LinkServer() = default;

  std::shared_ptr<detail::Shared> shared_;
  std::unique_ptr<Announcement> announcement_;
  base::Task<void> accept_;
  base::Receiver<LinkEvent> events_;
};

// Six decimal digits, zero-padded, from a secure random draw.
std::string new_pairing_code();
// The code for one draw: the draw modulo 1,000,000, zero-padded to six digits.
std::string format_pairing_code(std::uint32_t draw);
// "a.b.c.d:port" for each non-loopback, non-link-local IPv4 interface address, sorted, unique.
std::vector<std::string> local_addresses(std::uint16_t port);
// The same for a given list of IPv4 addresses (host byte order).
std::vector<std::string> format_addresses(const std::vector<std::uint32_t>& ipv4, std::uint16_t port);
std::string pairing_url(std::string_view id, std::string_view name, std::string_view fingerprint,
                        std::string_view code, const std::vector<std::string>& addresses,
                        std::string_view site_root = base::site_root);
std::string percent_encode(std::string_view text);
// A phone id the link accepts: not empty, at most 64 bytes.
bool valid_phone_id(std::string_view id);
// Whether the presented token's digest equals the stored one; constant time, never for an empty digest.
bool token_matches(std::string_view stored_sha256, std::string_view token);
// Drops offline rows without a status whose name also has an online row.
std::vector<LinkPhoneCheck> prune_phone_checks(std::vector<LinkPhoneCheck> rows);

}  // namespace phone_link
