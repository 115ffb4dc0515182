#pragma once
// The state one link server shares with its accept loop and connections. Each table has its
// own mutex; no code holds two of them at once or keeps one across a wait.
#include "base/log.hpp"
#include "phone_link/files.hpp"
#include "phone_link/server.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <map>
#include <mutex>

namespace phone_link::detail {

inline base::log::Target& log() {
  static auto& target = base::log::target("tarnquill_link");
  return target;
}

struct PendingPairing {
  std::string code;
  std::chrono::steady_clock::time_point expires;
  // Wrong codes in all and per peer address: one host guessing is locked out without closing
  // the window for the phone the user is pairing.
  unsigned wrong_codes = 0;
  std::map<std::string, unsigned, std::less<>> wrong_by_peer{};
};

// Stops one connection's writer from any thread; before authentication, the connection's task.
class WriterStop : public std::enable_shared_from_this<WriterStop> {
public:
  explicit WriterStop(asio::any_io_executor strand) : strand_(std::move(strand)) {}
  void stop();
  bool stopped() const { return stopped_.load(); }
  // Touched on the connection's strand only.
  asio::cancellation_signal& signal() { return signal_; }

private:
  asio::any_io_executor strand_;
  asio::cancellation_signal signal_;
  std::atomic<bool> stopped_{false};
};

struct LiveEntry {
  std::uint64_t generation = 0;
  std::shared_ptr<WriterStop> stop;
};

struct Shared {
  asio::any_io_executor executor;
  std::string id;
  std::string pc_name;
  std::string fingerprint;
  std::uint16_t port = 0;
  LinkLimits limits;
  std::shared_ptr<asio::ssl::context> tls;
  base::Sender<LinkEvent> events;
  std::shared_ptr<files::ReceiveSlots> receive_slots;
  std::atomic<std::uint64_t> next_generation{1};

  mutable std::mutex paired_mutex;  // "paired"
  std::map<std::string, LinkPhone, std::less<>> paired;

  mutable std::mutex pairing_mutex;  // "pairing"
  std::optional<PendingPairing> pairing;

  mutable std::mutex live_mutex;  // "live"
  std::map<std::string, LiveEntry, std::less<>> live;

  mutable std::mutex statuses_mutex;  // "statuses"
  std::map<std::string, PhoneStatus, std::less<>> statuses;

  // Connections not yet authenticated, oldest first, and their count per peer address.
  struct Unauthenticated {
    std::string peer;
    std::shared_ptr<WriterStop> stop;
  };
  mutable std::mutex unauth_mutex;
  std::uint64_t next_unauth = 0;
  std::map<std::uint64_t, Unauthenticated> unauth;
  std::map<std::string, std::size_t, std::less<>> unauth_per_peer;

  // Anyone on the network can make the link log before authentication: those lines are throttled.
  std::unique_ptr<base::log::Throttle> stranger_lines = std::make_unique<base::log::Throttle>();

  void send_event(LinkEvent event) { events.try_send(std::move(event)); }
  // Puts `phone` under its id; true when that id was paired before.
  // Stores the phone, keeping the serial an earlier record bound when it brings none (filled into
  // `phone`); true when it replaced a record.
  bool store_paired(LinkPhone& phone);
  // Binds the serial found over adb to a phone paired without one; true when it changed.
  bool bind_serial(std::string_view id, const std::string& serial);
};

// One counted unauthenticated connection; releasing it frees its place. At the total cap the
// oldest one is stopped to make room, so silent sockets cannot keep every phone out; the cap per
// address refuses the new one instead.
class UnauthSlot {
public:
  static std::optional<UnauthSlot> take(std::shared_ptr<Shared> shared, std::string peer,
                                        std::shared_ptr<WriterStop> stop);
  UnauthSlot(UnauthSlot&& other) noexcept
      : shared_(std::move(other.shared_)), key_(other.key_), stop_(std::move(other.stop_)) {}
  UnauthSlot& operator=(UnauthSlot&&) = delete;
  ~UnauthSlot() { release(); }
  // False when the place was already taken away to make room for a newer connection.
  bool release();

private:
  UnauthSlot(std::shared_ptr<Shared> shared, std::uint64_t key, std::shared_ptr<WriterStop> stop)
      : shared_(std::move(shared)), key_(key), stop_(std::move(stop)) {}
  std::shared_ptr<Shared> shared_;
  std::uint64_t key_ = 0;
  // Kept for the connection's life: its task's cancellation is bound to this stop's signal.
  std::shared_ptr<WriterStop> stop_;
};

// Looks the phone of a Hello up and checks its token; copies the entry out of the table.
std::optional<LinkPhone> authenticate(Shared& shared, const proto::v1::Hello& hello);
proto::v1::PairResult handle_pair_request(Shared& shared, const proto::v1::PairRequest& request,
                                          std::string_view peer);
DirectPairing prepare_direct(std::string id, std::string name, std::optional<std::string> serial);
void commit_direct(Shared& shared, LinkPhone phone);

// The per-connection task: handshake, first message, then pairing or the phone's reader and writer.
asio::awaitable<void> handle_connection(std::shared_ptr<Shared> shared, asio::ip::tcp::socket socket,
                                        std::string peer, UnauthSlot slot);

}  // namespace phone_link::detail
